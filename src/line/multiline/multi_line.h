// Multi: the lines of a multi-line system see and talk to each other through
// files in FlagsDir: the line list "!llist.vel" of who is on which line,
// short messages from one line to another ("!msg" n "." k), and the
// teleconference, in which every taking part line sees what the others type.
// The session reaches these services through the multi-line hooks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/short_string.h"

namespace vel {

#pragma pack(push, 1)
struct TLineListRec { // one line in use, in "!llist.vel"
  uint8_t Line;
  ShortString<36> UserName;
  uint8_t Active;          // 1 for a line in use; only active records are listed
  uint8_t Reserved;        // written as 0
  ShortString<8> JoinTime; // "HH:MM:SS"
};
#pragma pack(pop)
static_assert(sizeof(TLineListRec) == 49);

// This line is in the teleconference (the line editor then shows incoming
// lines and wraps words).
extern bool TeleconferenceActive;
// The characters of a message's text that a reader gets.
inline constexpr int kLineMessageLen = 80;
// The screen row where a message from another line starts while the
// caller's screen has things at fixed places (a lightbar menu) that it must
// not be written over; 0 where the cursor is.  A message takes
// kLineMessageRows rows from there.
extern int LineMessageRow;
inline constexpr int kLineMessageRows = 4;

bool JoinLineList(uint8_t line);
void LeaveLineList();
// At a node's start, once its run flag is taken: a call of this line whose
// process was killed left its record in the line list, its flags and its
// messages, and nobody else can be on this line now, so they go before the
// node answers (the record would keep its caller off every other line).
void ClaimLine();
bool NoLineMessageWaiting();
// Mode 0: messages to this line; mode 1: teleconference lines.
bool ReadLineMessage(TLineMessage& message, int mode);
std::string GetLineUser();
bool LineAcceptsMessages(uint8_t line);
// Kind 0: to the target line; kind 1: to every other line in the
// teleconference (the target is not used), with a line in TRC_LOG.
void SendLineMessage(uint8_t target, const std::string& text, int kind);
// Kind 0: all lines; 1: all but this one; 2: the teleconference lines.
void ShowWhoIsOn(int kind);
uint8_t AskLineNumber();
void Teleconference();
// The leaving notice, the flag and the log line of the teleconference, once:
// when the caller leaves it, or when the call ends inside it.
void LeaveTeleconference();
void DisableLineMessages();
void EnableLineMessages();
bool ShowIncomingMessage(); // true when one was shown

void InstallMultiHooks();

// ---- the files, for the readers and the tests ----
std::string LineListPath();                               // FlagsDir + "!llist.vel"
std::string LineFlagPath(const char* kind, uint8_t line); // "!mena" / "!conf" n "!.vbf"
// The records of a line-list file's bytes; a cut last record is left out.
std::vector<TLineListRec> ParseLineList(const std::string& bytes);
// A message file's text: its kind character ('u', 'c', or another) in
// `kind`; false when the text has no first line to take a kind from.
bool ParseLineMessage(const std::string& text, char& kind, TLineMessage& message);
// The waiting message files of a line, oldest first.
std::vector<std::string> LineMessageFiles(uint8_t line);

} // namespace vel
