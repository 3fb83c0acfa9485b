// IBM_Hyp: the Hyper viewer.
#include "files/archives/hyper_viewer.h"

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Recognises a Hyper archive by its three-byte mark and lists its entries. Both entry calls go
// through ReadHeader, which checks the header at HeaderOffset, fills the fields and moves past the
// packed data. A bad mark or a short read ends the list.
constexpr uint32_t kFixedSize = 22;

bool Marker(const uint8_t* b, int32_t count, int32_t at, bool& compressed) {
  compressed = SignatureAt(b, count, at, "\x1AHP");
  return compressed || SignatureAt(b, count, at, "\x1AST");
}

} // namespace

THyperViewer::THyperViewer() {
  type_id_ = "HYP";
  type_text_ = "Hyper";
  type_index_ = atHyper;
  Reinit();
}

bool THyperViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  bool compressed = false;
  return Marker(Buffer, Count, 0, compressed);
}

void THyperViewer::ReadFirstEntry() { ReadHeader(); }
void THyperViewer::ReadNextEntry() { ReadHeader(); }

void THyperViewer::ScanArchive() {
  // One header is enough for this pass, since it already yields TypeText and HighestVersion.
  const uint32_t saved = HeaderOffset;
  Scanning = true;
  ReadFirstEntry();
  Scanning = false;
  HeaderOffset = saved;
  EndReached = false;
}

void THyperViewer::ReadHeader() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kFixedSize + 255] = {};
  const uint32_t n = ReadBlock(off, h, sizeof h);
  bool compressed = false;
  // Byte 21 is the name length; a name of 8 needs 30 bytes read, otherwise it would be taken from
  // beyond the valid data.
  if (n < kFixedSize || !Marker(h, static_cast<int32_t>(n), 0, compressed) ||
      kFixedSize + h[21] > n) {
    EndReached = true;
    return;
  }
  const std::string version = ByteToHex(h[3]);
  // The version byte holds one digit in each half: 0x25 becomes "Hyper 2.5".
  TypeText = "Hyper " + version.substr(0, 1) + "." + version.substr(1);
  HighestVersion = h[3];
  PackedSize = GetLE32(h + 4);
  UnpackedSize = GetLE32(h + 8);
  const uint8_t name_len = h[21];
  if (!Scanning) {
    SetEntryName(std::string_view(reinterpret_cast<const char*>(h + kFixedSize), name_len));
    MethodText = (h[20] & 0x10) ? "<DIR>" : (compressed ? "Compressed" : "Stored    ");
    DateText = FormatDosDateMDY(GetLE32(h + 12));
    CrcText = LongToHex(GetLE32(h + 16));
  }
  const uint64_t header_end = off + kFixedSize + name_len;
  MoveTo(header_end + PackedSize, header_end);
}

} // namespace vel
