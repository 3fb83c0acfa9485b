// IBM_ARJ: the ARJ viewer.
#include "files/archives/arj_viewer.h"

#include <algorithm>
#include <cstring>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

const char* const kArjMethods[] = {"Stored", "ARJ 1", "ARJ 2", "ARJ 3", "ARJ 4"};
constexpr int kArjMethodCount = 5;

// A basic header is at most 2600 bytes; with its id, size, CRC and the
// size of the extended header after it.
constexpr uint32_t kMaxBasic = 2900;
constexpr uint32_t kMainRead = 34;
constexpr uint8_t kHostUnix = 2;

bool HeaderAt(const uint8_t* b, int32_t count, int32_t at) {
  return at >= 0 && static_cast<int64_t>(at) + 4 <= count && b[at] == 0x60 && b[at + 1] == 0xEA &&
         GetLE16(b + at + 2) < kMaxBasic;
}

} // namespace

TArjViewer::TArjViewer() {
  type_id_ = "ARJ";
  type_text_ = "ARJ";
  type_index_ = atArj;
  Reinit();
}

bool TArjViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  if (IsExeStub(Buffer, Count)) {
    static const int32_t windows[][2] = {{6000, 6300}, {14000, 15000}, {10950, 17000}};
    for (const auto& w : windows) {
      int32_t at = 0;
      if (FindSignature(Buffer, Count, "\x60\xEA", w[1], w[0], at) && HeaderAt(Buffer, Count, at)) {
        SelfExtracting = true;
        HeaderOffset = static_cast<uint32_t>(at);
        return true;
      }
    }
  }
  return HeaderAt(Buffer, Count, 0);
}

void TArjViewer::ReadFirstEntry() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kMainRead] = {};
  if (ReadBlock(off, h, kMainRead) < kMainRead || h[0] != 0x60 || h[1] != 0xEA) {
    EndReached = true;
    return;
  }
  const uint16_t basic = GetLE16(h + 2);
  if (basic == 0 || basic < h[4]) {
    EndReached = true;
    return;
  }
  if (h[8] & 0x42) {
    AuthMarkFound = true;
    AuthText = "-SE";
  }
  HighestVersion = std::max(HighestVersion, h[5]);
  // The basic header, its CRC and the size of an extended header.
  if (!MoveTo(off + 4 + basic + 6, off + 4 + basic + 6)) {
    EndReached = true;
    return;
  }
  ReadFileHeader();
}

void TArjViewer::ReadNextEntry() { ReadFileHeader(); }

void TArjViewer::ScanArchive() {
  const uint32_t saved = HeaderOffset;
  Scanning = true;
  ReadFirstEntry();
  Scanning = false;
  HeaderOffset = saved;
  EndReached = false;
}

void TArjViewer::ReadFileHeader() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[4 + kMaxBasic] = {};
  const uint32_t n = ReadBlock(off, h, sizeof h);
  if (n < kMainRead || h[0] != 0x60 || h[1] != 0xEA) {
    EndReached = true;
    return;
  }
  const uint16_t basic = GetLE16(h + 2);
  const uint8_t first = h[4];
  // The name lies between the first header and the end of the basic one.
  if (basic == 0 || basic < first || 4u + basic > n) {
    EndReached = true;
    return;
  }
  HighestVersion = std::max(HighestVersion, h[5]);
  PackedSize = GetLE32(h + 16);
  UnpackedSize = GetLE32(h + 20);
  if (!Scanning) {
    const char* name = reinterpret_cast<const char*>(h + 4 + first);
    const std::size_t room = basic - first;
    SetEntryName(std::string_view(name, strnlen(name, room)));
    MethodText = MethodName(kArjMethods, kArjMethodCount, h[9]);
    // Archives made on Unix keep Unix seconds there.
    const uint32_t when = GetLE32(h + 12);
    DateText = FormatDosDateMDY(h[7] == kHostUnix ? UnixToDosDateTime(when) : when);
    CrcText = LongToHex(GetLE32(h + 24));
  }
  const uint64_t header_end = off + 4 + basic + 6;
  MoveTo(header_end + PackedSize, header_end);
}

} // namespace vel
