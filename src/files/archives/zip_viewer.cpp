// IBM_PKZ: the ZIP viewer.
#include "files/archives/zip_viewer.h"

#include <algorithm>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Lists a ZIP archive from its local headers and changes over to the central directory when a
// header does not carry its sizes. HeaderOffset is the position of the next record and central_
// tells which kind of record lies there, so the two must change together. entries_ counts what was
// delivered, letting StartCentralWalk resume after the entries already listed. Once changed over,
// a walk stays in the central directory until ReadFirstEntry begins a new one.
const char* const kZipMethods[] = {"Stored",    "Shrunk",   "Reduced 1", "Reduced 2", "Reduced 3",
                                   "Reduced 4", "Imploded", "Tokenized", "DeflateN"};
constexpr int kZipMethodCount = 9;

constexpr uint32_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22;
// The end record sits in the last 64 KiB (its comment) and its own 22 bytes.
constexpr uint32_t kEndSearch = 65535 + kEndSize;

// Splits a version byte into tens and units: 20 becomes "2.0".
std::string VersionText(uint8_t v) { return NumToStr(v / 10) + "." + NumToStr(v % 10); }

} // namespace

TZipViewer::TZipViewer() {
  type_id_ = "ZIP2";
  type_text_ = "PK(un)zip";
  type_index_ = atZip;
  Reinit();
}

bool TZipViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  central_ = false;
  entries_ = 0;
  highest_needed_ = 0;
  int32_t at = 0;
  if (IsExeStub(Buffer, Count) && FindSignature(Buffer, Count, "PK\x03\x04", 16000, 14000, at)) {
    SelfExtracting = true;
    HeaderOffset = static_cast<uint32_t>(at);
    return true;
  }
  return SignatureAt(Buffer, Count, 0, "PK\x03\x04");
}

void TZipViewer::ReadFirstEntry() {
  central_ = false;
  entries_ = 0;
  ReadHeader(true);
}

void TZipViewer::ReadNextEntry() { ReadHeader(false); }

// The maximum is cleared before the base class scan and read after it. A highest needed version of
// exactly 20 gives ZIP2, any other value, such as 10, gives ZIP1. The walk state is reset because
// the scan may have ended in the central directory.
void TZipViewer::ScanArchive() {
  highest_needed_ = 0;
  TArchiveViewer::ScanArchive();
  central_ = false;
  entries_ = 0;
  TypeId = highest_needed_ == 20 ? "ZIP2" : "ZIP1";
}

void TZipViewer::ReadHeader(bool first) {
  ClearEntry();
  // After the changeover HeaderOffset points at a central record, which the local layout below
  // would misread.
  if (central_) {
    ReadCentralRecord();
    return;
  }
  const uint64_t off = HeaderOffset;
  uint8_t h[kLocalSize + kEntryNameLen] = {};
  const uint32_t n = ReadBlock(off, h, sizeof h);
  // Only the signature's last two bytes tell the records apart.
  if (n < 4) {
    EndReached = true;
    return;
  }
  if (h[2] == 1 && h[3] == 2) {
    // The central directory: the local headers are done.
    if (!first && n >= kCentralSize) {
      // Reached only after a walk over local headers; the first central record supplies the
      // version text, since byte 4 there is the version of the program that wrote it.
      TypeText = ("PK(un)zip " + VersionText(h[4])).substr(0, 20);
      const uint16_t name_len = GetLE16(h + 28), extra_len = GetLE16(h + 30);
      uint8_t id[2] = {};
      // Only the first extra block's id is looked at; id 7 marks authenticity data.
      if (extra_len != 0 && ReadBlock(off + kCentralSize + name_len, id, 2) == 2 &&
          GetLE16(id) == 7) {
        AuthMarkFound = true;
        AuthText = "-AV";
      }
    }
    EndReached = true;
    return;
  }
  if (h[2] != 3 || h[3] != 4 || n < kLocalSize) {
    EndReached = true;
    return;
  }
  if (GetLE16(h + 6) & 8) {
    // Sizes 0 here and the real ones after the data: the headers cannot be
    // walked, the central directory holds them.
    if (StartCentralWalk())
      ReadCentralRecord();
    else
      EndReached = true;
    return;
  }
  const uint16_t name_len = GetLE16(h + 26), extra_len = GetLE16(h + 28);
  // A long name is cut for display only; the step to the next header uses the full name_len.
  const uint32_t shown = std::min<uint32_t>(name_len, kEntryNameLen);
  if (kLocalSize + shown > n) {
    EndReached = true;
    return;
  }
  highest_needed_ = std::max(highest_needed_, h[4]);
  HighestVersion = std::max(HighestVersion, h[4]);
  PackedSize = GetLE32(h + 18);
  UnpackedSize = GetLE32(h + 22);
  if (!Scanning) {
    SetEntryName(std::string_view(reinterpret_cast<const char*>(h + kLocalSize), shown));
    MethodText = MethodName(kZipMethods, kZipMethodCount, GetLE16(h + 8));
    DateText = FormatDosDateMDY(GetLE32(h + 10));
    CrcText = LongToHex(GetLE32(h + 14));
  }
  ++entries_;
  // With a header at 0, an 8-byte name, no extra field and 100 packed bytes, header_end is 38 and
  // the next header is at 138.
  const uint64_t header_end = off + kLocalSize + name_len + extra_len;
  MoveTo(header_end + PackedSize, header_end);
}

// Finds the central record of the entry whose local header could not be used, and on success
// leaves HeaderOffset there and sets central_. On failure neither is changed, and ReadHeader ends
// the list.
bool TZipViewer::StartCentralWalk() {
  const int64_t size = ArchiveSize();
  if (size < static_cast<int64_t>(kEndSize))
    return false;
  const uint64_t tail_len = std::min<uint64_t>(static_cast<uint64_t>(size), kEndSearch);
  const uint64_t tail_at = static_cast<uint64_t>(size) - tail_len;
  std::vector<uint8_t> tail(tail_len);
  const uint32_t n = ReadBlock(tail_at, tail.data(), static_cast<uint32_t>(tail_len));
  if (n < kEndSize)
    return false;
  // Searches backwards, so the end record nearest the end of the file is taken.
  for (int64_t i = static_cast<int64_t>(n) - kEndSize; i >= 0; --i) {
    const uint8_t* e = tail.data() + i;
    if (e[0] != 'P' || e[1] != 'K' || e[2] != 5 || e[3] != 6)
      continue;
    // The directory lies right before its end record, wherever a program
    // stub in front moved the offsets the record states.
    const uint64_t end_at = tail_at + static_cast<uint64_t>(i);
    const uint32_t dir_size = GetLE32(e + 12);
    if (dir_size > end_at)
      return false;
    // An end record at 1000 and a directory of 146 bytes put the first central record at 854.
    uint64_t at = end_at - dir_size;
    // Skip the entries the local headers gave already.
    for (uint32_t k = 0; k < entries_; ++k) {
      uint8_t c[kCentralSize] = {};
      if (ReadBlock(at, c, kCentralSize) < kCentralSize || c[2] != 1 || c[3] != 2)
        return false;
      at += kCentralSize + GetLE16(c + 28) + GetLE16(c + 30) + GetLE16(c + 32);
    }
    // No record is left for the current entry.
    if (at >= end_at)
      return false;
    HeaderOffset = static_cast<uint32_t>(at);
    central_ = true;
    return true;
  }
  return false;
}

void TZipViewer::ReadCentralRecord() {
  const uint64_t off = HeaderOffset;
  uint8_t h[kCentralSize + kEntryNameLen] = {};
  const uint32_t n = ReadBlock(off, h, sizeof h);
  if (n < kCentralSize || h[2] != 1 || h[3] != 2) {
    EndReached = true;
    return;
  }
  const uint16_t name_len = GetLE16(h + 28), extra_len = GetLE16(h + 30),
                 comment_len = GetLE16(h + 32);
  const uint32_t shown = std::min<uint32_t>(name_len, kEntryNameLen);
  if (kCentralSize + shown > n) {
    EndReached = true;
    return;
  }
  TypeText = ("PK(un)zip " + VersionText(h[4])).substr(0, 20);
  uint8_t id[2] = {};
  if (extra_len != 0 && ReadBlock(off + kCentralSize + name_len, id, 2) == 2 && GetLE16(id) == 7) {
    AuthMarkFound = true;
    AuthText = "-AV";
  }
  // The needed version is at offset 6 here, but at 4 in a local header.
  highest_needed_ = std::max(highest_needed_, h[6]);
  HighestVersion = std::max(HighestVersion, h[6]);
  PackedSize = GetLE32(h + 20);
  UnpackedSize = GetLE32(h + 24);
  if (!Scanning) {
    SetEntryName(std::string_view(reinterpret_cast<const char*>(h + kCentralSize), shown));
    MethodText = MethodName(kZipMethods, kZipMethodCount, GetLE16(h + 10));
    DateText = FormatDosDateMDY(GetLE32(h + 12));
    CrcText = LongToHex(GetLE32(h + 16));
  }
  ++entries_;
  // Central records follow one another without packed data between them, so PackedSize is not
  // added.
  const uint64_t record_end = off + kCentralSize + name_len + extra_len + comment_len;
  MoveTo(record_end, record_end);
}

} // namespace vel
