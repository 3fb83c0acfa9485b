// Unit MbMsgSqu.
#include "messages/squish_base.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/helpers/strings_and_dates.h"
#include "messages/base_file.h"
#include "messages/dos_time.h"
#include "messages/fido_base.h"
#include "messages/text_lines.h"
#include "platform/record_lock.h"

namespace vel {

namespace {
// Keeps the base header (`bh_`) and the index (`idx_`) in memory and goes to disk for the message
// frames. The outermost `LockBase` reloads both and the outermost `UnlockBase` writes them back,
// so a change to them reaches the files when that lock ends. A new message goes through
// `BeginNewMsg`, the setters and the Append calls, then `WriteNewMsg`; reading goes through a
// seek, `ReadMsgHeader`, then `ReadMsgText`. Both paths share `xm_` and `fh_`, so beginning a new
// message replaces the loaded header.
constexpr uint32_t kXmsgSize = sizeof(TSquishXmsg);
constexpr uint32_t kHdrSize = sizeof(TSquishFrameHeader);
// Caps the in-memory table of free frames; further frames stay in the chain on disk and can be
// picked up by a later load.
constexpr size_t kFreeTable = 500;
// A frame claiming more than this is damage, not a message.
constexpr uint32_t kMaxFrameText = 16u << 20;

bool Exists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file counts as
// failure, so a true result means the whole buffer was filled.
bool PRead(int fd, void* buf, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += size_t(r);
  }
  return true;
}

// Returns 0 or an error word. A write that moves no bytes is turned into `meWriteFault`, as it
// sets no errno and would otherwise loop forever.
uint16_t PWrite(int fd, const void* buf, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return DosErrorFromErrno(errno);
    if (r == 0)
      return meWriteFault;
    done += size_t(r);
  }
  return 0;
}

// The length is bounded by `max` because a stored field that is full has no closing zero.
std::string FieldText(const char* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0)
    ++n;
  return std::string(p, n);
}

// Clears the whole field before copying, so no bytes of an older, longer value stay behind. With
// `max` below `size` a closing zero is certain; with both equal, a full field has none.
void PutField(char* p, size_t size, size_t max, std::string_view s) {
  std::memset(p, 0, size);
  std::memcpy(p, s.data(), std::min(max, s.size()));
}

// Exchanges the two 16-bit halves, 0x12345678 becoming 0x56781234. The stored stamps have their
// halves the other way round from `PackDateTime`; the swap is its own inverse, so it serves for
// reading and writing.
uint32_t Swap16(uint32_t v) { return (v << 16) | (v >> 16); }
} // namespace

// Shifts in four bits per character and folds the top four bits back down before they are lost.
// "AB" and "ab" both give 0x61, then 0x610 + 0x62 = 0x672. The result is stored in the index, so a
// change here would stop searches from matching existing records.
uint32_t SquishHash(std::string_view s) {
  uint32_t h = 0;
  for (char ch : s) {
    h = (h << 4) + uint8_t(LoCaseCyr(ch));
    uint32_t g = h & 0xF0000000u;
    if (g != 0)
      h |= (g >> 24) | g;
  }
  return h & 0x7FFFFFFFu;
}

TSquishBase::TSquishBase() { ListCursor = 1; }

TSquishBase::~TSquishBase() { CloseBase(); }

// The base files keep the extension in the case they were made with; new
// bases get lower case, as the tossers of this platform make and look for.
std::string TSquishBase::File(const char* ext) const {
  std::string upper = path_ + ext;
  return Exists(upper) ? upper : path_ + LoCaseStr(ext);
}

void TSquishBase::SetBasePath(std::string_view path) { path_ = NativePath(path); }

bool TSquishBase::BaseExists() { return Exists(File(".SQD")); }

// Refuses while this object has a base open. The limits are stored in the new header; `max_msgs`
// is what `Purge` later obeys.
uint16_t TSquishBase::CreateBase(uint16_t max_msgs, uint16_t keep_days) {
  if (sqd_ >= 0)
    return seCreateOpen;
  MakeDirPath(PathDirectory(path_));
  // As with every base another line may make or use at the same moment: the
  // index files are made but not emptied, the data file with its header goes
  // in place whole and last, and the line that placed it empties what a base
  // without its data file left, holding the base's lock.
  const std::string data[2] = {File(".SQI"), File(".SQL")};
  uint16_t e = MakeFilesIfMissing({data[0], data[1]});
  if (e != 0)
    return e;
  TSquishBaseHeader h{};
  // At most 78 of the 80 bytes are filled, so the name keeps its closing zero.
  std::string p = path_.substr(0, 78);
  std::memcpy(h.base, p.data(), p.size());
  h.max_msg = max_msgs;
  h.keep_days = keep_days;
  bool made = false;
  return PlaceWholeFile(path_ + ".sqd", &h, sizeof h, made, 0, 1, [&] {
    for (const std::string& name : data)
      EmptyFile(name);
  });
}

// Any base already open is closed first, and each failure closes what was opened so far, so the
// object ends either fully open or fully closed. The header has to be read before the index, which
// is checked against the header's message count and frame bounds.
uint16_t TSquishBase::OpenBase() {
  CloseBase();
  std::string d = File(".SQD");
  if (!Exists(d))
    return seNoData;
  sqd_ = ::open(d.c_str(), O_RDWR | O_CLOEXEC);
  if (sqd_ < 0)
    return seNoData;
  if (uint16_t e = ReadSquishBaseHeader(); e != 0) {
    CloseBase();
    return e == seBadHeader ? seBadHeader : seNoData;
  }
  std::string i = File(".SQI");
  if (!Exists(i)) {
    CloseBase();
    return seNoIndex;
  }
  sqi_ = ::open(i.c_str(), O_RDWR | O_CLOEXEC);
  if (sqi_ < 0) {
    uint16_t e = DosErrorFromErrno(errno);
    CloseBase();
    return e;
  }
  uint16_t e = ReadSquishIndex();
  if (e != 0)
    CloseBase();
  return e;
}

// Can be called at any time, also when nothing is open. A nested lock is reduced to one level so
// that a single `UnlockBase` writes header and index and lets go; that must happen while the
// descriptors are still open.
uint16_t TSquishBase::CloseBase() {
  if (lock_depth_ > 0) {
    lock_depth_ = 1;
    UnlockBase();
  }
  if (sqd_ >= 0)
    ::close(sqd_);
  if (sqi_ >= 0)
    ::close(sqi_);
  sqd_ = sqi_ = -1;
  return 0;
}

// Checks everything in a local copy and assigns `bh_` last, so a failed read leaves the header in
// memory as it was.
uint16_t TSquishBase::ReadSquishBaseHeader() {
  uint16_t len = 0;
  if (!PRead(sqd_, &len, 2, 0))
    return seNoData;
  if (len == 0)
    len = 256;
  // The lower bound covers the named fields, as `sz_sqhdr` ends at byte 132. Of a header longer
  // than the struct the first 256 bytes are used; one shorter leaves the remaining bytes at their
  // defaults.
  if (len > 356 || len < 134)
    return seBadHeader;
  TSquishBaseHeader h{};
  std::vector<char> raw(len);
  if (!PRead(sqd_, raw.data(), len, 0))
    return seNoData;
  std::memcpy(&h, raw.data(), std::min<size_t>(len, sizeof h));
  h.len = len;
  if (h.sz_sqhdr == 0)
    h.sz_sqhdr = kHdrSize;
  // Frames with another header size are beyond what this base reads.
  if (h.sz_sqhdr != kHdrSize)
    return seBadHeader;
  bh_ = h;
  return 0;
}

uint16_t TSquishBase::WriteSquishBaseHeader() { return PWrite(sqd_, &bh_, sizeof bh_, 0); }

// Needs a current `bh_`, so it is called after `ReadSquishBaseHeader`. It replaces `idx_`, sets
// the counts in `bh_` to what was kept and renumbers the list.
uint16_t TSquishBase::ReadSquishIndex() {
  const int64_t bytes = FileBytes(sqi_, host_lock_.Guarded());
  if (bytes < 0)
    return seIndexSeek;
  // No fixed capacity: the index grows with the base.
  size_t records = size_t(bytes) / sizeof(TSquishIndexRec);
  // The header's count limits what is taken: 40 bytes make 3 whole records, but with `num_msg` 2
  // only 2 are read. `WriteNewMsg` puts its record on disk before the count grows, so a record
  // from an unfinished write is passed over.
  records = std::min<size_t>(records, bh_.num_msg);
  idx_.assign(records, TSquishIndexRec{});
  if (records > 0 && !PRead(sqi_, idx_.data(), records * sizeof(TSquishIndexRec), 0))
    return seIndexSeek;
  // Records pointing outside the data file name no message.
  std::erase_if(
      idx_, [&](const TSquishIndexRec& r) { return r.ofs < bh_.len || r.ofs >= bh_.end_frame; });
  bh_.num_msg = bh_.high_msg = uint32_t(idx_.size());
  ListAll();
  return 0;
}

// Written over the old records first and cut after, so that a full disk never
// leaves an index shorter than the base.
uint16_t TSquishBase::WriteSquishIndex() {
  // An empty index skips the write and is cut to zero length.
  size_t n = idx_.size() * sizeof(TSquishIndexRec);
  if (uint16_t e = n ? PWrite(sqi_, idx_.data(), n, 0) : 0; e != 0)
    return e;
  return ::ftruncate(sqi_, off_t(n)) == 0 ? 0 : seIndexSeek;
}

// Renumbers the messages 1 to the size of `idx_`, so it has to run after the index changes size. A
// position past the end moves to the last message; with no current message the cursor rests on 1
// while `pos_` stays 0.
void TSquishBase::ListAll() {
  NumberList.Clear();
  for (size_t i = 1; i <= idx_.size(); ++i)
    NumberList.InsertNumber(int32_t(i));
  if (pos_ > int32_t(idx_.size()))
    pos_ = int32_t(idx_.size());
  ListCursor = pos_ > 0 ? pos_ : 1;
}

// ---- locking ----

bool TSquishBase::LockFile() {
  host_lock_.Take(path_);
  if (plat::LockRecord(sqd_, 0, 1, 1000, 10)) {
    host_lock_.Revalidate(sqd_);
    host_lock_.Revalidate(sqi_);
    return true;
  }
  host_lock_.Release();
  return false;
}

// Flushes both files while the record lock is still held, before another process can get in.
void TSquishBase::UnlockFile() {
  host_lock_.Flush(sqd_);
  host_lock_.Flush(sqi_);
  plat::UnlockRecord(sqd_, 0, 1);
  host_lock_.Release();
}

// Locks nest by count, and only the outermost one touches the files. Needs both files open.
bool TSquishBase::LockBase() {
  if (sqd_ < 0 || sqi_ < 0)
    return false;
  // An inner lock must not reload: the changes made since the outer lock exist only in `bh_` and
  // `idx_` and would be lost.
  if (lock_depth_ > 0)
    return ++lock_depth_, true;
  if (!LockFile())
    return false;
  lock_depth_ = 1;
  // Another node may have changed the base since it was read.
  if (ReadSquishBaseHeader() != 0 || ReadSquishIndex() != 0) {
    UnlockFile();
    lock_depth_ = 0;
    return false;
  }
  // The free chain may have changed too, so the table is rebuilt at the next search for a free
  // frame.
  free_loaded_ = false;
  return true;
}

// Only the last unlock writes header and index, still under the file lock. A write error is left
// in `err_`, not in the result, so callers that care read `err_` afterwards. Without a lock this
// does nothing.
bool TSquishBase::UnlockBase() {
  if (lock_depth_ == 0)
    return true;
  if (--lock_depth_ > 0)
    return true;
  uint16_t e = WriteSquishBaseHeader();
  if (e == 0)
    e = WriteSquishIndex();
  if (e != 0)
    err_ = e;
  UnlockFile();
  return true;
}

// ---- frames ----

bool TSquishBase::ReadFrameHeader(TSquishFrameHeader& h, uint32_t ofs) {
  return ofs >= bh_.len && PRead(sqd_, &h, sizeof h, ofs) && h.id == kSquishFrameId;
}

bool TSquishBase::WriteFrameHeader(const TSquishFrameHeader& h, uint32_t ofs) {
  uint16_t e = PWrite(sqd_, &h, sizeof h, ofs);
  if (e != 0)
    err_ = e;
  return e == 0;
}

// Takes a frame out of the message chain or the free chain. The neighbours are joined on disk, the
// chain's ends only in `bh_`, so the caller must hold the lock. For A, B, C, removing B makes A
// point to C and C back to A; removing A moves the head to B; removing a lone frame sets both ends
// to 0. `h` must still have the links as stored.
void TSquishBase::UnlinkFrame(const TSquishFrameHeader& h, uint32_t, bool free_chain) {
  uint32_t& head = free_chain ? bh_.free_frame : bh_.begin_frame;
  uint32_t& tail = free_chain ? bh_.last_free_frame : bh_.last_frame;
  TSquishFrameHeader n{};
  if (h.prev_frame != 0 && ReadFrameHeader(n, h.prev_frame)) {
    n.next_frame = h.next_frame;
    WriteFrameHeader(n, h.prev_frame);
  }
  if (h.next_frame != 0 && ReadFrameHeader(n, h.next_frame)) {
    n.prev_frame = h.prev_frame;
    WriteFrameHeader(n, h.next_frame);
  }
  if (h.prev_frame == 0)
    head = h.next_frame;
  if (h.next_frame == 0)
    tail = h.prev_frame;
}

void TSquishBase::LoadFreeFrames() {
  free_.clear();
  uint32_t ofs = bh_.free_frame;
  TSquishFrameHeader h{};
  // A damaged chain that loops is walked only so far.
  for (size_t guard = 0; ofs != 0 && free_.size() < kFreeTable && guard < 100000; ++guard) {
    // An unreadable frame or one not marked free ends the walk; what was gathered before it stays
    // usable.
    if (!ReadFrameHeader(h, ofs) || h.frame_type != sqFrameFree)
      break;
    free_.push_back({ofs, h.frame_length});
    ofs = h.next_frame;
  }
  free_loaded_ = true;
}

// Picks the smallest free frame strictly larger than `needed`: for 300 bytes and free frames of
// 300, 900 and 400 it takes the 400. Entries with offset 0 are used up and skipped. With no fit it
// returns false and points to the end of the frames, where a new one can be added.
bool TSquishBase::FindFreeFrame(uint32_t needed, uint32_t& ofs, uint32_t& length) {
  if (!free_loaded_)
    LoadFreeFrames();
  size_t best = free_.size();
  for (size_t i = 0; i < free_.size(); ++i)
    if (free_[i].ofs != 0 && free_[i].length > needed &&
        (best == free_.size() || free_[i].length < free_[best].length))
      best = i;
  if (best == free_.size()) {
    ofs = bh_.end_frame;
    length = 0;
    return false;
  }
  ofs = free_[best].ofs;
  length = free_[best].length;
  return true;
}

// ---- collecting and storing ----

void TSquishBase::BeginNewMsg() {
  xm_ = TSquishXmsg{};
  fh_ = TSquishFrameHeader{};
  new_ctl_.clear();
  new_body_.clear();
  text_begun_ = false;
  date_.clear();
  time_.clear();
}

void TSquishBase::AppendChar(char c) {
  text_begun_ = true;
  new_body_ += c;
}

void TSquishBase::AppendText(std::string_view s) {
  for (char c : s)
    AppendChar(c);
}

// Control lines before the text go back to back into the control
// information; once the text has begun, a line beginning with ^A is a line
// of the text (as trailing SEEN-BY and Via lines are), so it never ends the
// text early.
void TSquishBase::AppendLine(std::string_view s) {
  if (!s.empty() && s[0] == '\x01' && !text_begun_) {
    new_ctl_ += s;
    return;
  }
  // An empty line goes this way too, and its return alone begins the text, so a ^A line after it
  // is no longer control information.
  AppendText(s);
  AppendChar('\r');
}

// Stores the collected message as the last one of the base and makes it the current one. Takes the
// lock itself unless the caller already holds it, which lets several messages be written under one
// lock.
uint16_t TSquishBase::WriteNewMsg() {
  // Dates: the written one from the texts, the arrival now.
  std::string d = PadLeftCh(date_, '0', 8), t = PadLeftCh(time_, '0', 5);
  TDateTimeRec dt{};
  int y = StrToIntDef0(d.substr(6, 2));
  dt.Year = uint16_t(y < 80 ? 2000 + y : 1900 + y);
  dt.Month = uint16_t(StrToIntDef0(d.substr(0, 2)));
  dt.Day = uint16_t(StrToIntDef0(d.substr(3, 2)));
  dt.Hour = uint16_t(StrToIntDef0(t.substr(0, 2)));
  dt.Min = uint16_t(StrToIntDef0(t.substr(3, 2)));
  std::string ftsc = d.substr(3, 2) + " " + MonthAbbrev(dt.Month) + " " + d.substr(6, 2) + "  " +
                     t.substr(0, 5) + ":00";
  PutField(xm_.ftsc_date, 20, 20, ftsc);
  xm_.date_written = Swap16(PackDateTime(dt));
  xm_.date_arrived = Swap16(DosDateTimeNow());
  // The unique id is kept in the index record, not in the stored message.
  xm_.umsgid = 0;

  // The frame holds the XMSG, the control information with its zero byte if there is any, then the
  // text with its zero byte. With 10 bytes of control information and 20 of text, `clen` is 11 and
  // `needed` is 238 + 11 + 21 = 270.
  std::string data(reinterpret_cast<const char*>(&xm_), kXmsgSize);
  uint32_t clen = 0;
  if (!new_ctl_.empty()) {
    data += new_ctl_;
    data += '\0';
    clen = uint32_t(new_ctl_.size() + 1);
  }
  data += new_body_;
  data += '\0';
  const uint32_t needed = uint32_t(data.size());

  const bool self_locked = lock_depth_ == 0;
  if (self_locked && !LockBase())
    return err_ = seNotLocked;
  auto fail = [&](uint16_t e) {
    // Nothing of the base refers to what was written: drop the changes made
    // in memory and give back what was added at the ends of the files.
    ::ftruncate(sqi_, off_t(idx_.size() * sizeof(TSquishIndexRec)));
    if (const int64_t bytes = FileBytes(sqd_, host_lock_.Guarded());
        bytes >= 0 && uint64_t(bytes) > bh_.end_frame)
      ::ftruncate(sqd_, off_t(bh_.end_frame));
    ReadSquishBaseHeader();
    ReadSquishIndex();
    free_loaded_ = false;
    if (self_locked) {
      // `UnlockBase` would write header and index once more, so the file lock is dropped directly.
      lock_depth_ = 0;
      UnlockFile();
    }
    return err_ = e;
  };

  uint32_t ofs = 0, length = 0;
  const bool reuse = FindFreeFrame(needed, ofs, length);
  // The message itself first, then its index record: only when both are on
  // disk is the frame linked and counted, so a failed write never leaves an
  // index record pointing at nothing.
  if (uint16_t e = PWrite(sqd_, data.data(), data.size(), uint64_t(ofs) + kHdrSize); e != 0)
    return fail(e);
  // The header's `uid` is the next free id and is raised after use. As records are added at the
  // end, ids rise along the index, which `NumberOfUmsgid` and `GetLastReadNum` depend on.
  TSquishIndexRec rec{ofs, bh_.uid, SquishHash(FieldText(xm_.to, 35))};
  if (uint16_t e = PWrite(sqi_, &rec, sizeof rec, idx_.size() * sizeof rec); e != 0)
    return fail(e);

  TSquishFrameHeader h{};
  if (reuse) {
    // The table holds just offset and length, so the links are read from disk before the frame
    // leaves the free chain. Its table entry is then set to 0 so that the next search can't hand
    // out the same frame.
    TSquishFrameHeader old{};
    if (ReadFrameHeader(old, ofs))
      UnlinkFrame(old, ofs, true);
    for (auto& f : free_)
      if (f.ofs == ofs)
        f.ofs = 0;
    // A reused frame keeps its full size, so the spare room isn't lost: 270 bytes in a frame of
    // 400 give `frame_length` 400 and `msg_length` 270.
    h.frame_length = length;
  } else {
    h.frame_length = needed;
    // In an empty base with a 256-byte header, a message of 270 bytes moves the end to 256 + 28 +
    // 270 = 554.
    bh_.end_frame = ofs + kHdrSize + needed;
  }
  h.msg_length = needed;
  h.clen = clen;
  h.frame_type = sqFrameMsg;
  h.prev_frame = bh_.last_frame;
  TSquishFrameHeader last{};
  // The new frame goes behind the last one. With no last frame, or one that can't be read, it
  // starts the chain.
  if (bh_.last_frame != 0 && ReadFrameHeader(last, bh_.last_frame)) {
    last.next_frame = ofs;
    WriteFrameHeader(last, bh_.last_frame);
  } else {
    h.prev_frame = 0;
    bh_.begin_frame = ofs;
  }
  bh_.last_frame = ofs;
  if (!WriteFrameHeader(h, ofs))
    return fail(err_);
  idx_.push_back(rec);
  ++bh_.uid;
  bh_.num_msg = bh_.high_msg = uint32_t(idx_.size());
  // Purging can't remove the message just added: it deletes at index `skip_msg`, which is below
  // `max_msg` and so before the last record. The position is taken afterwards because the numbers
  // may have shifted.
  Purge();
  pos_ = int32_t(idx_.size());
  frame_ofs_ = ofs;
  umsgid_ = rec.umsgid;
  fh_ = h;
  ListAll();
  // Cleared just before the unlock, so the result tells whether that unlock wrote header and
  // index. Under a caller's lock the result is 0 here and those writes wait for the caller's
  // `UnlockBase`.
  err_ = 0;
  if (self_locked)
    UnlockBase();
  return err_;
}

// Deletes nothing by itself; the limits take effect when the next message is written. A `max_msg`
// of 0 turns purging off.
uint16_t TSquishBase::SetPurgeLimits(uint32_t max_msg, uint32_t skip_msg) {
  if (!LockBase())
    return seNotLocked;
  bh_.max_msg = max_msg;
  bh_.skip_msg = skip_msg;
  UnlockBase();
  return err_;
}

// Moves the message's frame to the end of the free chain and drops its index record. An id that
// isn't found changes nothing. The record goes even when the frame can't be read, so the message
// leaves the list in any case.
uint16_t TSquishBase::DeleteByUmsgid(uint32_t id) {
  const bool self_locked = lock_depth_ == 0;
  if (self_locked && !LockBase())
    return seNotLocked;
  auto it = std::find_if(idx_.begin(), idx_.end(),
                         [&](const TSquishIndexRec& r) { return r.umsgid == id; });
  if (it != idx_.end()) {
    const uint32_t ofs = it->ofs;
    TSquishFrameHeader h{};
    if (ReadFrameHeader(h, ofs)) {
      // Must run before the links in `h` are cleared, as it joins the neighbours through them.
      UnlinkFrame(h, ofs, false);
      h.frame_type = sqFrameFree;
      h.next_frame = 0;
      h.prev_frame = 0;
      TSquishFrameHeader tail{};
      if (bh_.last_free_frame != 0 && ReadFrameHeader(tail, bh_.last_free_frame)) {
        tail.next_frame = ofs;
        WriteFrameHeader(tail, bh_.last_free_frame);
        h.prev_frame = bh_.last_free_frame;
      } else {
        bh_.free_frame = ofs;
      }
      bh_.last_free_frame = ofs;
      WriteFrameHeader(h, ofs);
      // Keeps the loaded table in step, filling a used-up entry first. When the table is full the
      // frame is still in the chain on disk.
      if (free_loaded_) {
        auto slot = std::find_if(free_.begin(), free_.end(), [](auto& f) { return f.ofs == 0; });
        if (slot != free_.end())
          *slot = {ofs, h.frame_length};
        else if (free_.size() < kFreeTable)
          free_.push_back({ofs, h.frame_length});
      }
    }
    idx_.erase(it);
    bh_.num_msg = bh_.high_msg = uint32_t(idx_.size());
  }
  if (self_locked)
    UnlockBase();
  return err_;
}

// Deletes the oldest messages after the first `skip_msg`, which are kept. With `max_msg` 100,
// `skip_msg` 10 and 103 messages, the record at index 10 is deleted three times and 100 remain.
// `WriteNewMsg` calls it with the lock held, so the deletions take no lock of their own.
void TSquishBase::Purge() {
  while (bh_.max_msg > 0 && bh_.skip_msg < bh_.max_msg && idx_.size() > bh_.max_msg &&
         bh_.skip_msg < idx_.size())
    DeleteByUmsgid(idx_[bh_.skip_msg].umsgid);
}

// Saves the changes the setters made to the loaded message. Does nothing without a current message
// whose frame offset is known.
uint16_t TSquishBase::RewriteHeader() {
  if (pos_ < 1 || frame_ofs_ == 0)
    return 0;
  const bool self_locked = lock_depth_ == 0;
  if (self_locked && !LockBase())
    return seNotLocked;
  // Only the XMSG: the frame's links may have changed since it was read.
  uint16_t e = PWrite(sqd_, &xm_, sizeof xm_, uint64_t(frame_ofs_) + kHdrSize);
  // The record is looked up by frame offset because the lock may have reloaded the index and
  // shifted the positions. A message marked as read gets hash 0, which keeps the to-user search
  // from opening it; clearing the mark brings the hash back.
  for (auto& r : idx_)
    if (r.ofs == frame_ofs_)
      r.hash = (xm_.attr & sqRead) ? 0 : SquishHash(FieldText(xm_.to, 35));
  if (self_locked)
    UnlockBase();
  return e ? e : err_;
}

void TSquishBase::DeleteCurrentMsg(bool reposition) {
  if (pos_ < 1 || pos_ > int32_t(idx_.size()))
    return;
  const int32_t pos = pos_;
  const bool first = pos == 1, last = pos == int32_t(idx_.size());
  // The id is taken before the lock reloads the index, so the right message goes even if its
  // number changes meanwhile.
  DeleteByUmsgid(idx_[size_t(pos - 1)].umsgid);
  ListAll();
  if (!reposition || idx_.empty())
    return;
  // In the middle the same number now names the following message: after deleting 3 of 5, number 3
  // is the former 4. After deleting the last of 5 the position is 4.
  SeekMsgFrom(first ? GetLowestNumber() : last ? GetHighestNumber() : pos);
}

// ---- moving ----

void TSquishBase::SeekMsgFrom(int32_t n) {
  if (idx_.empty()) {
    seek_failed_ = true;
    return;
  }
  pos_ = ListCursor = 1;
  seek_failed_ = false;
  // Without a lock the files are read again to see what other nodes changed. Under a lock the copy
  // in memory is the newer one and must stay.
  if (lock_depth_ == 0 && sqd_ >= 0 && ReadSquishBaseHeader() == 0)
    ReadSquishIndex();
  if (idx_.empty()) {
    seek_failed_ = true;
    return;
  }
  const int32_t count = int32_t(idx_.size());
  if (n > count) {
    pos_ = ListCursor = count;
    seek_failed_ = true;
  } else if (n > 1) {
    pos_ = ListCursor = n;
  }
}

// At the last message the position stays where it is and just the failure is noted; `SeekPrevMsg`
// does the same at the first.
void TSquishBase::SeekNextMsg() {
  seek_failed_ = ListCursor >= GetMsgCount();
  if (!seek_failed_)
    pos_ = ListNumberAt(++ListCursor);
}

void TSquishBase::SeekPrevMsg() {
  seek_failed_ = ListCursor < 2;
  if (!seek_failed_)
    pos_ = ListNumberAt(--ListCursor);
}

bool TSquishBase::SeekSucceeded() { return !seek_failed_ && pos_ >= 1; }

// Rebuilds the list from the index in memory, not from disk, and loads the current message's
// header again.
void TSquishBase::RefreshMsgList() {
  const int32_t saved = pos_;
  ListAll();
  if (saved >= 1 && saved <= int32_t(idx_.size())) {
    pos_ = ListCursor = saved;
    ReadMsgHeader();
  }
}

int32_t TSquishBase::GetHighestNumber() { return int32_t(idx_.size()); }
int32_t TSquishBase::GetMsgCount() { return int32_t(idx_.size()); }
int32_t TSquishBase::GetMsgNumber() { return pos_; }
// Number and index position are the same here, as messages are numbered by their place in the
// index.
int32_t TSquishBase::GetMsgIndexPos() { return pos_; }
int32_t TSquishBase::GetMsgOrdinal() { return ListCursor; }
int32_t TSquishBase::GetMsgBookmark() { return pos_; }
void TSquishBase::GoToMsgBookmark(int32_t n) { SeekMsgFrom(n); }
void TSquishBase::SetMailKind(TMailKind) {}
int32_t TSquishBase::GetBoardNumber() { return 0; }

// ---- reading ----

void TSquishBase::ReadMsgHeader() {
  if (pos_ < 1 || pos_ > int32_t(idx_.size()))
    return;
  frame_ofs_ = idx_[size_t(pos_ - 1)].ofs;
  umsgid_ = idx_[size_t(pos_ - 1)].umsgid;
  fh_ = TSquishFrameHeader{};
  xm_ = TSquishXmsg{};
  reply_walk_ = 1;
  if (!ReadFrameHeader(fh_, frame_ofs_) || !PRead(sqd_, &xm_, sizeof xm_, frame_ofs_ + kHdrSize)) {
    fh_ = TSquishFrameHeader{};
    xm_ = TSquishXmsg{};
  }
  text_.clear();
  read_pos_ = 0;
  text_ended_ = true;
}

// Works on the frame found by `ReadMsgHeader`, which must have run for this message.
void TSquishBase::ReadMsgText() {
  LastLineWrapped = false;
  text_.clear();
  read_pos_ = 0;
  text_ended_ = false;
  if (fh_.id != kSquishFrameId || fh_.msg_length <= kXmsgSize)
    return;
  const uint32_t msg_length = fh_.msg_length, frame_length = fh_.frame_length;
  uint32_t n = std::min(
      {msg_length - kXmsgSize, kMaxFrameText, std::max(frame_length, msg_length) - kXmsgSize});
  std::string raw(n, '\0');
  struct stat st {};
  uint64_t at = uint64_t(frame_ofs_) + kHdrSize + kXmsgSize;
  // A length reaching past the end of the file is cut to what is there, so a damaged frame still
  // shows its readable part.
  if (::fstat(sqd_, &st) == 0 && at + n > uint64_t(st.st_size))
    raw.resize(uint64_t(st.st_size) > at ? size_t(uint64_t(st.st_size) - at) : 0);
  if (!raw.empty() && !PRead(sqd_, raw.data(), raw.size(), at))
    raw.clear();
  // The control information and the text are read as one stream: control
  // lines, a zero byte, then the text up to its zero byte.
  size_t clen = std::min<size_t>(fh_.clen, raw.size());
  std::string ctl = raw.substr(0, clen);
  if (size_t z = ctl.find('\0'); z != std::string::npos)
    ctl.resize(z);
  std::string body = raw.substr(clen);
  if (size_t z = body.find('\0'); z != std::string::npos)
    body.resize(z);
  text_ = ctl;
  if (!body.empty()) {
    if (!ctl.empty())
      text_ += '\0';
    text_ += body;
  }
}

// Returns 0 at the end, but also for the zero byte between control information and text, so
// callers need `TextEnded` to tell the two apart.
char TSquishBase::ReadTextChar() {
  if (read_pos_ >= text_.size()) {
    text_ended_ = true;
    return 0;
  }
  return text_[read_pos_++];
}

bool TSquishBase::TextEnded() { return text_ended_ || read_pos_ >= text_.size(); }

std::string TSquishBase::ReadTextLine(uint16_t width) {
  return ReadWrappedLine(text_, read_pos_, text_.size(), width, LastLineWrapped, {true, true});
}

bool TSquishBase::LineWasWrapped() { return LastLineWrapped; }
int32_t TSquishBase::GetTextPos() { return int32_t(read_pos_); }
// A position past the end needs no check here, since `ReadTextChar` and `TextEnded` compare it
// with the text's size.
void TSquishBase::SetTextPos(int32_t p) { read_pos_ = p < 0 ? 0 : size_t(p); }

// ---- header fields ----

void TSquishBase::SetDestAddr(const TFidoAddress& a) { xm_.dest = a; }
void TSquishBase::SetOrigAddr(const TFidoAddress& a) { xm_.orig = a; }
void TSquishBase::SetSender(std::string_view s) { PutField(xm_.from, 36, 35, s); }
void TSquishBase::SetRecipient(std::string_view s) { PutField(xm_.to, 36, 35, s); }
// A subject may fill all 72 bytes and then has no closing zero, so it must be read back with a
// bounded length.
void TSquishBase::SetSubject(std::string_view s) { PutField(xm_.subj, 72, 72, s); }
// A reply link names its message by the unique id, as other Squish programs
// read it: it stays on that message when earlier ones are deleted or purged.
uint32_t TSquishBase::UmsgidOfNumber(int32_t n) const {
  // A number outside the index gives 0, which stands for no link.
  return n >= 1 && size_t(n) <= idx_.size() ? idx_[size_t(n - 1)].umsgid : 0;
}

// 0 when the message is gone.
int32_t TSquishBase::NumberOfUmsgid(uint32_t id) const {
  if (id == 0)
    return 0;
  auto it = std::lower_bound(idx_.begin(), idx_.end(), id,
                             [](const TSquishIndexRec& r, uint32_t v) { return r.umsgid < v; });
  return it != idx_.end() && it->umsgid == id ? int32_t(it - idx_.begin() + 1) : 0;
}

void TSquishBase::SetReplyTo(int32_t n) { xm_.replyto = UmsgidOfNumber(n); }
void TSquishBase::SetFirstReply(int32_t n) { xm_.replies[0] = UmsgidOfNumber(n); }
void TSquishBase::SetDateText(std::string_view s) { date_ = std::string(s.substr(0, 8)); }
void TSquishBase::SetTimeText(std::string_view s) { time_ = std::string(s.substr(0, 5)); }
void TSquishBase::SetAttr(uint32_t bit, bool v) { xm_.attr = v ? xm_.attr | bit : xm_.attr & ~bit; }
void TSquishBase::SetLocalFlag(bool v) { SetAttr(sqLocal, v); }
void TSquishBase::SetReceivedFlag(bool v) { SetAttr(sqRead, v); }
void TSquishBase::SetPrivateFlag(bool v) { SetAttr(sqPrivate, v); }
void TSquishBase::SetCrashFlag(bool v) { SetAttr(sqCrash, v); }
void TSquishBase::SetKillSentFlag(bool v) { SetAttr(sqKillSent, v); }
void TSquishBase::SetSentFlag(bool v) { SetAttr(sqSent, v); }
void TSquishBase::SetFileAttachFlag(bool v) { SetAttr(sqFile, v); }
void TSquishBase::SetReceiptReqFlag(bool v) { SetAttr(sqReceiptReq, v); }
void TSquishBase::SetAuditReqFlag(bool v) { SetAttr(sqAuditReq, v); }
void TSquishBase::SetIsReceiptFlag(bool v) { SetAttr(sqIsReceipt, v); }
void TSquishBase::SetFileReqFlag(bool v) { SetAttr(sqFileReq, v); }
// Stored the other way round: setting the echo flag clears `sqScanned`.
void TSquishBase::SetEchoFlag(bool v) { SetAttr(sqScanned, !v); }

std::string TSquishBase::GetSender() { return FieldText(xm_.from, 35); }
std::string TSquishBase::GetRecipient() { return FieldText(xm_.to, 35); }
std::string TSquishBase::GetSubject() { return FieldText(xm_.subj, 72); }

std::string TSquishBase::GetDateText() {
  uint32_t packed = Swap16(xm_.date_written);
  // If the packed stamp has no year, the date comes from the text field instead, or is empty when
  // that can't be parsed either. The view covers all 20 bytes because the field may lack a closing
  // zero.
  if (UnpackDateTime(packed).Year != 0)
    return PackedDateStr(packed);
  std::string d, t;
  return TFidoBase::ParseFidoDate(std::string_view(xm_.ftsc_date, 20), d, t) ? d : "";
}

std::string TSquishBase::GetTimeText() {
  uint32_t packed = Swap16(xm_.date_written);
  if (UnpackDateTime(packed).Year != 0)
    return PackedTimeStr(packed).substr(0, 5);
  std::string d, t;
  return TFidoBase::ParseFidoDate(std::string_view(xm_.ftsc_date, 20), d, t) ? t : "";
}

int32_t TSquishBase::GetReplyTo() { return NumberOfUmsgid(xm_.replyto); }
// Starts the walk over the reply links again, so it is called before `GetNextReply`, which
// continues with entries 1 to 8 and then returns 0.
int32_t TSquishBase::GetFirstReply() {
  reply_walk_ = 1;
  return NumberOfUmsgid(xm_.replies[0]);
}
int32_t TSquishBase::GetNextReply() {
  return reply_walk_ < 9 ? NumberOfUmsgid(xm_.replies[reply_walk_++]) : 0;
}
void TSquishBase::GetOrigAddr(TFidoAddress& a) { a = xm_.orig; }
void TSquishBase::GetDestAddr(TFidoAddress& a) { a = xm_.dest; }
bool TSquishBase::GetLocalFlag() { return xm_.attr & sqLocal; }
bool TSquishBase::GetCrashFlag() { return xm_.attr & sqCrash; }
bool TSquishBase::GetKillSentFlag() { return xm_.attr & sqKillSent; }
bool TSquishBase::GetSentFlag() { return xm_.attr & sqSent; }
bool TSquishBase::GetFileAttachFlag() { return xm_.attr & sqFile; }
bool TSquishBase::GetReceiptReqFlag() { return xm_.attr & sqReceiptReq; }
bool TSquishBase::GetAuditReqFlag() { return xm_.attr & sqAuditReq; }
bool TSquishBase::GetIsReceiptFlag() { return xm_.attr & sqIsReceipt; }
bool TSquishBase::GetFileReqFlag() { return xm_.attr & sqFileReq; }
bool TSquishBase::GetReceivedFlag() { return xm_.attr & sqRead; }
bool TSquishBase::GetPrivateFlag() { return xm_.attr & sqPrivate; }
// A deleted message leaves the index at once, so none can be the current one.
bool TSquishBase::GetDeletedFlag() { return false; }
bool TSquishBase::GetEchoFlag() { return !(xm_.attr & sqScanned); }

// ---- to-user search ----

void TSquishBase::FirstMsgToUser(std::string_view name, std::string_view alias) {
  pos_ = 0;
  if (sqd_ >= 0 && lock_depth_ == 0 && ReadSquishBaseHeader() == 0)
    ReadSquishIndex();
  to_name_ = UpCaseStr(name.substr(0, 35));
  to_alias_ = UpCaseStr(alias.substr(0, 35));
  to_hash1_ = SquishHash(name.substr(0, 35));
  to_hash2_ = alias.empty() ? to_hash1_ : SquishHash(alias.substr(0, 35));
  NextMsgToUser();
}

// Goes on from the message after `pos_`. The hash spares reading most other messages' frames, but
// different names can share one, so the recipient is then compared in full and messages already
// received are skipped. With nothing left, `pos_` ends one past the last message, which
// `MsgToUserFound` reports as false.
void TSquishBase::NextMsgToUser() {
  const int32_t count = int32_t(idx_.size());
  for (++pos_; pos_ <= count; ++pos_) {
    uint32_t h = idx_[size_t(pos_ - 1)].hash;
    if (h != to_hash1_ && h != to_hash2_)
      continue;
    ReadMsgHeader();
    std::string to = UpCaseStr(GetRecipient());
    if (GetReceivedFlag() || (to != to_name_ && (to_alias_.empty() || to != to_alias_)))
      continue;
    ListCursor = pos_;
    return;
  }
}

bool TSquishBase::MsgToUserFound() { return pos_ >= 1 && pos_ <= int32_t(idx_.size()); }

// ---- last-read ----
// ".SQL" keeps the unique id of each user's last-read message, so the mark
// stays on the same message when earlier ones are deleted or purged; callers
// see it as the message's current number.

int32_t TSquishBase::GetLastReadNum(int32_t key) {
  if (key < 0)
    return 0;
  std::string name = File(".SQL");
  if (FileSizeOf(name) < 4 * (int64_t(key) + 1))
    return 0;
  uint32_t id = 0;
  if (ReadBlockAtPos(name, &id, 4, 4 * int64_t(key)) != 0 || id == 0)
    return 0;
  // The last message not after the one read last (it may have been deleted).
  int32_t pos = 0;
  // With ids 4, 7 and 9 and a stored 8, the result is message 2. If all remaining messages are
  // newer, it is 0.
  for (size_t i = 0; i < idx_.size() && idx_[i].umsgid <= id; ++i)
    pos = int32_t(i + 1);
  return pos;
}

// A number past the end marks the last message; 0, a negative number or an empty base stores 0,
// which reads back as nothing read. The file is extended first so that a new user's slot exists.
void TSquishBase::SetLastReadNum(int32_t key, int32_t n) {
  if (key < 0)
    return;
  uint32_t id = 0;
  if (n >= 1 && size_t(n) <= idx_.size())
    id = idx_[size_t(n - 1)].umsgid;
  else if (n > 0 && !idx_.empty())
    id = idx_.back().umsgid;
  std::string name = File(".SQL");
  if (ExtendFileTo(name, 4 * (int64_t(key) + 1)) == 0)
    WriteBlockAtPos(name, &id, 4, 4 * int64_t(key));
}

} // namespace vel
