// Unit MbMsgFid.
#include "messages/fido_base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/base_file.h"
#include "messages/dos_time.h"
#include "messages/fido_addresses.h"
#include "messages/text_lines.h"

namespace vel {

namespace {
constexpr int oFrom = 0, oTo = 36, oSubj = 72, oDate = 144, oDestNode = 166, oOrigNode = 168,
              oCost = 170, oOrigNet = 172, oDestNet = 174, oWritten = 176, oArrived = 180,
              oReplyTo = 184, oAttr = 186, oNextReply = 188;
constexpr uint16_t aPrivate = 0x1, aCrash = 0x2, aReceived = 0x4, aSent = 0x8, aFile = 0x10,
                   aKillSent = 0x80, aLocal = 0x100, aHold = 0x200, aFileReq = 0x800,
                   aReceiptReq = 0x1000, aIsReceipt = 0x2000, aAuditReq = 0x4000;

// The number a "*.MSG" name stands for: its decimal part before the first
// ".", or -1 when the name is not a message file.
int32_t MsgFileNumber(const std::string& name) {
  std::string lower = LoCaseStr(name);
  if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".msg") != 0)
    return -1;
  size_t dot = lower.find('.');
  if (dot == 0 || dot != lower.size() - 4 || dot > 9)
    return -1;
  int32_t n = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (lower[i] < '0' || lower[i] > '9')
      return -1;
    n = n * 10 + (lower[i] - '0');
  }
  return n;
}

template <class F> void ForEachEntry(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return;
  while (dirent* e = ::readdir(d))
    f(std::string(e->d_name));
  ::closedir(d);
}

// The temporary files a save writes are named by MakeUniqueName: "0000"
// and four upper-case hexadecimal digits, no extension, so never a
// message's name.
bool OwnTemporaryName(const std::string& name) {
  if (name.size() != 8 || name.compare(0, 4, "0000") != 0)
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// True when `path` still names the file open as `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat mine {
  }, named{};
  return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 &&
         mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

// Longer than any save takes: where locks stay on each host, a temporary
// that long untouched is a stray whoever made it.
constexpr time_t kStraySeconds = 600;

// A save holds its temporary file locked while it lives; one nobody holds
// was left by a node killed during a save and goes.  Where the directory
// keeps locks on each host, a lock got here says nothing of another host's
// save: there only age makes a temporary a stray.  The name is removed only
// while it still names the file locked here.
void RemoveStrayTemporaries(const std::string& dir) {
  int shares = -1; // asked of the mount table when a temporary is found
  ForEachEntry(dir, [&](const std::string& name) {
    if (!OwnTemporaryName(name))
      return;
    const std::string path = dir + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (shares < 0)
        shares = DirSharesLocks(dir) ? 1 : 0;
      if ((shares == 1 || std::time(nullptr) - st.st_mtime > kStraySeconds) && StillNamed(fd, path))
        ::unlink(path.c_str());
    }
    ::close(fd);
  });
}

int TwoDigitYear(std::string_view t, size_t at) {
  int y = StrToIntDef0(t.substr(at, 2));
  return y < 80 ? 2000 + y : 1900 + y;
}

// Writes all of `n` bytes at `at`; a failure leaves its message-base error.
bool WriteAll(int fd, const char* p, size_t n, off_t at, uint16_t& err) {
  if (WriteAllAt(fd, p, n, at))
    return true;
  err = errno ? DosErrorFromErrno(errno) : meWriteFault;
  return false;
}
} // namespace

TFidoBase::TFidoBase() { ListCursor = 1; }

TFidoBase::~TFidoBase() { CloseMsg(); }

void TFidoBase::CloseMsg() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  open_ = writing_ = false;
}

void TFidoBase::SetBasePath(std::string_view path) {
  dir_ = AddBackSlash(NativePath(path.substr(0, 110)));
}

uint16_t TFidoBase::OpenBase() {
  if (!DirExists(dir_))
    return feNoBaseDir;
  RemoveStrayTemporaries(dir_);
  return 0;
}
uint16_t TFidoBase::CloseBase() { return 0; }
uint16_t TFidoBase::CreateBase(uint16_t, uint16_t) { return MakeDirPath(dir_) ? 0 : feNoDirMade; }
bool TFidoBase::BaseExists() { return DirExists(dir_); }
void TFidoBase::SetFidoDefaultZone(uint16_t zone) { default_zone_ = zone; }
void TFidoBase::SetMailKind(TMailKind kind) { kind_ = kind; }
int32_t TFidoBase::GetBoardNumber() { return 0; }

void TFidoBase::RefreshMsgList() {
  NumberList.Clear();
  names_.clear();
  ForEachEntry(dir_, [&](const std::string& name) {
    int32_t n = MsgFileNumber(name);
    // A name that is no number ("tmp.msg") names no message; listed as 0 it
    // would hide every other message from a walk.
    if (n <= 0)
      return;
    struct stat st {};
    if (::stat((dir_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return;
    auto [it, fresh] = names_.emplace(n, name);
    if (fresh)
      NumberList.InsertNumber(n);
    else if (name < it->second)
      it->second = name; // the same number twice: the lowest name wins, every time
  });
  if (ListCursor > NumberList.Count)
    ListCursor = NumberList.Count > 0 ? NumberList.Count : 1;
}

std::string TFidoBase::FileOf(int32_t n) const {
  auto it = names_.find(n);
  return dir_ + (it != names_.end() ? it->second : std::to_string(n) + ".msg");
}

// A number is taken when a file of that number exists in any case of ".msg"
// (or with leading zeros), whoever made it.
bool TFidoBase::NumberTaken(int32_t n) const {
  bool taken = false;
  ForEachEntry(dir_, [&](const std::string& name) { taken |= MsgFileNumber(name) == n; });
  return taken;
}

// ---- header fields of the loaded image ----

uint16_t TFidoBase::Word(int off) const {
  if (!open_ || img_.size() < size_t(off + 2))
    return 0;
  uint16_t v;
  std::memcpy(&v, img_.data() + off, 2);
  return v;
}

void TFidoBase::PutWord(int off, uint16_t v) {
  if (!open_)
    return;
  std::memcpy(img_.data() + off, &v, 2);
  // A read message takes a change at once.
  if (!writing_ && fd_ >= 0)
    WriteAll(fd_, img_.data() + off, 2, off, err_);
}

void TFidoBase::PutString(int off, int max, std::string_view s) {
  if (!open_)
    return;
  std::string v(s.substr(0, size_t(max - 1)));
  std::memset(img_.data() + off, 0, size_t(max));
  std::memcpy(img_.data() + off, v.data(), v.size());
  if (!writing_ && fd_ >= 0)
    WriteAll(fd_, img_.data() + off, size_t(max), off, err_);
}

std::string TFidoBase::String(int off, int max) const {
  if (!open_)
    return "";
  // Up to the zero byte: other writers leave stray bytes after it.
  const char* p = img_.data() + off;
  size_t n = 0;
  while (n < size_t(max) && p[n] != 0)
    ++n;
  return std::string(p, n);
}

void TFidoBase::SetAttr(uint16_t bit, bool v) {
  uint16_t a = Word(oAttr);
  PutWord(oAttr, v ? a | bit : a & ~bit);
}
bool TFidoBase::Attr(uint16_t bit) const { return (Word(oAttr) & bit) != 0; }

void TFidoBase::SetSender(std::string_view s) { PutString(oFrom, 36, s); }
void TFidoBase::SetRecipient(std::string_view s) { PutString(oTo, 36, s); }
void TFidoBase::SetSubject(std::string_view s) { PutString(oSubj, 72, s); }
void TFidoBase::SetMsgCost(uint16_t c) { PutWord(oCost, c); }
void TFidoBase::SetReplyTo(int32_t n) { PutWord(oReplyTo, uint16_t(n)); }
void TFidoBase::SetFirstReply(int32_t n) { PutWord(oNextReply, uint16_t(n)); }
void TFidoBase::SetLocalFlag(bool v) { SetAttr(aLocal, v); }
void TFidoBase::SetReceivedFlag(bool v) { SetAttr(aReceived, v); }
void TFidoBase::SetPrivateFlag(bool v) { SetAttr(aPrivate, v); }
void TFidoBase::SetCrashFlag(bool v) { SetAttr(aCrash, v); }
void TFidoBase::SetKillSentFlag(bool v) { SetAttr(aKillSent, v); }
void TFidoBase::SetSentFlag(bool v) { SetAttr(aSent, v); }
void TFidoBase::SetFileAttachFlag(bool v) { SetAttr(aFile, v); }
void TFidoBase::SetReceiptReqFlag(bool v) { SetAttr(aReceiptReq, v); }
void TFidoBase::SetAuditReqFlag(bool v) { SetAttr(aAuditReq, v); }
void TFidoBase::SetIsReceiptFlag(bool v) { SetAttr(aIsReceipt, v); }
void TFidoBase::SetFileReqFlag(bool v) { SetAttr(aFileReq, v); }
void TFidoBase::SetHoldFlag(bool v) { SetAttr(aHold, v); }

std::string TFidoBase::GetSender() { return String(oFrom, 35); }
std::string TFidoBase::GetRecipient() { return String(oTo, 35); }
std::string TFidoBase::GetSubject() { return String(oSubj, 71); }
uint16_t TFidoBase::GetMsgCost() { return Word(oCost); }
int32_t TFidoBase::GetReplyTo() { return Word(oReplyTo); }
int32_t TFidoBase::GetFirstReply() { return Word(oNextReply); }
std::string TFidoBase::GetDateText() { return date_; }
std::string TFidoBase::GetTimeText() { return time_; }
int32_t TFidoBase::GetMsgNumber() { return cur_; }
void TFidoBase::GetOrigAddr(TFidoAddress& a) { a = orig_; }
void TFidoBase::GetDestAddr(TFidoAddress& a) { a = dest_; }
bool TFidoBase::GetLocalFlag() { return Attr(aLocal); }
bool TFidoBase::GetCrashFlag() { return Attr(aCrash); }
bool TFidoBase::GetKillSentFlag() { return Attr(aKillSent); }
bool TFidoBase::GetSentFlag() { return Attr(aSent); }
bool TFidoBase::GetFileAttachFlag() { return Attr(aFile); }
bool TFidoBase::GetReceiptReqFlag() { return Attr(aReceiptReq); }
bool TFidoBase::GetAuditReqFlag() { return Attr(aAuditReq); }
bool TFidoBase::GetIsReceiptFlag() { return Attr(aIsReceipt); }
bool TFidoBase::GetFileReqFlag() { return Attr(aFileReq); }
bool TFidoBase::GetReceivedFlag() { return Attr(aReceived); }
bool TFidoBase::GetPrivateFlag() { return Attr(aPrivate); }
bool TFidoBase::GetHoldFlag() { return Attr(aHold); }
bool TFidoBase::GetEchoFlag() { return true; }
bool TFidoBase::GetDeletedFlag() {
  struct stat st {};
  return cur_ > 0 && ::stat(FileOf(cur_).c_str(), &st) != 0;
}
int32_t TFidoBase::GetMsgBookmark() { return cur_; }
void TFidoBase::GoToMsgBookmark(int32_t n) { cur_ = n; }
uint16_t TFidoBase::RewriteHeader() { return 0; }
int32_t TFidoBase::GetMsgOrdinal() { return ListCursor; }
int32_t TFidoBase::GetTextPos() { return int32_t(pos_); }
void TFidoBase::SetTextPos(int32_t p) { pos_ = p < 0 ? 0 : size_t(p); }

// ---- dates ----

bool TFidoBase::ParseFidoDate(std::string_view field, std::string& date, std::string& time) {
  std::string f(field.substr(0, 20));
  if (size_t z = f.find('\0'); z != std::string::npos)
    f.resize(z);
  f.resize(20, ' ');
  auto at = [&](size_t from, size_t to) { return f.substr(from - 1, to - from + 1); };
  auto two = [](std::string s) {
    s = TrimSpaces(s);
    return s.size() == 1 ? "0" + s : s;
  };
  auto month = [](std::string s) {
    static const char* names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    s = UpCaseStr(s);
    for (int i = 0; i < 12; ++i)
      if (s == names[i])
        return i + 1;
    return 0;
  };
  std::string d, t;
  if (f[2] == ' ' || (f[2] != ' ' && f[3] == ' ' && f[2] != '-')) {
    bool weekday = f[2] != ' ';
    // "DD Mon YY  HH:MM:SS" or, with a weekday first, "Www DD Mon YY HH:MM".
    size_t k = weekday ? 4 : 0;
    if (weekday)
      t = at(15, 19);
    else
      t = f[10] == ' ' ? at(12, 16) : at(11, 15);
    int m = month(at(4 + k, 6 + k));
    std::string mm = m < 10 ? "0" + std::to_string(m) : std::to_string(m);
    d = mm + "-" + two(at(1 + k, 2 + k)) + "-" + two(at(8 + k, 9 + k));
    if (m == 0)
      return false;
  } else if (f[2] == '-' && f[3] != ' ') {
    // "DD-MM-YYYY HH:MM" written by some DOS editors.
    t = at(12, 16);
    d = at(4, 6) + at(1, 3) + at(9, 10);
  } else {
    return false;
  }
  for (char& c : t)
    if (c == ' ')
      c = '0';
  for (char& c : d)
    if (c == ' ')
      c = '0';
  if (d.size() != 8 || t.size() != 5)
    return false;
  date = d;
  time = t;
  return true;
}

void TFidoBase::SetDateText(std::string_view s) {
  date_ = std::string(s.substr(0, 8));
  if (!open_)
    return;
  std::string d = PadLeftCh(date_, '0', 8);
  std::string text = d.substr(3, 2) + " " + MonthAbbrev(StrToIntDef0(d.substr(0, 2))) + " " +
                     d.substr(6, 2) + "  ";
  text.resize(11, ' ');
  std::memcpy(img_.data() + oDate, text.data(), 11);
}

void TFidoBase::SetTimeText(std::string_view s) {
  time_ = std::string(s.substr(0, 5));
  if (!open_)
    return;
  std::string t = (time_ + ":00").substr(0, 8);
  std::memset(img_.data() + oDate + 11, 0, 9);
  std::memcpy(img_.data() + oDate + 11, t.data(), t.size());
}

// ---- reading ----

void TFidoBase::ParseKludgeLine(std::string line) {
  if (!line.empty() && line[0] == '\n')
    line.erase(0, 1);
  if (!line.empty() && line[0] == '\x01')
    line.erase(0, 1);
  std::string head = UpCaseStr(line.substr(0, 4));
  auto zone_of = [](const std::string& w) {
    uint16_t z = 0;
    size_t c = w.find(':');
    return c != std::string::npos && Str2Word(w.substr(0, c), z) ? z : uint16_t(0);
  };
  if (head == "INTL") {
    std::string trimmed = TrimSpaces(line);
    if (uint16_t z = zone_of(ExtractWord(2, trimmed, csBlank)))
      dest_.Zone = z;
    if (uint16_t z = zone_of(ExtractWord(3, trimmed, csBlank)))
      orig_.Zone = z;
  } else if (head == "TOPT" || head == "FMPT") {
    uint16_t p = 0;
    if (Str2Word(ExtractWord(2, TrimSpaces(line), csBlank), p))
      (head == "TOPT" ? dest_ : orig_).Point = p;
  }
}

void TFidoBase::ReadMsgHeader() {
  CloseMsg();
  LastLineWrapped = false;
  orig_ = dest_ = TFidoAddress{};
  date_.clear();
  time_.clear();
  img_.clear();
  pos_ = text_end_ = kFidoHeaderSize;
  int32_t n = ListNumberAt(ListCursor);
  std::string name = FileOf(n);
  struct stat st {};
  if (n <= 0 || ::stat(name.c_str(), &st) != 0) {
    err_ = feMsgMissing;
    return;
  }
  fd_ = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    err_ = feMsgNotOpened;
    return;
  }
  err_ = 0;
  text_ended_ = false;
  img_.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < img_.size()) {
    ssize_t r = ::pread(fd_, img_.data() + got, img_.size() - got, off_t(got));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    got += size_t(r);
  }
  img_.resize(got);
  // A file shorter than a header is read as one with an empty header.
  if (img_.size() < size_t(kFidoHeaderSize))
    img_.resize(kFidoHeaderSize, '\0');
  open_ = true;
  orig_.Zone = dest_.Zone = default_zone_;
  orig_.Net = Word(oOrigNet);
  orig_.Node = Word(oOrigNode);
  dest_.Net = Word(oDestNet);
  dest_.Node = Word(oDestNode);
  if (!ParseFidoDate(std::string_view(img_).substr(oDate, 20), date_, time_)) {
    date_ = "09-06-89";
    time_ = "19:76";
  }
  size_t z = img_.find('\0', kFidoHeaderSize);
  text_end_ = z == std::string::npos ? img_.size() : z;
  size_t p = kFidoHeaderSize;
  bool wrapped = false;
  while (p < text_end_)
    ParseKludgeLine(ReadWrappedLine(img_, p, text_end_, 128, wrapped));
  ReadMsgText();
}

void TFidoBase::ReadMsgText() {
  pos_ = kFidoHeaderSize;
  text_ended_ = false;
  LastLineWrapped = false;
}

char TFidoBase::ReadTextChar() {
  if (!open_ || pos_ >= text_end_) {
    text_ended_ = true;
    return 0;
  }
  return img_[pos_++];
}

bool TFidoBase::TextEnded() { return !open_ || text_ended_ || pos_ >= text_end_; }

std::string TFidoBase::ReadTextLine(uint16_t width) {
  if (!open_ || pos_ >= text_end_) {
    text_ended_ = true;
    return "";
  }
  return ReadWrappedLine(img_, pos_, text_end_, std::min<uint16_t>(width, 254), LastLineWrapped,
                         {true, false});
}

bool TFidoBase::LineWasWrapped() { return LastLineWrapped; }

// ---- moving ----

void TFidoBase::SeekMsgFrom(int32_t n) {
  seek_failed_ = false;
  for (int32_t i = 1; i <= NumberList.Count; ++i)
    if (ListNumberAt(i) >= n) {
      ListCursor = i;
      cur_ = ListNumberAt(i);
      return;
    }
  seek_failed_ = true;
}

void TFidoBase::SeekNextMsg() {
  seek_failed_ = ListCursor >= GetMsgCount();
  if (!seek_failed_)
    cur_ = ListNumberAt(++ListCursor);
}

void TFidoBase::SeekPrevMsg() {
  seek_failed_ = ListCursor < 2;
  if (!seek_failed_)
    cur_ = ListNumberAt(--ListCursor);
}

bool TFidoBase::SeekSucceeded() { return NumberList.Count > 0 && cur_ >= 1 && !seek_failed_; }

void TFidoBase::FirstMsgToUser(std::string_view name, std::string_view alias) {
  to_name_ = UpCaseStr(name.substr(0, 35));
  to_alias_ = UpCaseStr(alias.substr(0, 35));
  cur_ = 0;
  NextMsgToUser();
}

void TFidoBase::NextMsgToUser() {
  SeekMsgFrom(cur_ + 1);
  if (seek_failed_)
    return;
  while (cur_ != 0) {
    ReadMsgHeader();
    std::string to = UpCaseStr(GetRecipient());
    if ((to == to_name_ || (!to_alias_.empty() && to == to_alias_)) && !GetReceivedFlag())
      return;
    SeekNextMsg();
    if (seek_failed_)
      return;
  }
}

bool TFidoBase::MsgToUserFound() { return SeekSucceeded(); }

// ---- building and storing ----

void TFidoBase::BeginNewMsg() {
  MsgClearFlags(*this);
  CloseMsg();
  err_ = 0;
  orig_ = dest_ = TFidoAddress{};
  img_.assign(kFidoHeaderSize, '\0');
  pos_ = kFidoHeaderSize;
  open_ = writing_ = true;
  date_.clear();
  time_.clear();
}

void TFidoBase::AppendChar(char c) {
  if (!open_ || !writing_)
    return;
  if (pos_ < img_.size())
    img_[pos_] = c;
  else
    img_.push_back(c);
  ++pos_;
}

void TFidoBase::AppendText(std::string_view s) {
  for (char c : s)
    AppendChar(c);
}

void TFidoBase::AppendLine(std::string_view s) {
  AppendText(s);
  AppendChar('\r');
}

void TFidoBase::EndLineIfNeeded() {
  if (pos_ > size_t(kFidoHeaderSize) && img_[pos_ - 1] != '\r')
    AppendChar('\r');
}

void TFidoBase::SetDestAddr(const TFidoAddress& a) {
  dest_ = a;
  PutWord(oDestNet, a.Net);
  PutWord(oDestNode, a.Node);
  if (kind_ != mkNetmail || !writing_)
    return;
  if (a.Point != 0) {
    EndLineIfNeeded();
    AppendLine("\x01TOPT " + std::to_string(a.Point));
  }
  if (orig_.Zone != 0) {
    EndLineIfNeeded();
    AppendLine("\x01INTL " + AddressText3D(dest_) + " " + AddressText3D(orig_));
  }
}

void TFidoBase::SetOrigAddr(const TFidoAddress& a) {
  orig_ = a;
  PutWord(oOrigNet, a.Net);
  PutWord(oOrigNode, a.Node);
  if (kind_ != mkNetmail || !writing_)
    return;
  if (a.Point != 0) {
    EndLineIfNeeded();
    AppendLine("\x01"
               "FMPT " +
               std::to_string(a.Point));
  }
  if (dest_.Zone != 0) {
    EndLineIfNeeded();
    AppendLine("\x01INTL " + AddressText3D(dest_) + " " + AddressText3D(orig_));
  }
}

void TFidoBase::FinishText() {
  if (FlagDir || FlagImm || FlagLok) {
    std::string flags = "\x01"
                        "FLAGS";
    if (FlagDir)
      flags += " DIR";
    if (FlagImm)
      flags += " IMM";
    if (FlagLok)
      flags += " LOK";
    AppendLine("");
    AppendLine(flags);
  }
  img_.resize(pos_);
  img_.push_back('\0');
  uint32_t arrived = DosDateTimeNow();
  std::memcpy(img_.data() + oArrived, &arrived, 4);
  std::string d = PadLeftCh(date_, '0', 8), t = PadLeftCh(time_, '0', 5);
  TDateTimeRec dt{};
  dt.Year = uint16_t(TwoDigitYear(d, 6));
  dt.Month = uint16_t(StrToIntDef0(d.substr(0, 2)));
  dt.Day = uint16_t(StrToIntDef0(d.substr(3, 2)));
  dt.Hour = uint16_t(StrToIntDef0(t.substr(0, 2)));
  dt.Min = uint16_t(StrToIntDef0(t.substr(3, 2)));
  uint32_t written = PackDateTime(dt);
  std::memcpy(img_.data() + oWritten, &written, 4);
}

// Writes the image into a fresh temporary file of the directory and puts it
// in place: under a new name only when no file has it (a link never
// replaces one another writer made meanwhile), or over the current message.
uint16_t TFidoBase::StoreImage(const std::string& final_name, bool replace) {
  RemoveStrayTemporaries(dir_);
  // Another line may pick the same free name at the same moment: a name
  // taken between the look and the open is followed by another.  The file
  // is held locked until it is in place, so no sweep takes it; one swept
  // between its open and its lock is followed by another too.
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = MakeUniqueName(dir_);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      break;
    if (fd >= 0 && (::flock(fd, LOCK_EX) != 0 || !StillNamed(fd, tmp))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0)
    return feTempNotMade;
  uint16_t e = 0;
  bool ok = WriteAll(fd, img_.data(), img_.size(), 0, e);
  if (ok && ::fsync(fd) != 0 && errno != EINVAL)
    ok = false, e = DosErrorFromErrno(errno);
  bool renamed = false;
  if (ok) {
    if (replace) {
      renamed = ::rename(tmp.c_str(), final_name.c_str()) == 0;
      if (!renamed)
        e = DosErrorFromErrno(errno);
    } else if (::link(tmp.c_str(), final_name.c_str()) != 0) {
      e = errno == EEXIST ? feFileExists : DosErrorFromErrno(errno);
    }
  }
  // Renamed, the temporary's name is free, and may be another save's by
  // now; so it may be if a sweep took it meanwhile.
  if (!renamed && StillNamed(fd, tmp))
    ::unlink(tmp.c_str());
  ::close(fd);
  return e;
}

uint16_t TFidoBase::WriteNewMsg() {
  if (!open_ || !writing_)
    return err_ ? err_ : feMsgNotOpened;
  FinishText();
  // 1.msg is where tossers keep their high-water mark and never scan a
  // message from: a new message starts at 2 at the least.
  int32_t n = std::max(GetHighestNumber() + 1, 2);
  uint16_t e = 0;
  for (int tries = 0; tries < 1000; ++tries, ++n) {
    if (NumberTaken(n))
      continue;
    e = StoreImage(dir_ + std::to_string(n) + ".msg", false);
    if (e != feFileExists)
      break;
  }
  writing_ = open_ = false;
  img_.clear();
  if (e != 0)
    return err_ = e;
  names_[n] = std::to_string(n) + ".msg";
  NumberList.InsertNumber(n);
  cur_ = n;
  ListCursor = ListIndexOf(n);
  return 0;
}

uint16_t TFidoBase::RewriteCurrentMsg() {
  if (!open_ || !writing_)
    return err_ ? err_ : feMsgNotOpened;
  FinishText();
  int32_t n = ListNumberAt(ListCursor);
  uint16_t e = n > 0 ? StoreImage(FileOf(n), true) : feMsgMissing;
  writing_ = open_ = false;
  img_.clear();
  seek_failed_ = false;
  return err_ = e;
}

void TFidoBase::DeleteCurrentMsg(bool reposition) {
  CloseMsg();
  int32_t n = cur_;
  int32_t idx = ListIndexOf(n);
  if (idx == 0)
    return;
  ::unlink(FileOf(n).c_str());
  bool first = idx == 1, last = idx == NumberList.Count;
  NumberList.DeleteAt(idx - 1);
  names_.erase(n);
  if (!reposition || NumberList.Count == 0)
    return;
  if (first)
    SeekMsgFrom(GetLowestNumber());
  else if (last)
    SeekMsgFrom(GetHighestNumber());
  else
    SeekMsgFrom(n + 1);
}

// ---- last-read ----

int32_t TFidoBase::GetLastReadNum(int32_t key) {
  if (key < 0)
    return 0;
  uint16_t v = 0;
  std::string name = dir_ + "LastRead";
  if (FileSizeOf(name) < int64_t(key) * 2 + 2)
    return 0;
  return ReadBlockAtPos(name, &v, 2, int64_t(key) * 2) == 0 ? v : 0;
}

void TFidoBase::SetLastReadNum(int32_t key, int32_t n) {
  if (key < 0)
    return;
  std::string name = dir_ + "LastRead";
  if (ExtendFileTo(name, int64_t(key) * 2 + 2) != 0)
    return;
  uint16_t v = uint16_t(n);
  WriteBlockAtPos(name, &v, 2, int64_t(key) * 2);
}

} // namespace vel
