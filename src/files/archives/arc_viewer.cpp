// IBM_ARC: the ARC, PAK and ARC7 viewer.
#include "files/archives/arc_viewer.h"

#include <cstring>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Methods 1 to 11.
const char* const kArcMethods[] = {"Stored",   "Stored",   "Packed",   "Squeezed",
                                   "Crunched", "Crunched", "Crunched", "Crunched",
                                   "Squased",  "Crushed",  "Distill"};
constexpr int kArcMethodCount = 11;
constexpr uint32_t kHeaderSize = 29;

// Hyper entries begin with 0x1A as well, and the ARC viewer is registered ahead of the Hyper one,
// so without this test it would claim Hyper files.
bool HyperMarker(const uint8_t* b, int32_t count) {
  return SignatureAt(b, count, 0, "\x1AHP") || SignatureAt(b, count, 0, "\x1AST");
}

} // namespace

TArcPakViewer::TArcPakViewer() {
  type_id_ = "ARC";
  type_text_ = "ARC/PAK/ARC7";
  type_index_ = atArcPak;
  Reinit();
}

bool TArcPakViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  int32_t at = 0;
  // The view is given its length because the signature holds a zero byte. Its last byte, 0x1A,
  // already belongs to the first entry header, hence the 4 added below: a match at 8500 puts
  // HeaderOffset at 8504.
  if (IsExeStub(Buffer, Count) &&
      FindSignature(Buffer, Count, std::string_view("\x69\x74\x3F\x00\x1A", 5), 9000, 8400, at)) {
    SelfExtracting = true;
    HeaderOffset = static_cast<uint32_t>(at + 4);
    return true;
  }
  return Count >= 1 && Buffer[0] == 0x1A && !HyperMarker(Buffer, Count);
}

void TArcPakViewer::ReadFirstEntry() { ReadHeader(); }
void TArcPakViewer::ReadNextEntry() { ReadHeader(); }
void TArcPakViewer::ScanArchive() { TArchiveViewer::ScanArchive(); }

void TArcPakViewer::ReadHeader() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kHeaderSize] = {};
  const uint32_t n = ReadBlock(off, h, kHeaderSize);
  // Method 0 is the archive's end mark.
  if (n < 2 || h[0] != 0x1A || h[1] == 0 || n < kHeaderSize) {
    EndReached = true;
    return;
  }
  const uint8_t method = h[1];
  // This runs during a scan too, so the more exact type is known before the first entry is shown;
  // it stays until the next Reinit.
  if (method == 10)
    TypeText = "PAK";
  else if (method == 11)
    TypeText = "ARC7";
  PackedSize = GetLE32(h + 15);
  UnpackedSize = GetLE32(h + 25);
  if (!Scanning) {
    const char* name = reinterpret_cast<const char*>(h + 2);
    SetEntryName(std::string_view(name, strnlen(name, 13)));
    MethodText = MethodName(kArcMethods, kArcMethodCount, method - 1);
    // The date word comes before the time word here, so a single GetLE32 would leave the time in
    // the high half, where the formatter expects the date.
    DateText = FormatDosDateMDY(static_cast<uint32_t>(GetLE16(h + 19)) << 16 | GetLE16(h + 21));
    CrcText = Crc16Text(GetLE16(h + 23));
  }
  MoveTo(off + kHeaderSize + PackedSize, off + kHeaderSize);
}

} // namespace vel
