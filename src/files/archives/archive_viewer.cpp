// BSC: the archive viewer object and the helpers its readers share.
#include "files/archives/archive_viewer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

// Supplies the state, file reading and header walking that the format viewers build on, with
// helpers for searching buffers and formatting fields. In a viewer such as ARC, each entry call
// reads the header at HeaderOffset through ReadBlock, fills the entry fields and lets MoveTo set
// the next position, until EndReached becomes true. ScanArchive makes the same walk with Scanning
// set and then restores the start. ViewerFileMode is shared by all viewers, so ReadBlock changes
// it just for the open and puts it back.
uint8_t ViewerFileMode = fmViewerReadWrite;

// Until the view command sets its own procedure, this default empties the line, so EmitEntry can
// be called at any time and adds a blank line to the list.
TProcVar<TArchiveLineProc> ArchiveLineHook([](const std::string&, const std::string&, uint32_t,
                                              std::string& line, uint32_t) { line.clear(); });
std::vector<std::string>* ArchiveLineList = nullptr;

namespace {

const char kColumnHeader[] =
    "Orig   Methode    Comp   Time     Date        CRC      Name             Sec";

// The column header with each run of letters drawn as a rule of the box
// character of code page 866.
std::string Underline(const std::string& header) {
  std::string line = header;
  for (char& c : line)
    if (c != ' ')
      c = static_cast<char>(0xCD);
  return line;
}

// Opens the archive for one read.  A FIFO or a device in a file area would
// block the node or read without end, so only a regular file is used; the
// open itself never waits (O_NONBLOCK) before that test.
int OpenRegular(const std::string& path, uint8_t mode) {
  // The low two bits hold the access: 64 & 3 is 0, read only, and 66 & 3 is 2, read and write. If
  // opening for writing fails, the read-only attempt below still lets the archive be listed.
  const int access = (mode & 3) == 0 ? O_RDONLY : O_RDWR;
  int fd = ::open(ResolvePath(path).c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && access != O_RDONLY)
    fd = ::open(ResolvePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

TArchiveViewer::TArchiveViewer() {
  type_id_ = "UNK";
  type_text_ = "* Unknown *";
  Reinit();
}

// ArchivePath is left alone on purpose: DetectArchive sets it before Detect, and Detect calls
// this.
void TArchiveViewer::Reinit() {
  TypeId = type_id_;
  TypeText = type_text_;
  TypeIndex = type_index_;
  HeaderOffset = 0;
  AuthMarkFound = SelfExtracting = HasPaths = Encrypted = Solid = Locked = Damaged = false;
  HighestVersion = 0;
  ColumnHeader = kColumnHeader;
  ColumnUnderline = Underline(ColumnHeader);
  Comment.clear();
  ClearEntry();
  AuthText.clear();
  NameCopyMode = 0;
  EndReached = Scanning = false;
  BytesRead = 0;
}

void TArchiveViewer::ClearEntry() {
  EntryName.clear();
  UnpackedSize = PackedSize = 0;
  MethodText.clear();
  CrcText.clear();
  DateText.clear();
  SecondMark.clear();
}

void TArchiveViewer::ReadFirstEntry() { EndReached = true; }
void TArchiveViewer::ReadNextEntry() { EndReached = true; }

void TArchiveViewer::ScanArchive() {
  // A walk moves HeaderOffset and ends with EndReached set, so both are put back for the listing
  // that follows. What the headers revealed, such as TypeText or HasPaths, is kept.
  const uint32_t saved = HeaderOffset;
  Scanning = true;
  ReadFirstEntry();
  while (!EndReached)
    ReadNextEntry();
  Scanning = false;
  HeaderOffset = saved;
  EndReached = false;
}

void TArchiveViewer::EmitEntry() {
  std::string line;
  ArchiveLineHook(EntryName, DateText, UnpackedSize, line, PackedSize);
  if (ArchiveLineList != nullptr)
    ArchiveLineList->push_back(line);
}

bool TArchiveViewer::Detect(const uint8_t*, int32_t) {
  Reinit();
  return false;
}

std::string TArchiveViewer::GetEntryName() const { return EntryName; }

void TArchiveViewer::SetViewerFileMode(uint8_t Mode) {
  // There is one saved value per object, so the set and restore calls must come in pairs and
  // cannot be nested.
  SavedFileMode = ViewerFileMode;
  ViewerFileMode = Mode;
}

void TArchiveViewer::RestoreViewerFileMode() { ViewerFileMode = SavedFileMode; }

uint32_t TArchiveViewer::ReadBlock(uint64_t offset, void* buffer, uint32_t size) {
  BytesRead = 0;
  SetViewerFileMode(fmViewerRead);
  const int fd = OpenRegular(ArchivePath, ViewerFileMode);
  RestoreViewerFileMode();
  if (fd < 0)
    return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // BytesRead is both the result and the progress mark: a short read continues behind the bytes
  // already stored, an interrupted one is repeated, and end of file or an error leaves the smaller
  // count for the caller to check.
  while (BytesRead < size) {
    const ssize_t n =
        ::pread(fd, out + BytesRead, size - BytesRead, static_cast<off_t>(offset + BytesRead));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    BytesRead += static_cast<uint32_t>(n);
  }
  ::close(fd);
  return BytesRead;
}

int64_t TArchiveViewer::ArchiveSize() const {
  struct stat st {};
  if (::stat(ResolvePath(ArchivePath).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

bool TArchiveViewer::MoveTo(uint64_t next, uint64_t header_end) {
  const int64_t size = ArchiveSize();
  // The sizes come from the archive and may be wrong. With a header ending at 29 and 100 packed
  // bytes, next is 129, which a file of 120 bytes refuses. An empty entry may give next equal to
  // header_end, and next may equal the file size, where the following read returns 0 bytes and
  // ends the list.
  if (next < header_end || next > UINT32_MAX || size < 0 || next > static_cast<uint64_t>(size)) {
    // The next read then finds nothing, whatever the file holds.
    HeaderOffset = UINT32_MAX;
    return false;
  }
  HeaderOffset = static_cast<uint32_t>(next);
  return true;
}

void TArchiveViewer::SetEntryName(std::string_view name) {
  EntryName.assign(name.substr(0, kEntryNameLen));
  if (EntryName.find_first_of("/\\") != std::string::npos)
    HasPaths = true;
}

bool FindSignature(const uint8_t* Buffer, int32_t Count, std::string_view Signature, int32_t Limit,
                   int32_t Start, int32_t& Offset) {
  const auto len = static_cast<int32_t>(Signature.size());
  if (Buffer == nullptr || len == 0 || Start < 0)
    return false;
  // Limit bounds where a match starts and Count where it ends. With Limit 9000, Count 25600 and 5
  // signature bytes, the last start is 8999; with Count 100 it is 95, so a search from 8400 never
  // enters the loop.
  const int32_t last = std::min(Limit - 1, Count - len);
  for (int32_t i = Start; i <= last; ++i)
    if (std::memcmp(Buffer + i, Signature.data(), Signature.size()) == 0) {
      Offset = i;
      return true;
    }
  return false;
}

bool SignatureAt(const uint8_t* Buffer, int32_t Count, int32_t Pos, std::string_view Signature) {
  // The end is computed in 64 bits so that a large Pos cannot overflow, and it is tested before
  // the buffer is touched.
  return Buffer != nullptr && Pos >= 0 &&
         static_cast<int64_t>(Pos) + static_cast<int64_t>(Signature.size()) <= Count &&
         std::memcmp(Buffer + Pos, Signature.data(), Signature.size()) == 0;
}

bool IsExeStub(const uint8_t* Buffer, int32_t Count) {
  return Buffer != nullptr && Count >= 2 && Buffer[0] == 'M' && Buffer[1] == 'Z';
}

std::string ZeroPadNumber(uint32_t Value, int Width) {
  return PadLeftCh(NumToStr(Value), '0', Width);
}

std::string FormatDosDateMDY(uint32_t DateTime) {
  // The date word packs years since 1980 above bit 8, the month in bits 5 to 8 and the day in bits
  // 0 to 4. 0x206F gives 16, 3 and 15, shown as "03-15-96".
  const uint32_t date = DateTime >> 16;
  const uint32_t year = 1980 + (date >> 9);
  return ZeroPadNumber((date >> 5) & 15, 2) + "-" + ZeroPadNumber(date & 31, 2) + "-" +
         ZeroPadNumber(year % 100, 2);
}

uint32_t UnixToDosDateTime(uint32_t Seconds) {
  const time_t t = static_cast<time_t>(Seconds);
  std::tm tm{};
  // tm_year counts from 1900, so 80 to 207 means 1980 to 2107, just what the seven year bits can
  // hold.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207)
    return 0;
  const uint32_t date = static_cast<uint32_t>(tm.tm_year - 80) << 9 |
                        static_cast<uint32_t>(tm.tm_mon + 1) << 5 |
                        static_cast<uint32_t>(tm.tm_mday);
  // Five bits are left for the seconds, so they are stored in steps of two: 37 becomes 18.
  const uint32_t time = static_cast<uint32_t>(tm.tm_hour) << 11 |
                        static_cast<uint32_t>(tm.tm_min) << 5 |
                        static_cast<uint32_t>(tm.tm_sec / 2);
  return date << 16 | time;
}

std::string MethodName(const char* const* table, int count, int method) {
  // The number usually comes straight from a header byte, so it is checked before it indexes the
  // table.
  const char* name = method >= 0 && method < count ? table[method] : "Unknown";
  return PadRightCh(name, ' ', 10);
}

std::string Crc16Text(uint16_t crc) { return WordToHex(crc) + "    "; }

} // namespace vel
