// Unit vQWK.
// Qwk: offline mail in the QWK packet format.  The caller picks the areas
// (Select_QWK), collects their new messages in a packet (DownLoad_QWK) and
// returns replies in a reply packet (UpLoad_QWK); the choice is kept per
// caller in "qwk.vel", shared by all lines.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/helpers/collections.h"

namespace vel {

// ---- the caller's selection ----
extern TStringCollection QwkSelection; // area keys
extern bool QwkSelectionChanged;

// The key of an area: the CRC-32 of its name as a signed decimal number.
std::string QwkAreaKey(const std::string& AreaName);
// True, and the key's 0-based position, when the area is selected.
bool FindQwkArea(const std::string& AreaName, int32_t& Position);
// The names of the choice list (ChooseQwkAreas fills it from the areas the
// caller may see); toggles reach the first `reach` of them.
void SetQwkChoiceList(const std::vector<std::string>& names, int32_t reach);
void ToggleQwkArea(int32_t n);
void ParseQwkAreaList(const std::string& Answer);
void ChooseQwkAreas();
// "qwk.vel" in PATH; the caller's section of it.
std::string QwkSelectionFile();
void LoadQwkSelection();
void SaveQwkSelection();
// The selection file with the caller's section (key, e.g. "#1A2B3C4D")
// replaced by the keys, or removed when there are none.
std::string ReplaceQwkSection(const std::string& text, const std::string& caller_key,
                              const std::vector<std::string>& keys);

// ---- the packet ----
#pragma pack(push, 1)
struct TMsgDatHeader {
  char Status;
  char Number[7]; // the packet's message number; in a reply, the conference
  char Date[8];   // "MM-DD-YY"
  char Time[5];   // "HH:MM"
  char ToName[25];
  char FromName[25];
  char Subject[25];
  char Password[12];
  char RefNumber[8];
  char Blocks[6]; // the header block included
  uint8_t Active; // 0xE1
  uint16_t Conference;
  char Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(TMsgDatHeader) == 128);

#pragma pack(push, 1)
struct TNdxRecord {
  uint8_t Block[4]; // the header's block, counted from 1, as an MBF single
  uint8_t Conference;
};
#pragma pack(pop)
static_assert(sizeof(TNdxRecord) == 5);

inline constexpr uint8_t kQwkLineEnd = 0xE3;

std::array<uint8_t, 4> LongToMbfSingle(int32_t n);
// BBSNAME cleaned for the packet (reply = false) or for the reply import.
std::string QwkSystemId(bool reply);
// The ".ndx" file name of a conference: at least three digits, never cut.
std::string QwkNdxName(int32_t conference);
// The text blocks of one message: its lines, each ended by E3, padded with
// blanks to whole blocks (one blank block for no lines).
std::string QwkTextBlocks(const std::vector<std::string>& lines);

// A last-read number to store once the packet was sent.
struct TQwkLastRead {
  int32_t AreaRecNo;
  int32_t Key;
  int32_t Number;
};

// Writes "messages.dat" and the ".ndx" files into WorkDir: 1 written, 2
// nothing new, 0 failure or abort (the packet files are removed).  The
// last-read numbers the packet would move are added to LastReads.
uint8_t WriteQwkMessages(const std::string& WorkDir, std::vector<TQwkLastRead>& LastReads);
void WriteQwkControlDat(const std::string& SystemId, const std::string& FileName);
void WriteQwkDoorId(const std::string& FileName);
// Full names of the QWK_ADD files that exist.
std::vector<std::string> QwkAddFiles();
// Stores the last-read numbers (after the packet was booked sent).
void StoreQwkLastReads(const std::vector<TQwkLastRead>& LastReads);
void DownloadQwkPacket();

// ---- replies ----
struct TQwkReply {
  int32_t Conference = 0;
  char Status = ' ';
  std::string ToName, FromName, Subject;
  std::vector<std::string> Lines;
  bool Private() const { return Status == '*' || Status == '+'; }
};
// The reply file an unpacker left in `dir` into `bytes`: the one named after
// the system id `id` ("<ID>.MSG") when there is one, else the first "*.MSG";
// only a regular file is read.  False when none could be read.
bool ReadQwkReplyFile(const std::string& dir, const std::string& id, std::string& bytes);
// The replies of a reply file ("<ID>.MSG") held in `bytes`, one at a time
// to `take`, in the file's order; or all of them.
void ForEachQwkReply(const std::string& bytes, const std::function<void(const TQwkReply&)>& take);
std::vector<TQwkReply> ParseQwkReplies(const std::string& bytes);
// Round half to even of u / p; p is not 0.
uint64_t QwkRatio(uint64_t unpacked, uint64_t packed);
bool CheckMailBomb(const std::string& FileName);
// What became of one reply: stored, or why not.
enum class TQwkStoreResult : uint8_t { Stored, NoSuchArea, NoAccess, NotSaved };
// Stores one reply as the caller's; a refusal is logged with its reason.
TQwkStoreResult StoreQwkReply(const TQwkReply& reply, const std::string& WorkFileDir);
void UploadQwkReplies();

// A fresh directory only this process uses, under `parent`, with "/";
// empty when none can be made.
std::string MakeQwkPrivateDir(const std::string& parent, const std::string& prefix);
// Removes the directory and what is in it; links are removed, not followed.
void RemoveQwkPrivateDir(const std::string& dir);
// Runs QWK_PACK or QWK_UNPACK in the current directory away from the
// caller's line: what the archiver says goes to out_path and, when it fails,
// to the log.  A limit stops it once watch_dir holds that many bytes
// (over_limit).  Returns its exit code.
int RunQwkArchiver(const std::string& command, const std::string& out_path,
                   const std::string& watch_dir, uint64_t limit, bool& over_limit);
// The most a reply packet of that size may unpack to: QWK_RATIO times its
// size, never more than a fixed cap.
uint64_t QwkUnpackLimit(uint64_t packet_size);

} // namespace vel
