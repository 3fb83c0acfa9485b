// IBM_SQZ: the Squeeze (SQZ) viewer.
#include "files/archives/sqz_viewer.h"

#include <algorithm>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Lists the entries of an SQZ archive, plain or behind a program stub. Detect sets HeaderOffset
// for a stub, ReadFirstEntry checks the 8-byte archive header there and steps past it, and from
// then on each ReadHeader call starts at HeaderOffset and moves it beyond the entry it delivers.
// ReadNextEntry therefore relies on ReadFirstEntry having run.
const char* const kSqzMethods[] = {"Stored", "Meth. 1", "Meth. 2", "Meth. 3", "Meth. 4"};
constexpr int kSqzMethodCount = 5;
constexpr uint32_t kArchiveHeader = 8;
constexpr uint8_t kVolumeLabel = 5;

} // namespace

TSqzViewer::TSqzViewer() {
  type_id_ = "SQZ";
  type_text_ = "Squeeze";
  type_index_ = atSqz;
  Reinit();
}

bool TSqzViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  int32_t at = 0;
  if (IsExeStub(Buffer, Count) && FindSignature(Buffer, Count, "HLSQZ", 25000, 20550, at)) {
    SelfExtracting = true;
    HeaderOffset = static_cast<uint32_t>(at);
    return true;
  }
  return SignatureAt(Buffer, Count, 0, "HLSQZ");
}

void TSqzViewer::ReadFirstEntry() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kArchiveHeader] = {};
  if (ReadBlock(off, h, kArchiveHeader) < kArchiveHeader ||
      !SignatureAt(h, kArchiveHeader, 0, "HLSQZ") ||
      !MoveTo(off + kArchiveHeader, off + kArchiveHeader)) {
    EndReached = true;
    return;
  }
  HighestVersion = std::max(HighestVersion, h[5]);
  if (h[7] & 0x04) {
    AuthMarkFound = true;
    AuthText = "-SE";
  }
  if (h[7] & 0x08)
    Encrypted = true;
  ReadHeader();
}

void TSqzViewer::ReadNextEntry() { ReadHeader(); }

void TSqzViewer::ScanArchive() { TArchiveViewer::ScanArchive(); }

void TSqzViewer::ReadHeader() {
  ClearEntry();
  // Special blocks (a volume label among them) are passed over up to the
  // next file header; every step moves forward, so the walk ends.
  for (;;) {
    const uint64_t off = HeaderOffset;
    // The size byte counts from offset 2, so the largest header, 2 + 255 bytes, just fits.
    uint8_t h[2 + 255] = {};
    const uint32_t n = ReadBlock(off, h, sizeof h);
    // A zero size byte closes the archive; an empty read ends the list the same way.
    if (n < 1 || h[0] == 0) {
      EndReached = true;
      return;
    }
    const uint8_t size = h[0];
    // File headers have sizes above 18; smaller values are block types followed by a 16-bit
    // length. Type 5 with length 10 at offset 100 leads to 113.
    if (size <= 18) {
      if (n < 3) {
        EndReached = true;
        return;
      }
      const uint16_t len = GetLE16(h + 1);
      if (size == kVolumeLabel && !Scanning) {
        uint8_t label[132] = {};
        // At most 132 bytes are read, however long the label claims to be; the step past the block
        // still uses the full length.
        const uint32_t got = ReadBlock(off + 3, label, std::min<uint32_t>(len, sizeof label));
        std::string text(reinterpret_cast<const char*>(label), got);
        text = text.substr(0, text.find('\0'));
        Comment = ("Vol. Label: " + text).substr(0, 132);
      }
      if (!MoveTo(off + 3 + len, off + 3)) {
        EndReached = true;
        return;
      }
      continue;
    }
    if (2u + size > n) {
      EndReached = true;
      return;
    }
    PackedSize = GetLE32(h + 3);
    UnpackedSize = GetLE32(h + 7);
    if (!Scanning) {
      // The name fills what the 18 fixed bytes leave: size 30 means 12 characters, from offset 20
      // to 32, where the packed data starts.
      SetEntryName(std::string_view(reinterpret_cast<const char*>(h + 20), size - 18u));
      MethodText = (h[15] & 0x10) ? "<DIR>" : MethodName(kSqzMethods, kSqzMethodCount, h[2]);
      DateText = FormatDosDateMDY(GetLE32(h + 11));
      CrcText = LongToHex(GetLE32(h + 16));
    }
    const uint64_t header_end = off + 2 + size;
    MoveTo(header_end + PackedSize, header_end);
    return;
  }
}

} // namespace vel
