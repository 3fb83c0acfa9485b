// Unit MbMsgHud.
#include "messages/hudson_base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/helpers/strings_and_dates.h"
#include "messages/base_file.h"
#include "messages/text_lines.h"
#include "platform/record_lock.h"

namespace vel {

namespace {
const char* const kInfo = "MSGINFO.BBS";
const char* const kIdx = "MSGIDX.BBS";
const char* const kToIdx = "MSGTOIDX.BBS";
const char* const kHdr = "MSGHDR.BBS";
const char* const kTxt = "MSGTXT.BBS";
// The order matters: CheckHudsonFiles picks sizes by position, so 0 is the counts file, 1 the
// headers, 2 the text, 3 the index and 4 the to-index.
const char* const kFive[5] = {kInfo, kHdr, kTxt, kIdx, kToIdx};
// The index carries this number for a deleted message, so WriteNewMsg stops handing out numbers at
// 65534.
constexpr uint16_t kDeletedNum = 0xFFFF;

// Gives -1 when stat fails, so callers can tell a missing file from an empty one, which gives 0.
int64_t SizeOf(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// A file that cannot be opened gives an empty string, and a read error ends the loop with what
// came in so far. Callers therefore work in whole records and ignore a rest at the end.
std::string ReadAll(const std::string& name) {
  std::string out;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    out.append(buf, size_t(r));
  }
  ::close(fd);
  return out;
}

// A string of the layout: a length byte, then the characters.
std::string PStr(const char* field, size_t max) {
  // The length byte is held to the field's size, so a damaged one cannot carry the copy past the
  // field. The cast keeps lengths above 127 positive where char is signed.
  size_t n = std::min<size_t>(uint8_t(field[0]), max);
  return std::string(field + 1, n);
}

// The field must have room for max + 1 bytes. All of it is zeroed first, so a shorter string
// leaves no characters of the old one behind, and a longer string is cut to max.
void PutPStr(char* field, size_t max, std::string_view s) {
  std::memset(field, 0, max + 1);
  size_t n = std::min(max, s.size());
  field[0] = char(n);
  std::memcpy(field + 1, s.data(), n);
}

std::string TwoDigits(std::string s) {
  s = TrimSpaces(s);
  return PadLeftCh(s, '0', 2).substr(0, 2);
}
} // namespace

THudsonBase::THudsonBase() { ListCursor = 1; }

// A base is closed before it is freed; the object holds no open file.
THudsonBase::~THudsonBase() { DropLock(); }

// The exact spelling wins, and ResolvePath is asked when no such file is there. The result may
// still name a missing file, so callers test it with SizeOf.
std::string THudsonBase::File(const char* name) const {
  std::string exact = dir_ + name;
  if (SizeOf(exact) >= 0)
    return exact;
  return ResolvePath(exact);
}

// The path is a three-digit board number directly followed by the directory: "012/bbs/msg" gives
// board 12 and "/bbs/msg". If the first three characters are not all digits, board_ becomes 0 and
// OpenBase, CreateBase and WriteNewMsg refuse to work.
void THudsonBase::SetBasePath(std::string_view path) {
  std::string_view num = path.substr(0, 3);
  int32_t b = 0;
  bool digits = num.size() == 3 &&
                std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits)
    b = StrToIntDef0(num);
  // Board numbers outside 1..200 have no counter in MSGINFO and no word in a
  // last-read record: such an id names no board.
  board_ = b >= 1 && b <= 200 ? int(b) : 0;
  // The min keeps substr from throwing when the path is shorter than three characters. At most 60
  // characters of directory are taken.
  dir_ = AddBackSlash(NativePath(path.substr(std::min<size_t>(3, path.size()), 60)));
}

// Returns 0 when the five files agree, 1 when none exists, and 2 when some are missing or their
// sizes do not fit together.
int THudsonBase::CheckHudsonFiles() {
  int64_t size[5];
  int missing = 0;
  for (int i = 0; i < 5; ++i)
    if ((size[i] = SizeOf(File(kFive[i]))) < 0)
      ++missing;
  if (missing == 5)
    return 1;
  if (missing > 0)
    return 2;
  // Record i of the header file, the index and the to-index describes the same message, so the
  // three must hold equally many records. Ten messages mean 1870, 30 and 360 bytes. The text file
  // need only consist of whole 256-byte blocks, as a message may use several or none.
  const int64_t hdr = size[1], idx = size[3], toidx = size[4];
  if (size[0] != int64_t(sizeof(THudsonInfo)) || hdr % 187 || idx % 3 || toidx % 36 ||
      size[2] % 256)
    return 2;
  if (hdr / 187 != idx / 3 || hdr / 187 != toidx / 36)
    return 2;
  return 0;
}

// The counts file is made last, whole: without it there is no board yet, or
// another line is making the files this moment.
bool THudsonBase::BaseExists() { return SizeOf(File(kInfo)) >= 0; }

// Reads into a local first, so a failed or short read leaves the counts held in info_ as they
// were.
bool THudsonBase::ReadInfo() {
  THudsonInfo i{};
  if (ReadBlockAtPos(File(kInfo), &i, sizeof i, 0) != 0)
    return false;
  info_ = i;
  return true;
}

uint16_t THudsonBase::OpenBase() {
  open_ = false;
  if (board_ == 0)
    return heBadFiles;
  // A writer on another line grows the files one after the other: sizes that
  // do not agree are looked at again once its lock is free.
  int state = CheckHudsonFiles();
  // State 1 is not tried again, since with no files there is no counts file to lock. ReadInfo
  // below reads the counts anew after the lock is gone.
  if (state == 2 && LockBase()) {
    state = CheckHudsonFiles();
    DropLock();
  }
  if (state != 0 || !ReadInfo())
    return heBadFiles;
  open_ = true;
  return 0;
}

// Drops a held lock without storing info_. A caller that stored messages under its own LockBase
// must call UnlockBase first, or the new counts are lost.
uint16_t THudsonBase::CloseBase() {
  open_ = false;
  DropLock();
  return 0;
}

// Both limits are ignored. The four record files are made empty where missing, and the counts
// file, which BaseExists looks for, comes after them.
uint16_t THudsonBase::CreateBase(uint16_t, uint16_t) {
  if (board_ == 0 || !MakeDirPath(dir_))
    return heBadFiles;
  // The files are shared by every board: only missing ones are made, so
  // creating a board never empties another's messages.
  uint16_t e = 0;
  for (const char* name : {kIdx, kToIdx, kHdr, kTxt}) {
    if (SizeOf(File(name)) >= 0)
      continue;
    if ((e = WriteBlockAtStart(dir_ + name, nullptr, 0)) != 0)
      return e;
  }
  // Messages without a counts file are a damaged base, not a new one: made
  // counts would be wrong.  The headers are looked at first: a writer needs
  // the counts file, so headers stored by another line mean the counts file
  // was there before, and is found after.
  const bool has_messages = SizeOf(File(kHdr)) > 0;
  if (has_messages && SizeOf(File(kInfo)) < 0)
    return heBadFiles;
  // The counts file goes in place whole and last: a board another line makes
  // at the same moment is never seen half made, and its counts never zeroed.
  if (SizeOf(File(kInfo)) < 0) {
    THudsonInfo i{};
    bool made = false;
    e = PlaceWholeFile(dir_ + kInfo, &i, sizeof i, made);
  }
  return e;
}

// The lock does not nest: a second call while it is held returns true, and a single UnlockBase or
// DropLock ends it. Methods that may run inside a caller's lock remember whether they took it
// themselves.
bool THudsonBase::LockBase() {
  if (locked_)
    return true;
  // Every board shares the files: a writer locks the whole counts file, as
  // long as it stores, against the other lines and programs of the board.
  host_lock_.Take(dir_);
  lock_fd_ = ::open(NativePath(File(kInfo)).c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd_ < 0) {
    host_lock_.Release();
    return false;
  }
  if (!plat::LockRecord(lock_fd_, 0, 0, 1000, 10)) {
    DropLock();
    return false;
  }
  // The files are opened by name for each step, and each is closed again
  // (which sends what was written to the share): what this host keeps of
  // them is dropped once, here, so that every later open reads them anew.
  if (host_lock_.Guarded())
    for (const char* name : kFive) {
      const int fd = ::open(NativePath(File(name)).c_str(), O_RDONLY | O_CLOEXEC);
      host_lock_.Revalidate(fd);
      if (fd >= 0)
        ::close(fd);
    }
  // The counts are read after the lock is taken, so that the next message number builds on what
  // other writers stored, not on an older copy.
  if (!ReadInfo()) {
    DropLock();
    return false;
  }
  locked_ = true;
  return true;
}

// Gives up the lock without writing the counts, for failures and for work that did not change
// them. The destructor and CloseBase call it whether or not a lock is held.
void THudsonBase::DropLock() {
  if (lock_fd_ >= 0) {
    plat::UnlockRecord(lock_fd_, 0, 0);
    ::close(lock_fd_);
  }
  lock_fd_ = -1;
  locked_ = false;
  host_lock_.Release();
}

// The counts go to disk while the lock is still held, so the next writer reads the new ones. A
// failed write shows in err_, not in the result, and without a lock nothing is written.
bool THudsonBase::UnlockBase() {
  if (locked_) {
    if (uint16_t e = WriteBlockAtStart(File(kInfo), &info_, sizeof info_); e != 0)
      err_ = e;
    DropLock();
  }
  return true;
}

void THudsonBase::SetMailKind(TMailKind kind) { kind_ = kind; }
// This is the board in the loaded header, not the board chosen by SetBasePath. After BeginNewMsg
// it is 0 until FinishText fills it in.
int32_t THudsonBase::GetBoardNumber() { return hdr_.Board; }

// ---- the list and moving ----

void THudsonBase::RefreshMsgList() {
  // The list is built from the header file, not the index, because the deleted flag is in the
  // headers. An incomplete record at the end is passed over.
  NumberList.Clear();
  std::string all = ReadAll(File(kHdr));
  int32_t last = 0;
  for (size_t off = 0; off + 187 <= all.size(); off += 187) {
    THudsonHeader h;
    std::memcpy(&h, all.data() + off, 187);
    // Out-of-order numbers are left out, so the list stays ascending.
    if (h.MsgNum == kDeletedNum || h.Board != board_ || (h.MsgAttr & haDeleted) || h.MsgNum <= last)
      continue;
    NumberList.InsertNumber(h.MsgNum);
    last = h.MsgNum;
  }
}

// Takes whole 3-byte records into memory, where a position in idx_ equals the record number in the
// header file. An unreadable file leaves idx_ empty, and the seeks then find nothing.
bool THudsonBase::ReadIdx() {
  std::string all = ReadAll(File(kIdx));
  idx_.resize(all.size() / 3);
  if (!idx_.empty())
    std::memcpy(idx_.data(), all.data(), idx_.size() * 3);
  return true;
}

// Makes record i current; i must lie inside idx_. ListIndexOf counts from 1 and gives 0 for a
// number not in the list, so the cursor is held at 1 or above.
void THudsonBase::TakeRecord(int32_t i) {
  cur_rec_ = i;
  cur_num_ = idx_[size_t(i)].MsgNum;
  last_passed_ = cur_num_;
  seek_failed_ = false;
  ListCursor = std::max(1, ListIndexOf(cur_num_));
}

// Moves to the first message numbered n or higher. Setting last_passed_ to n - 1 lets the "greater
// than" test accept n itself: with messages 5 and 9, a seek from 6 lands on 9. The index is read
// again here, while SeekNextMsg and SeekPrevMsg use the copy in memory.
void THudsonBase::SeekMsgFrom(int32_t n) {
  ReadIdx();
  seek_failed_ = false;
  cur_rec_ = -1;
  last_passed_ = n - 1;
  last_forward_ = true;
  SeekNextMsg();
}

void THudsonBase::SeekNextMsg() {
  seek_failed_ = NumberList.Count == 0;
  if (seek_failed_ && last_forward_)
    return;
  last_forward_ = true;
  for (int32_t i = cur_rec_ + 1; i < int32_t(idx_.size()); ++i) {
    const THudsonIdx& r = idx_[size_t(i)];
    // The number must also rise, not just the record position, so entries stored out of order or
    // twice do not lead back to a message already passed.
    if (r.MsgNum != kDeletedNum && r.Board == board_ && r.MsgNum > last_passed_)
      return TakeRecord(i);
  }
  // Past the last one: back on the highest message, and the move failed.
  if (!in_fallback_) {
    // SeekMsgFrom calls this method again. If the index does not hold the highest number of the
    // list, that call ends up here too, and the flag stops the two from calling each other without
    // end.
    in_fallback_ = true;
    SeekMsgFrom(GetHighestNumber());
    in_fallback_ = false;
  }
  // Set last, because TakeRecord cleared it when the fallback found its message.
  seek_failed_ = true;
}

void THudsonBase::SeekPrevMsg() {
  seek_failed_ = NumberList.Count == 0;
  if (seek_failed_ && !last_forward_)
    return;
  last_forward_ = false;
  seek_failed_ = false;
  // The min brings a position beyond the index back to its end. With no current record, cur_rec_
  // is -1, the loop does not run, and the fallback goes to the lowest message.
  for (int32_t i = std::min<int32_t>(cur_rec_, int32_t(idx_.size())) - 1; i >= 0; --i) {
    const THudsonIdx& r = idx_[size_t(i)];
    if (r.MsgNum != kDeletedNum && r.Board == board_ && r.MsgNum < last_passed_)
      return TakeRecord(i);
  }
  if (!in_fallback_) {
    in_fallback_ = true;
    SeekMsgFrom(GetLowestNumber());
    in_fallback_ = false;
  }
  seek_failed_ = true;
}

// After a move past either end there may well be a current record, the one the fallback chose, yet
// the move counts as failed.
bool THudsonBase::SeekSucceeded() { return !seek_failed_ && cur_rec_ >= 0; }
int32_t THudsonBase::GetMsgNumber() { return cur_num_; }
int32_t THudsonBase::GetMsgOrdinal() { return ListCursor; }
// The bookmark is a record position, not a message number, and -1 stands for no current message.
// This class appends records and marks deleted ones in place, so positions do not shift under its
// own changes.
int32_t THudsonBase::GetMsgBookmark() { return cur_rec_; }
void THudsonBase::GoToMsgBookmark(int32_t n) {
  cur_rec_ = n;
  if (n >= 0 && n < int32_t(idx_.size()))
    cur_num_ = idx_[size_t(n)].MsgNum;
}

// ---- reading ----

bool THudsonBase::ReadHeaderAt(int32_t rec, THudsonHeader& h) {
  return rec >= 0 && ReadBlockAtPos(File(kHdr), &h, sizeof h, int64_t(rec) * 187) == 0;
}

// Loads the header of the current record and empties the text, so reading text before ReadMsgText
// reports the end at once. The points are kept outside hdr_ and are cleared, or those of an
// earlier message would show. A failed read leaves a zeroed header but keeps the message number.
void THudsonBase::ReadMsgHeader() {
  orig_point_ = dest_point_ = 0;
  THudsonHeader h{};
  err_ = ReadHeaderAt(cur_rec_, h) ? 0 : heNoWindow;
  hdr_ = h;
  cur_num_ = err_ == 0 ? h.MsgNum : cur_num_;
  text_.clear();
  read_pos_ = 0;
  text_ended_ = true;
}

// Needs the header loaded by ReadMsgHeader, which tells where the text starts and how many blocks
// it has. Each 256-byte block is a length byte and up to 255 characters, joined here into one
// string.
void THudsonBase::ReadMsgText() {
  LastLineWrapped = false;
  text_.clear();
  read_pos_ = 0;
  text_ended_ = false;
  int blocks = std::min<int>(hdr_.NumBlocks, kHudsonMaxBlocks);
  if (blocks == 0)
    return;
  std::string raw(size_t(blocks) * 256, '\0');
  std::string name = File(kTxt);
  int64_t size = SizeOf(name);
  if (size < int64_t(hdr_.StartBlock) * 256) {
    err_ = heTextSeek;
    return;
  }
  int64_t avail = std::min<int64_t>(int64_t(raw.size()), size - int64_t(hdr_.StartBlock) * 256);
  // Only whole blocks are used: if 600 bytes remain, 512 are read. A text cut short sets an error,
  // but the blocks that are there can still be read.
  raw.resize(size_t(avail) / 256 * 256);
  if (raw.size() < size_t(blocks) * 256)
    err_ = heShortText;
  if (!raw.empty() &&
      ReadBlockAtPos(name, raw.data(), int32_t(raw.size()), int64_t(hdr_.StartBlock) * 256) != 0)
    raw.clear();
  // A block adds as many characters as its length byte says, at most 255, so the copy stays within
  // the block.
  for (size_t b = 0; b + 256 <= raw.size(); b += 256)
    text_.append(raw, b + 1, uint8_t(raw[b]));
}

// Returns 0 at the end and sets text_ended_, which stays set until ReadMsgText. A stored zero
// character looks the same, so callers should ask TextEnded.
char THudsonBase::ReadTextChar() {
  if (read_pos_ >= text_.size()) {
    text_ended_ = true;
    return 0;
  }
  return text_[read_pos_++];
}

bool THudsonBase::TextEnded() { return text_ended_ || read_pos_ >= text_.size(); }

std::string THudsonBase::ReadTextLine(uint16_t width) {
  return ReadWrappedLine(text_, read_pos_, text_.size(), width, LastLineWrapped);
}

bool THudsonBase::LineWasWrapped() { return LastLineWrapped; }
// The position is packed as block number times 65536 plus the offset in the block. Character 600
// is offset 90 of block 2, so it gives 131162, and SetTextPos turns that back into 600.
int32_t THudsonBase::GetTextPos() { return int32_t((read_pos_ / 255) * 65536 + read_pos_ % 255); }
void THudsonBase::SetTextPos(int32_t p) {
  read_pos_ = p < 0 ? 0 : size_t(p / 65536) * 255 + size_t(p % 65536);
}

// ---- header fields ----

void THudsonBase::SetDestAddr(const TFidoAddress& a) {
  // The zone is cut to one byte, so zone 300 would be kept as 44.
  hdr_.DestZone = uint8_t(a.Zone);
  hdr_.DestNet = a.Net;
  hdr_.DestNode = a.Node;
  // The point has no place in hdr_, so for netmail it travels as a control line in the text.
  // SetMailKind and BeginNewMsg must therefore come first: the one decides whether the line is
  // added, the other empties the text. A second call adds a second line.
  dest_point_ = a.Point;
  if (a.Point != 0 && kind_ == mkNetmail)
    AppendLine("\x01TOPT " + std::to_string(a.Point));
}

void THudsonBase::SetOrigAddr(const TFidoAddress& a) {
  hdr_.OrigZone = uint8_t(a.Zone);
  hdr_.OrigNet = a.Net;
  hdr_.OrigNode = a.Node;
  orig_point_ = a.Point;
  // The literal is split because F is a hex digit: written in one piece, "\x01F" would be read as
  // the single character 1F.
  if (a.Point != 0 && kind_ == mkNetmail)
    AppendLine("\x01"
               "FMPT " +
               std::to_string(a.Point));
}

void THudsonBase::SetSender(std::string_view s) { PutPStr(hdr_.WhoFrom, 35, s); }
void THudsonBase::SetRecipient(std::string_view s) { PutPStr(hdr_.WhoTo, 35, s); }
void THudsonBase::SetSubject(std::string_view s) { PutPStr(hdr_.Subject, 72, s); }
void THudsonBase::SetMsgCost(uint16_t c) { hdr_.Cost = c; }
void THudsonBase::SetReplyTo(int32_t n) { hdr_.PrevReply = uint16_t(n); }
void THudsonBase::SetFirstReply(int32_t n) { hdr_.NextReply = uint16_t(n); }

// Brings the text to eight characters and forces the separators, so "01/02/03" is stored as
// "01-02-03".
void THudsonBase::SetDateText(std::string_view s) {
  std::string d = PadLeftCh(s, '0', 8).substr(0, 8);
  d[2] = d[5] = '-';
  PutPStr(hdr_.PostDate, 8, d);
}

void THudsonBase::SetTimeText(std::string_view s) {
  std::string t = PadLeftCh(s, '0', 5).substr(0, 5);
  t[2] = ':';
  PutPStr(hdr_.PostTime, 5, t);
}

namespace {
// Changes one flag and leaves the others in the byte alone. The setters below spread their flags
// over two bytes, MsgAttr and NetAttr, so each bit must go with its own field.
void Bit(uint8_t& field, uint8_t bit, bool v) { field = v ? field | bit : field & ~bit; }
} // namespace

void THudsonBase::SetLocalFlag(bool v) { Bit(hdr_.MsgAttr, haLocal, v); }
void THudsonBase::SetReceivedFlag(bool v) { Bit(hdr_.MsgAttr, haReceived, v); }
void THudsonBase::SetPrivateFlag(bool v) { Bit(hdr_.MsgAttr, haPrivate, v); }
void THudsonBase::SetCrashFlag(bool v) { Bit(hdr_.NetAttr, hnCrash, v); }
void THudsonBase::SetKillSentFlag(bool v) { Bit(hdr_.NetAttr, hnKillSent, v); }
void THudsonBase::SetSentFlag(bool v) { Bit(hdr_.NetAttr, hnSent, v); }
void THudsonBase::SetFileAttachFlag(bool v) { Bit(hdr_.NetAttr, hnFile, v); }
void THudsonBase::SetReceiptReqFlag(bool v) { Bit(hdr_.NetAttr, hnReceiptReq, v); }
void THudsonBase::SetAuditReqFlag(bool v) { Bit(hdr_.NetAttr, hnAuditReq, v); }
void THudsonBase::SetIsReceiptFlag(bool v) { Bit(hdr_.NetAttr, hnIsReceipt, v); }
void THudsonBase::SetFileReqFlag(bool v) { Bit(hdr_.NetAttr, hnFileReq, v); }
// Kept beside the header and not stored with the message. FinishText marks echomail by kind_
// instead.
void THudsonBase::SetEchoFlag(bool v) { echo_ = v; }

std::string THudsonBase::GetSender() { return TrimSpaces(PStr(hdr_.WhoFrom, 35)); }
std::string THudsonBase::GetRecipient() { return TrimSpaces(PStr(hdr_.WhoTo, 35)); }
std::string THudsonBase::GetSubject() { return TrimSpaces(PStr(hdr_.Subject, 72)); }
uint16_t THudsonBase::GetMsgCost() { return hdr_.Cost; }
std::string THudsonBase::GetDateText() { return PStr(hdr_.PostDate, 8); }

// Rebuilds the time as two digits, a colon and two digits, so "9:5" becomes "09:05". The result is
// also put back into hdr_, so a later RewriteHeader stores it in that form.
std::string THudsonBase::GetTimeText() {
  std::string t = PStr(hdr_.PostTime, 5);
  size_t colon = t.find(':');
  std::string h = colon == std::string::npos ? t : t.substr(0, colon);
  std::string m = colon == std::string::npos ? "" : t.substr(colon + 1);
  std::string rebuilt = TwoDigits(h) + ":" + TwoDigits(m);
  PutPStr(hdr_.PostTime, 5, rebuilt);
  return rebuilt;
}

int32_t THudsonBase::GetReplyTo() { return hdr_.PrevReply; }
int32_t THudsonBase::GetFirstReply() { return hdr_.NextReply; }

void THudsonBase::GetOrigAddr(TFidoAddress& a) {
  a = TFidoAddress{hdr_.OrigZone, hdr_.OrigNet, hdr_.OrigNode, orig_point_};
}
void THudsonBase::GetDestAddr(TFidoAddress& a) {
  a = TFidoAddress{hdr_.DestZone, hdr_.DestNet, hdr_.DestNode, dest_point_};
}

bool THudsonBase::GetLocalFlag() { return hdr_.MsgAttr & haLocal; }
bool THudsonBase::GetReceivedFlag() { return hdr_.MsgAttr & haReceived; }
bool THudsonBase::GetPrivateFlag() { return hdr_.MsgAttr & haPrivate; }
bool THudsonBase::GetDeletedFlag() { return hdr_.MsgAttr & haDeleted; }
bool THudsonBase::GetCrashFlag() { return hdr_.NetAttr & hnCrash; }
bool THudsonBase::GetKillSentFlag() { return hdr_.NetAttr & hnKillSent; }
bool THudsonBase::GetSentFlag() { return hdr_.NetAttr & hnSent; }
bool THudsonBase::GetFileAttachFlag() { return hdr_.NetAttr & hnFile; }
bool THudsonBase::GetReceiptReqFlag() { return hdr_.NetAttr & hnReceiptReq; }
bool THudsonBase::GetAuditReqFlag() { return hdr_.NetAttr & hnAuditReq; }
bool THudsonBase::GetIsReceiptFlag() { return hdr_.NetAttr & hnIsReceipt; }
bool THudsonBase::GetFileReqFlag() { return hdr_.NetAttr & hnFileReq; }
bool THudsonBase::GetEchoFlag() { return echo_; }
bool THudsonBase::GetUnmovedFlag() {
  // The two kinds of outgoing mail have separate "unmoved" bits, so the answer depends on the kind
  // set by SetMailKind.
  return hdr_.MsgAttr & (kind_ == mkNetmail ? haNetUnmoved : haEchoUnmoved);
}

// ---- collecting and storing ----

void THudsonBase::BeginNewMsg() {
  MsgClearFlags(*this);
  uint16_t num = hdr_.MsgNum;
  hdr_ = THudsonHeader{};
  hdr_.MsgNum = num;
  echo_ = false;
  orig_point_ = dest_point_ = 0;
  PutPStr(hdr_.PostTime, 5, "00:00");
  PutPStr(hdr_.PostDate, 8, "00-00-00");
  PutPStr(hdr_.WhoTo, 35, "* Blank *");
  PutPStr(hdr_.WhoFrom, 35, "* Blank *");
  PutPStr(hdr_.Subject, 72, "* Blank *");
  text_.clear();
  read_pos_ = 0;
  // An empty text counts as ended by a line end, so FinishText adds none to it.
  last_cr_ = true;
  text_cut_ = false;
}

void THudsonBase::AppendChar(char c) {
  // Characters past the limit are dropped and the loss is noted, so that WriteNewMsg can refuse
  // the message instead of storing part of it.
  if (text_.size() >= size_t(kHudsonMaxText)) {
    text_cut_ = true;
    return;
  }
  // A line feed or soft return (8D) does not change the state: text ending in CR LF still counts
  // as closed and gets no second CR.
  if (c == '\r')
    last_cr_ = true;
  else if (c != '\n' && c != '\x8D')
    last_cr_ = false;
  text_ += c;
}

void THudsonBase::AppendText(std::string_view s) {
  for (char c : s)
    AppendChar(c);
}

void THudsonBase::AppendLine(std::string_view s) {
  AppendText(s);
  AppendChar('\r');
}

// Completes the collected message: a FLAGS control line if needed, the closing line end, the
// attribute bits of the mail kind and the board. Each call with such a flag set adds another FLAGS
// line, so it should run once per message.
void THudsonBase::FinishText() {
  if (FlagHld || FlagDir || FlagImm || FlagLok) {
    std::string flags = "\x01"
                        "FLAGS";
    if (FlagHld)
      flags += " HLD";
    if (FlagDir)
      flags += " DIR";
    if (FlagImm)
      flags += " IMM";
    if (FlagLok)
      flags += " LOK";
    // Ends a line left open, so that the control line starts on a line of its own.
    AppendLine("");
    AppendLine(flags);
  }
  // The closing line end of a text that fills the message is implied.
  if (!last_cr_ && text_.size() < size_t(kHudsonMaxText))
    AppendChar('\r');
  switch (kind_) {
  case mkLocal:
    hdr_.MsgAttr &= uint8_t(~(haNetUnmoved | haNetmail | haEchoUnmoved));
    break;
  case mkEchomail:
    hdr_.MsgAttr &= uint8_t(~(haNetUnmoved | haNetmail));
    hdr_.MsgAttr |= haEchoUnmoved;
    break;
  case mkNetmail:
    hdr_.MsgAttr &= uint8_t(~haEchoUnmoved);
    hdr_.MsgAttr |= haNetmail | haNetUnmoved;
    break;
  }
  hdr_.Board = uint8_t(board_);
}

uint16_t THudsonBase::WriteRecord(const char* file, const void* data, size_t size, int64_t at) {
  return WriteBlockAtPos(File(file), data, int32_t(size), at);
}

// The new text goes after the last block of "MSGTXT.BBS".
uint16_t THudsonBase::AppendBlocks(uint16_t& start, uint16_t& count) {
  int64_t blocks = SizeOf(File(kTxt)) / 256;
  // The start block is stored in 16 bits, so the text file must stop growing before block numbers
  // no longer fit. On this return start and count are unchanged.
  if (blocks > 65280)
    return heTextFull;
  std::string raw;
  // Splits the text into pieces of 255: 600 characters become blocks of 255, 255 and 90, which
  // makes 3 blocks or 768 bytes. The unused rest of a block is zero.
  for (size_t p = 0; p < text_.size(); p += 255) {
    std::string block(256, '\0');
    size_t n = std::min<size_t>(255, text_.size() - p);
    block[0] = char(n);
    std::memcpy(block.data() + 1, text_.data() + p, n);
    raw += block;
  }
  start = uint16_t(blocks);
  count = uint16_t(raw.size() / 256);
  // An empty text writes nothing and has a count of 0, which ReadMsgText takes as no text.
  return raw.empty() ? 0 : WriteRecord(kTxt, raw.data(), raw.size(), blocks * 256);
}

uint16_t THudsonBase::WriteNewMsg() {
  if (!open_ || board_ == 0)
    return heBadFiles;
  FinishText();
  // Tested after FinishText, because the lines added there can also run over the limit.
  if (text_cut_)
    return err_ = heTextTooLong;
  const int32_t saved_rec = cur_rec_;
  // When the caller already holds the lock, it stays held and the counts are written by the
  // caller's own UnlockBase. This lets several messages be stored under one lock.
  const bool self_locked = !locked_;
  if (self_locked && !LockBase())
    return err_ = heNotLocked;
  auto unlock_without_writing = [&] {
    if (self_locked)
      DropLock();
  };
  // Number FFFF marks a deleted message: the numbers end before it.
  if (info_.HighMsg >= kDeletedNum - 1) {
    unlock_without_writing();
    return err_ = heNumbersUsed;
  }
  // The record number comes from the header file's size and is used for both index files as well,
  // so the sizes are checked again under the lock.
  if (CheckHudsonFiles() != 0) {
    unlock_without_writing();
    return err_ = heBadFiles;
  }
  // These sizes, taken before anything is written, are what the files are cut back to if a step
  // fails.
  const int64_t sizes[4] = {SizeOf(File(kTxt)), SizeOf(File(kHdr)), SizeOf(File(kToIdx)),
                            SizeOf(File(kIdx))};
  // Records count from 0: with 1870 bytes of headers there are ten, and the new one is record 10.
  const int32_t rec = int32_t(sizes[1] / 187);
  uint16_t e = AppendBlocks(hdr_.StartBlock, hdr_.NumBlocks);
  const uint16_t num = uint16_t(info_.HighMsg + 1);
  hdr_.MsgNum = num;
  char toidx[36];
  PutPStr(toidx, 35, PStr(hdr_.WhoTo, 35));
  THudsonIdx ix{num, uint8_t(board_)};
  // The header and both index entries go on only after the text, and all or
  // none: a failed post leaves record counts that agree, so the base opens.
  if (e == 0)
    e = WriteRecord(kHdr, &hdr_, sizeof hdr_, int64_t(rec) * 187);
  if (e == 0)
    e = WriteRecord(kToIdx, toidx, sizeof toidx, int64_t(rec) * 36);
  if (e == 0)
    e = WriteRecord(kIdx, &ix, sizeof ix, int64_t(rec) * 3);
  if (e != 0) {
    const char* names[4] = {kTxt, kHdr, kToIdx, kIdx};
    for (int i = 0; i < 4; ++i)
      if (sizes[i] >= 0)
        ::truncate(File(names[i]).c_str(), off_t(sizes[i]));
    unlock_without_writing();
    return err_ = (e == heTextFull ? heTextFull : e);
  }
  // The counts change after all records are stored, so a failed message uses up no number. A
  // LowMsg of 0 means no message was counted before.
  info_.HighMsg = num;
  if (info_.LowMsg == 0)
    info_.LowMsg = num;
  ++info_.TotalMsgs;
  ++info_.ActiveMsgs[board_ - 1];
  // The tosser's list takes the record position, not the message number. An error here is
  // returned, though the message itself stays stored.
  if (kind_ == mkEchomail)
    e = AppendTossNumber("ECHOMAIL.BBS", rec);
  else if (kind_ == mkNetmail)
    e = AppendTossNumber("NETMAIL.BBS", rec);
  err_ = 0;
  if (self_locked)
    UnlockBase();
  NumberList.InsertNumber(num);
  // The message current before stays current.
  cur_rec_ = saved_rec;
  if (saved_rec >= 0) {
    // The index grew, so it is read again. ReadMsgHeader then puts the earlier message's header
    // back in hdr_ and empties the collected text.
    ReadIdx();
    ReadMsgHeader();
  }
  return e ? e : err_;
}

uint16_t THudsonBase::AppendTossNumber(const char* file, int32_t rec) {
  std::string name = File(file);
  int64_t size = SizeOf(name);
  uint16_t v = uint16_t(rec);
  // Rounds down to a whole 16-bit entry: in a file of 7 bytes the entry goes at 6, over the stray
  // half, so later entries stay aligned.
  return WriteBlockAtPos(name, &v, 2, size < 0 ? 0 : size / 2 * 2);
}

// Writes hdr_ to record rec in all three files, so they go on describing the same message. hdr_
// must already be that record's header.
uint16_t THudsonBase::StoreHeaderRecord(int32_t rec) {
  uint16_t e = WriteRecord(kHdr, &hdr_, sizeof hdr_, int64_t(rec) * 187);
  char toidx[36];
  // Deleted goes before received. Either text replaces the recipient in the to-index, so the
  // search by name no longer stops at the message.
  if (hdr_.MsgAttr & haDeleted)
    PutPStr(toidx, 35, "* Deleted *");
  else if (hdr_.MsgAttr & haReceived)
    PutPStr(toidx, 35, "* Received *");
  else
    PutPStr(toidx, 35, PStr(hdr_.WhoTo, 35));
  if (e == 0)
    e = WriteRecord(kToIdx, toidx, sizeof toidx, int64_t(rec) * 36);
  THudsonIdx ix{(hdr_.MsgAttr & haDeleted) ? kDeletedNum : hdr_.MsgNum, hdr_.Board};
  if (e == 0)
    e = WriteRecord(kIdx, &ix, sizeof ix, int64_t(rec) * 3);
  return e;
}

uint16_t THudsonBase::RewriteHeader() {
  if (cur_rec_ < 0)
    return heNoWindow;
  uint16_t e = StoreHeaderRecord(cur_rec_);
  // Only mail still waiting to go out goes on the tosser's lists: received or
  // deleted mail handed back would be sent again.
  if (e == 0 && !(hdr_.MsgAttr & (haReceived | haDeleted))) {
    if (hdr_.MsgAttr & haEchoUnmoved)
      e = AppendTossNumber("ECHOMAIL.BBS", cur_rec_);
    else if (hdr_.MsgAttr & haNetUnmoved)
      e = AppendTossNumber("NETMAIL.BBS", cur_rec_);
  }
  return err_ = e;
}

uint16_t THudsonBase::RewriteCurrentMsg() {
  if (cur_rec_ < 0)
    return heNoWindow;
  // Copied before FinishText, so the attribute bits set there are not taken over and those in the
  // header stay as they were.
  THudsonHeader fresh = hdr_;
  FinishText();
  THudsonHeader stored{};
  if (!ReadHeaderAt(cur_rec_, stored))
    return err_ = heNoWindow;
  // The number, board and read count come from the stored record: a rewrite changes the contents,
  // not which message it is.
  fresh.MsgNum = stored.MsgNum;
  fresh.Board = stored.Board;
  fresh.TimesRead = stored.TimesRead;
  hdr_ = fresh;
  const bool self_locked = !locked_;
  if (self_locked && !LockBase())
    return err_ = heNotLocked;
  // The new text goes to the end of the text file and the header is pointed at it. The old blocks
  // stay in the file, no longer referred to.
  uint16_t e = AppendBlocks(hdr_.StartBlock, hdr_.NumBlocks);
  // The counts are unchanged by a rewrite, so the lock is dropped without writing them.
  if (self_locked)
    DropLock();
  if (e != 0) {
    hdr_ = stored;
    return err_ = e;
  }
  return RewriteHeader();
}

void THudsonBase::DeleteCurrentMsg(bool reposition) {
  if (cur_rec_ < 0 || !LockBase())
    return;
  THudsonHeader h{};
  // The stored header is used rather than hdr_, so that edits not yet saved are not written along
  // with the deleted flag.
  if (!ReadHeaderAt(cur_rec_, h)) {
    DropLock();
    return;
  }
  // A message already marked deleted was taken off the counts before and must not be subtracted
  // twice. The counts also stop at zero.
  if (!(h.MsgAttr & haDeleted) && h.Board >= 1 && h.Board <= 200) {
    if (info_.TotalMsgs > 0)
      --info_.TotalMsgs;
    if (info_.ActiveMsgs[h.Board - 1] > 0)
      --info_.ActiveMsgs[h.Board - 1];
  }
  h.MsgAttr |= haDeleted;
  hdr_ = h;
  StoreHeaderRecord(cur_rec_);
  UnlockBase();
  const int32_t num = h.MsgNum;
  int32_t idx = ListIndexOf(num);
  // The index in memory is marked as well, so the seeks skip the message without reading the file
  // again.
  if (cur_rec_ < int32_t(idx_.size()))
    idx_[size_t(cur_rec_)].MsgNum = kDeletedNum;
  if (idx == 0)
    return;
  const bool first = idx == 1, last = idx == NumberList.Count;
  // Looked up before DeleteAt, which shifts the positions. ListIndexOf counts from 1 but DeleteAt
  // from 0, hence idx - 1 below.
  const int32_t following = last ? 0 : ListNumberAt(idx + 1);
  NumberList.DeleteAt(idx - 1);
  if (!reposition || NumberList.Count == 0)
    return;
  // From the list 3, 5, 9, deleting 3 moves to 5, deleting 5 moves to 9, and deleting 9 moves back
  // to 5.
  SeekMsgFrom(first ? GetLowestNumber() : last ? GetHighestNumber() : following);
}

// ---- to-user search ----

void THudsonBase::FirstMsgToUser(std::string_view name, std::string_view alias) {
  // Starts before record 0. The names are put in upper case and cut to 35 characters, the length
  // of the stored field, or a longer name could not match.
  to_rec_ = -1;
  to_found_ = false;
  to_name_ = UpCaseStr(TrimSpaces(name)).substr(0, 35);
  to_alias_ = UpCaseStr(TrimSpaces(alias)).substr(0, 35);
  NextMsgToUser();
}

void THudsonBase::NextMsgToUser() {
  to_found_ = false;
  std::string all = ReadAll(File(kToIdx));
  for (int32_t i = to_rec_ + 1; size_t(i) * 36 + 36 <= all.size(); ++i) {
    std::string to = UpCaseStr(TrimSpaces(PStr(all.data() + size_t(i) * 36, 35)));
    // Noted for records that do not match too, so the next call goes on after the last one looked
    // at.
    to_rec_ = i;
    if (to != to_name_ && (to_alias_.empty() || to != to_alias_))
      continue;
    // The to-index holds a name but no board, so the header decides whether the message is on this
    // board and still unread.
    THudsonHeader h{};
    if (!ReadHeaderAt(i, h) || (h.MsgAttr & (haReceived | haDeleted)) || h.Board != board_)
      continue;
    // The index is read again so that it covers the found record and later moves can start from
    // there. The text is not loaded; that takes ReadMsgText.
    ReadIdx();
    cur_rec_ = i;
    hdr_ = h;
    cur_num_ = h.MsgNum;
    last_passed_ = cur_num_;
    seek_failed_ = false;
    ListCursor = std::max(1, ListIndexOf(cur_num_));
    to_found_ = true;
    return;
  }
}

bool THudsonBase::MsgToUserFound() { return to_found_; }

// ---- last-read ----

int32_t THudsonBase::GetLastReadNum(int32_t key) {
  if (key < 0 || board_ == 0)
    return 0;
  std::string name = File("LastRead.Bbs");
  // Each user has 400 bytes, one 16-bit number for each of 200 boards. For user 3 and board 5 the
  // number is at 3 * 400 + 2 * 4 = 1208. A file too short for the whole record means nothing was
  // stored, and gives 0.
  if (SizeOf(name) < 400 * (int64_t(key) + 1))
    return 0;
  uint16_t v = 0;
  return ReadBlockAtPos(name, &v, 2, 400 * int64_t(key) + 2 * (board_ - 1)) == 0 ? v : 0;
}

void THudsonBase::SetLastReadNum(int32_t key, int32_t n) {
  if (n == 0 || key < 0 || board_ == 0)
    return;
  std::string name = File("LastRead.Bbs");
  // The file is first extended to the end of this user's record, because GetLastReadNum ignores a
  // record that is not there in full.
  if (ExtendFileTo(name, 400 * (int64_t(key) + 1)) != 0)
    return;
  uint16_t v = uint16_t(n);
  WriteBlockAtPos(name, &v, 2, 400 * int64_t(key) + 2 * (board_ - 1));
}

} // namespace vel
