// iEMSI: the interactive EMSI logon.  A terminal program that answers the
// name prompt's "**EMSI_IRQ8E08" with its EMSI_ICI packet (the caller's
// name, location, phones, password, birth date, terminal and wishes) gets
// this system's EMSI_ISI packet back, and the caller is logged on without
// typing.  The packets, their reader and the exchange over the caller's
// port are here, and the sysop's window that shows its progress.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen/dialogs.h"

namespace vel {

inline constexpr const char* kEmsiIrq = "**EMSI_IRQ8E08"; // the system asks for the ICI
inline constexpr const char* kEmsiAck = "**EMSI_ACKA490"; // the terminal took the ISI
inline constexpr const char* kEmsiNak = "**EMSI_NAKEEC3"; // a packet came damaged
inline constexpr const char* kEmsiIir = "**EMSI_IIR61E2"; // either side gives up
inline constexpr const char* kEmsiIci = "**EMSI_ICI";     // what starts the terminal's packet

// The longest ICI data taken: twelve fields of 70 characters, every one
// written as escapes, fit well.
inline constexpr std::size_t kMaxIciData = 4096;
inline constexpr std::size_t kIciFieldChars = 70;

// ---- packets ----
// The CRC field: eight upper-case hexadecimal digits of the CRC-32 (from all
// ones, not inverted) of the packet's name without its asterisks, the length
// field and the data.
std::string EmsiCrcField(std::string_view name, std::string_view length_field,
                         std::string_view data);
// "**" name, the data's length as four hexadecimal digits, the data, the CRC
// field and a carriage return.
std::string BuildEmsiPacket(std::string_view name, std::string_view data);
// This system's ISI data: identification, name, location, sysop, the local
// time (Unix time in hexadecimal), a notice, the wait character and no
// capabilities.  Never longer than 255 characters.
std::string BuildIsiData(uint32_t local_unix_time);

// A source of the terminal's bytes: the next byte, or -1 when none came in
// time (or the line is gone).
using TEmsiByteSource = std::function<int()>;
enum class TIciRead { Ok, BadLength, BadCrc, Incomplete };
// Reads the rest of an ICI packet after its "**EMSI_ICI": the length field,
// that many bytes of data, the CRC field and the closing carriage return.  A
// length that is no hexadecimal number or above kMaxIciData is refused
// before any data is read.
TIciRead ReadIciPacket(const TEmsiByteSource& next, std::string& data);
// Skips the terminal's bytes up to and with the next "**EMSI_ICI" (case
// ignored), at most `limit` of them; false when it did not come.
bool FindIciStart(const TEmsiByteSource& next, std::size_t limit);

// ---- the caller's fields of an ICI packet ----
// The texts between "{" and "}", at most kIciFieldChars of each, the first
// `count` of them (fewer when the data holds fewer).
std::vector<std::string> SplitEmsiFields(std::string_view data, std::size_t count);
struct TIemsiUserInfo {
  std::string Name;       // up to 36: letters, blanks, ",", "-" and "." only
  std::string Location;   // up to 50
  std::string DataPhone;  // up to 15
  std::string VoicePhone; // up to 15
  std::string Password;   // up to 15; empty when shorter than the minimum
  int32_t BirthDay = 0;   // day number, 0 for none
  uint8_t Emulation = 0;  // 0 ANSI, 1 TTY
  uint8_t ScreenLines = 24;
  bool More = false, WantsMail = false, WantsFiles = false, HotKeys = false;
  std::string Software; // up to 50
  // The fields left out because a caller typing them would be refused,
  // each as its name, ": " and the value sent.
  std::vector<std::string> Refused;
};
// Every field loses its control characters (below 32, and 127) before it is
// kept, so none reaches a record, the log or a screen.  The location, the
// phones and the birth date are taken only where a typed answer would be
// (PHONE_MIN_LENGTH, PHONE_MAX_LENGTH and DATE_MASK of the main control
// file); the others are left empty, so the registration asks them.
TIemsiUserInfo ReadIemsiFields(std::string_view data, bool capitalize_names,
                               std::size_t min_password);

// Takes the ICI fields into CurrentUser and IemsiState, then ShowIemsiUser.
void ParseIemsiIci(const std::string& data);
// The sysop's window gets the caller's fields, the log all but the password.
void ShowIemsiUser();

// ---- the exchange ----
// After the line editor saw "**EMSI_ICI": reads the packet, answers it and
// fills the caller's record.  CurrentUser's name is the caller's afterwards,
// or empty when the exchange failed.
void RunIemsiSession();
// An exchange ran in this process (the name prompt offers one per call).
bool IemsiSessionRan();
// The ICI password for the logon's one check; IemsiState keeps none after.
std::string TakeIemsiPassword();
void WipeIemsiPassword();

// ---- the sysop's window ----
class TEmsiBox {
public:
  TEmsiBox();
  plat::TDialog Dialog;
  plat::TLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7;
  plat::TLabel *Name, *Location, *DataPhone, *VoicePhone, *Password, *Birthdate, *Software;
  plat::TLabel *GroupBox1, *GroupBox2, *Status;
  plat::TMemo* Memo1;
  bool Shown = false;
  void Memo1Enter();
};
TEmsiBox& EmsiBox();
// A line of the progress memo: "HH:MM text".
void AddIemsiProgress(const std::string& text);
void ShowIemsiBox();
// Hides the window and disarms the recognition of the terminal's packet.
void HideIemsiBox();

} // namespace vel
