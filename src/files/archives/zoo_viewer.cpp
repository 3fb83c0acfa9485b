// IBM_ZOO: the ZOO viewer.
#include "files/archives/zoo_viewer.h"

#include <cstring>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Lists a ZOO archive by following the links from entry to entry. ReadFirstEntry records where the
// archive starts, takes the first link from the archive header and reads that entry; ReadEntry
// then moves HeaderOffset along the link each entry holds. Links are relative to archive_start_,
// so ReadFirstEntry has to run before ReadNextEntry.
const char* const kZooMethods[] = {"Stored", "LZW-compr."};
constexpr int kZooMethodCount = 2;
constexpr uint32_t kArchiveHeader = 28;
constexpr uint32_t kEntrySize = 51;
constexpr uint32_t kZooTag = 0xFDC4A7DC;

} // namespace

TZooViewer::TZooViewer() {
  type_id_ = "ZOO";
  type_text_ = "ZOO";
  type_index_ = atZoo;
  Reinit();
}

bool TZooViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  int32_t at = 0;
  if (IsExeStub(Buffer, Count) && FindSignature(Buffer, Count, "ZOO", 2500, 2400, at)) {
    SelfExtracting = true;
    HeaderOffset = static_cast<uint32_t>(at);
    return true;
  }
  return SignatureAt(Buffer, Count, 0, "ZOO");
}

void TZooViewer::ReadFirstEntry() {
  ClearEntry();
  // Saved before MoveTo changes HeaderOffset; with a stub, an archive at 2400 and a link of 500
  // mean position 2900.
  archive_start_ = HeaderOffset;
  uint8_t h[kArchiveHeader] = {};
  if (ReadBlock(archive_start_, h, kArchiveHeader) < kArchiveHeader) {
    EndReached = true;
    return;
  }
  const char* text = reinterpret_cast<const char*>(h);
  // Takes at most 8 characters from the header's opening text as the type shown.
  TypeText.assign(text, strnlen(text, 8));
  const uint64_t first = archive_start_ + static_cast<uint64_t>(GetLE32(h + 24));
  if (!MoveTo(first, archive_start_ + kArchiveHeader)) {
    EndReached = true;
    return;
  }
  ReadEntry(false);
}

void TZooViewer::ReadNextEntry() { ReadEntry(true); }
void TZooViewer::ScanArchive() { TArchiveViewer::ScanArchive(); }

void TZooViewer::ReadEntry(bool next) {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kEntrySize] = {};
  // The chain ends with an entry that points nowhere.
  if (ReadBlock(off, h, kEntrySize) < kEntrySize || GetLE32(h) != kZooTag || GetLE32(h + 6) == 0) {
    EndReached = true;
    return;
  }
  PackedSize = GetLE32(h + 24);
  UnpackedSize = GetLE32(h + 20);
  // Past the first entry, a packed size of 0 also ends the list; the first entry may be empty.
  if (next && PackedSize == 0) {
    EndReached = true;
    return;
  }
  if (!Scanning) {
    const char* name = reinterpret_cast<const char*>(h + 38);
    SetEntryName(std::string_view(name, strnlen(name, 13)));
    MethodText = MethodName(kZooMethods, kZooMethodCount, h[5]);
    // The date goes into the high 16 bits and the time into the low ones, although the entry
    // stores them as separate words.
    DateText = FormatDosDateMDY(static_cast<uint32_t>(GetLE16(h + 14)) << 16 | GetLE16(h + 16));
    CrcText = Crc16Text(GetLE16(h + 18));
    if (h[30] != 0)
      SecondMark = "Deleted";
  }
  MoveTo(archive_start_ + static_cast<uint64_t>(GetLE32(h + 6)), off + kEntrySize);
}

} // namespace vel
