// IBM_RAR: the RAR viewer (RAR 1.5 to 4 archives).
#include "files/archives/rar_viewer.h"

#include <algorithm>
#include <cstring>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Methods hex 30 to 35.
const char* const kRarMethods[] = {"Storing", "Fastest", "Fast", "Normal", "Good", "Best"};
// Must equal the number of strings in kRarMethods, because MethodName gets the table and its
// length separately.
constexpr int kRarMethodCount = 6;
// The first 7 bytes of a block hold the type at 2, the flags at 3 and the size at 5; a file header
// has 32 fixed bytes before its name.
constexpr uint32_t kBlockHead = 7, kFileHead = 32;
constexpr uint8_t kMainBlock = 0x73, kFileBlock = 0x74;
// The explicit length keeps the closing zero byte in the marker; built from the bare literal, the
// view would end before it.
const std::string_view kMarker("Rar!\x1A\x07\x00", 7);

} // namespace

TRarViewer::TRarViewer() {
  type_id_ = "RAR";
  type_text_ = "RAR";
  type_index_ = atRar;
  Reinit();
}

bool TRarViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  if (SignatureAt(Buffer, Count, 0, kMarker))
    return true;
  int32_t at = 0;
  // The second window is searched only when the first finds nothing, so the offset comes from
  // whichever search succeeded.
  if (IsExeStub(Buffer, Count) && (FindSignature(Buffer, Count, kMarker, 7500, 6000, at) ||
                                   FindSignature(Buffer, Count, kMarker, 9500, 9000, at))) {
    SelfExtracting = true;
    HeaderOffset = static_cast<uint32_t>(at);
    return true;
  }
  return false;
}

void TRarViewer::ReadFirstEntry() { ReadHeader(); }
void TRarViewer::ReadNextEntry() { ReadHeader(); }
void TRarViewer::ScanArchive() { TArchiveViewer::ScanArchive(); }

// Starts at HeaderOffset, which may be the marker itself: read as a block, its bytes give type
// 0x72 and size 7, so the loop steps over it like other blocks it does not list. Only a file
// header changes HeaderOffset; the skipped blocks move the local offset alone.
void TRarViewer::ReadHeader() {
  ClearEntry();
  const int64_t file_size = ArchiveSize();
  uint64_t off = HeaderOffset;
  for (;;) {
    // At the end of the file the list ends; past it, the file was cut.
    if (file_size < 0 || off >= static_cast<uint64_t>(file_size)) {
      EndReached = true;
      if (file_size < 0 || off != static_cast<uint64_t>(file_size))
        Damaged = true;
      return;
    }
    // Zero-filled, so after a short read the missing fields are 0 and the size check below rejects
    // them.
    uint8_t h[kFileHead + kEntryNameLen] = {};
    const uint32_t n = ReadBlock(off, h, sizeof h);
    const uint16_t flags = GetLE16(h + 3), size = GetLE16(h + 5);
    // A block smaller than its own head would never move the walk on.
    if (n < kBlockHead || size < kBlockHead) {
      EndReached = true;
      Damaged = true;
      return;
    }
    const uint8_t type = h[2];
    if (type == kFileBlock) {
      if (n < kFileHead || size < kFileHead) {
        EndReached = true;
        Damaged = true;
        return;
      }
      const uint16_t name_len = GetLE16(h + 26);
      if (off + kFileHead + name_len > static_cast<uint64_t>(file_size))
        Damaged = true;
      if (flags & 0x04)
        Encrypted = true;
      HighestVersion = std::max(HighestVersion, h[24]);
      PackedSize = GetLE32(h + 7);
      UnpackedSize = GetLE32(h + 11);
      if (!Scanning) {
        const char* name = reinterpret_cast<const char*>(h + kFileHead);
        // A Unicode name follows the plain one after a zero byte.
        const std::size_t shown = std::min<std::size_t>(name_len, n - kFileHead);
        // The name stops at the first zero byte or at the last byte read, whichever comes first.
        SetEntryName(std::string_view(name, strnlen(name, shown)));
        // The stored method is offset by 0x30: 0x33 gives index 3, "Normal". Bit 0x10 of the
        // attributes marks a directory.
        MethodText = (GetLE32(h + 28) & 0x10)
                         ? "<DIR>"
                         : MethodName(kRarMethods, kRarMethodCount, h[25] - 0x30);
        DateText = FormatDosDateMDY(GetLE32(h + 20));
        CrcText = LongToHex(GetLE32(h + 16));
      }
      // Summed in 64 bits so it cannot wrap: a header at 20 with size 45 and 1000 packed bytes
      // puts the next block at 1065.
      const uint64_t next = off + size + PackedSize;
      // HeaderOffset has only 32 bits, so a larger position is capped and the archive marked
      // damaged; the entry just read is still delivered.
      if (next > UINT32_MAX) {
        Damaged = true;
        HeaderOffset = UINT32_MAX;
      } else {
        HeaderOffset = static_cast<uint32_t>(next);
      }
      return;
    }
    if (type == kMainBlock) {
      // Once set, these marks stay set whatever later main blocks say.
      Locked = Locked || (flags & 0x04) != 0;
      Solid = Solid || (flags & 0x08) != 0;
      if (flags & 0x20) {
        AuthMarkFound = true;
        AuthText = "-SE";
      }
    }
    uint64_t added = 0;
    // This flag means that four bytes after the common head give the length of data following the
    // block, which must be skipped too.
    if (flags & 0x8000) {
      if (n < kBlockHead + 4) {
        EndReached = true;
        Damaged = true;
        return;
      }
      added = GetLE32(h + 7);
    }
    off += size + added;
  }
}

} // namespace vel
