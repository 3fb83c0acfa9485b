// Users: the user base "users.vel", a plain sequence of 624-byte user records
// that every line shares under the lock file "userbase.vbf".  Finds a user by
// name or alias, reads records by number, finds a free user number and saves a
// record by writing a whole new copy beside the base that replaces it in one
// rename().  Passwords are kept only as a salted Argon2id hash in the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/helpers/short_string.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

#pragma pack(push, 1)
struct TUserRec {
  ShortString<36> Name; // as typed; compared without regard to case
  ShortString<50> Location;
  ShortString<50> Organization;
  ShortString<50> Address1;
  ShortString<50> Address2;
  ShortString<50> Address3;
  ShortString<80> Comment; // the sysop's note
  // The password is never stored as text: together with Reserved it holds
  // the hash (see SetUserPassword).  Read and change it only through the
  // password routines below.
  uint8_t Password[16] = {};
  ShortString<15> HomePhone;     // the voice phone of the registration
  ShortString<15> BusinessPhone; // the data phone of the registration
  ShortString<8> Language;       // base name of the language file
  int32_t UserNumber = 0;        // 0 until assigned
  int32_t Calls = 0;
  int32_t Uploads = 0;
  int32_t Downloads = 0;
  int32_t UploadKB = 0;
  int32_t DownloadKB = 0;
  int32_t TodayKB = 0; // kilobytes downloaded today
  int32_t MsgsPosted = 0;
  int32_t LastCallDay = 0;  // day number
  int32_t FirstCallDay = 0; // 1: the first logon after registration is still to come
  int32_t BirthDay = 0;
  int32_t SecondsToday = 0;
  int32_t SecondsLeft = 0; // the time left for today
  uint16_t MsgArea = 0;    // current message area as the caller sees it
  uint16_t FileArea = 0;
  uint8_t Reserved1 = 0;
  uint8_t More = 0; // page pause
  uint8_t HotKeys = 0;
  uint8_t Protocol = 0; // protocol key character "1".."8", 0 for none
  uint8_t ScreenLines = 0;
  uint8_t Reserved2 = 0;
  uint8_t FSEditor = 0;
  uint16_t Security = 0; // 0: locked out
  uint8_t Emulation = 0; // TEmulation: 0 ANSI, 1 TTY, 2 AVATAR
  uint8_t RecalcLimits = 0;
  uint8_t Frames = 0;
  ShortString<35> Flags; // security flags "A".."Z"
  ShortString<15> Alias;
  uint8_t Guest = 0;
  uint16_t FileGroup = 0;
  uint16_t MsgGroup = 0;
  int32_t LastCPS = 0;
  uint16_t LastCallTime = 0; // hour high byte, minute low byte
  int32_t DLLimitKB = 0;     // kilobytes the caller may still download today
  ShortString<30> CodePage;  // the caller's translation table, empty for none
  int32_t LastScanDay = 0;   // last new-files scan
  uint16_t LastScanTime = 0;
  uint8_t Reserved[22] = {}; // the rest of the password hash, zeros otherwise
};
#pragma pack(pop)
static_assert(sizeof(TUserRec) == 624);
static_assert(offsetof(TUserRec, Password) == 373);
static_assert(offsetof(TUserRec, UserNumber) == 430);
static_assert(offsetof(TUserRec, Security) == 493);
static_assert(offsetof(TUserRec, Alias) == 534);
static_assert(offsetof(TUserRec, CodePage) == 565);
static_assert(offsetof(TUserRec, Reserved) == 602);

inline constexpr const char* kUserBaseLock = "userbase.vbf";

// The base's path (PATH followed by "users.vel", set at start-up).
extern std::string UserBaseName;
// Keeps the path; one longer than 80 characters is refused (logged, and the
// base is then no file at all) rather than cut into another path.
void SetUserBaseName(const std::string& path);

// The number of records; creates an empty base when there is none.  Takes no
// lock: the size alone is read.
int32_t UserCount();

// Names: the name asked for is trimmed of blanks and upper-cased (code page
// 866); a record matches when its name upper-cased equals it or, when aliases
// are searched, its alias does.
bool UserExists(const std::string& name, bool search_aliases);
// Copies the first matching record into rec; without a match rec is left as
// it was.  Without aliases searched the copy's alias is cleared: the stored
// one is kept by the next SaveUser of that copy all the same.
void FindUser(const std::string& name, TUserRec& rec, bool search_aliases);
// The characters a user name may hold: the blank, "'", "*", ",", "-", ".",
// "_", the Latin letters and the code page 866 letters.
bool IsUserNameChar(char c);
bool IsValidUserName(const std::string& name);
// Those characters as the input set of a prompt that asks for a name, and
// every character a prompt otherwise takes (32 to 255).
TCharSet UserNameCharSet();
TCharSet AllInputChars();
// The name as a reader sees it: upper-cased (code page 866), with the
// Cyrillic letters that look like Latin ones read as those.  Two names with
// one key look alike in a list of names.
std::string LookAlikeKey(const std::string& name);
// A user whose name (or, when aliases are searched, alias) looks like this
// name: the same name, or one that differs only in look-alike letters.
bool LookAlikeUserExists(const std::string& name, bool search_aliases);
// One walk of the base for a name typed at the logon: the first record that
// matches (as FindUser finds it, Index -1 for none) and whether any record
// looks like the name (as LookAlikeUserExists finds it).
struct TUserLookUp {
  int32_t Index = -1;
  TUserRec Rec{};
  bool LookAlike = false;
};
TUserLookUp LookUpUser(const std::string& name, bool search_aliases);
// FindUser's copy into rec from such a look-up.
void TakeFoundUser(const TUserLookUp& found, TUserRec& rec, bool search_aliases);
// The 0-based position of the first match, -1 when none matches.
int32_t FindUserIndex(const std::string& name, bool search_aliases);
// Record n (from 1); a cleared record when there is no record n.
void ReadUserRecord(int32_t n, TUserRec& rec);
std::string ReadUserName(int32_t n);

// Replaces the record that FindUser would find by rec's name (case ignored),
// or appends rec.  A record is never stored without a number: a replacement
// numbered 0 keeps the stored number, an appended one gets the next free
// number.  The base is replaced only when every write succeeded; false when
// it was left as it was.
bool SaveUser(const TUserRec& rec);
// The smallest number from 1 that no record holds: 1 for an empty base or
// none at all.
int32_t NextFreeUserNumber();

// Registration and logon: the number is chosen and the record saved in one
// hold of the lock, so two lines registering at once never share a number or
// a name.
enum class TAddUserResult { Added, NameTaken, AliasTaken, Failed };
// A new user: refused when its name looks like a user's name (or, with
// aliases searched, alias), or its alias looks like a user's name or alias
// (see LookAlikeKey); otherwise rec gets the next free number and is
// appended.
TAddUserResult AddNewUser(TUserRec& rec, bool search_aliases);
// A known user whose number is 0 gets the next free number and is saved;
// another number is kept.  False when the save failed.
bool AssignUserNumber(TUserRec& rec);

// ---- passwords ----
// Logon compares passwords without regard to case, so the hash is made of the
// password upper-cased in code page 866 and cut to the 15 characters of the
// field.  The routine asking for the current password before a change
// therefore ignores case too.
bool UserHasPassword(const TUserRec& rec);
// An empty password removes it.  False (the record unchanged) when no hash
// could be made.
bool SetUserPassword(TUserRec& rec, const std::string& password);
// True when the typed password is the record's; a record without a password
// matches nothing.
bool VerifyUserPassword(const TUserRec& rec, const std::string& typed);
// Removes every trace of the password from a copy of the record.
void ClearUserPassword(TUserRec& rec);

// The cost of the hash.  Production keeps libsodium's interactive limits;
// tests lower them to stay fast.  Every hash records the limits it was made
// with, so a change never makes stored passwords unusable.
struct TPasswordHashLimits {
  uint64_t OpsLimit;
  std::size_t MemLimit; // bytes, a power of two
};
TPasswordHashLimits InteractiveHashLimits();
void SetPasswordHashLimits(const TPasswordHashLimits& limits);
TPasswordHashLimits PasswordHashLimits();

// Zeroes the bytes of every text field past its length and the reserved
// bytes that carry nothing, as a record is written.
void TidyUserRecord(TUserRec& rec);

} // namespace vel
