// IBM_LHA: the LHA/LHarc viewer.
#include "files/archives/lha_viewer.h"

#include <algorithm>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// One read takes the basic header and the extended headers after it.
constexpr uint32_t kHeaderRead = 4096;

// The file and directory names of the extended headers that start at `at`
// with size `size`; each ends with the size of the next.  Only the bytes of
// the header (`end`) are looked at.
void ExtendedNames(const uint8_t* h, uint32_t at, uint32_t size, uint32_t end, std::string& file,
                   std::string& dir) {
  while (size >= 3 && at + size <= end) {
    const uint8_t* e = h + at;
    const std::string data(reinterpret_cast<const char*>(e + 1), size - 3);
    if (e[0] == 1)
      file = data;
    else if (e[0] == 2) {
      dir = data;
      std::replace(dir.begin(), dir.end(), '\xFF', '/');
    }
    at += size;
    size = GetLE16(e + size - 2);
  }
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty())
    return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

} // namespace

TLhaViewer::TLhaViewer() {
  type_id_ = "LHA";
  type_text_ = "LHArc/LA";
  type_index_ = atLha;
  Reinit();
}

bool TLhaViewer::Detect(const uint8_t* Buffer, int32_t Count) {
  Reinit();
  int32_t at = 0;
  if (IsExeStub(Buffer, Count) || FindSignature(Buffer, Count, "LARC V", 1000, 0, at)) {
    if ((FindSignature(Buffer, Count, "-lz", 1000, 0, at) ||
         FindSignature(Buffer, Count, "-lh", 2000, 0, at)) &&
        at >= 2) {
      SelfExtracting = true;
      HeaderOffset = static_cast<uint32_t>(at - 2);
      return true;
    }
  }
  return Count >= 7 && Buffer[2] == '-' && Buffer[3] == 'l' && Buffer[6] == '-';
}

void TLhaViewer::ReadFirstEntry() { ReadHeader(); }
void TLhaViewer::ReadNextEntry() { ReadHeader(); }

void TLhaViewer::ReadHeader() {
  ClearEntry();
  const uint64_t off = HeaderOffset;
  uint8_t h[kHeaderRead] = {};
  const uint32_t n = ReadBlock(off, h, sizeof h);
  // A header size of 0 is the archive's end mark.
  if (n < 22 || h[0] == 0) {
    EndReached = true;
    return;
  }
  const uint8_t level = h[20];
  const std::string method(reinterpret_cast<const char*>(h + 2), 5);
  PackedSize = GetLE32(h + 7);
  UnpackedSize = GetLE32(h + 11);
  std::string name, dir;
  uint32_t date_time = GetLE32(h + 15);
  uint16_t crc = 0;
  uint64_t header_end = 0, next = 0;
  if (level == 0 || level == 1) {
    const uint8_t name_len = h[21];
    if (24u + name_len > n) {
      EndReached = true;
      return;
    }
    name.assign(reinterpret_cast<const char*>(h + 22), name_len);
    crc = GetLE16(h + 22 + name_len);
    // Level 1 keeps the directory in an extended header after the basic one,
    // whose last two bytes give that header's size.
    const uint32_t basic = h[0] + 2u;
    if (level == 1 && basic >= 27u + name_len && basic <= n) {
      std::string file;
      ExtendedNames(h, basic, GetLE16(h + basic - 2), n, file, dir);
    }
    header_end = off + 24 + name_len;
    next = header_end + PackedSize + (level != 0 ? 3 : 0);
  } else if (level == 2) {
    // Level 2: a 16-bit size of the whole header first, Unix seconds, and
    // the name only in an extended header.
    const uint16_t size = GetLE16(h);
    if (size < 26 || size > n) {
      EndReached = true;
      return;
    }
    crc = GetLE16(h + 21);
    date_time = UnixToDosDateTime(date_time);
    ExtendedNames(h, 26, GetLE16(h + 24), size, name, dir);
    header_end = off + size;
    next = header_end + PackedSize;
  } else {
    // A level this viewer does not know: nothing of it can be shown.
    Damaged = true;
    EndReached = true;
    return;
  }
  if (level != 0)
    TypeText = "LHA";
  if (!Scanning) {
    SetEntryName(JoinPath(dir, name));
    MethodText = (level < 2 && (h[19] & 0x10)) ? "<DIR>" : method;
    DateText = FormatDosDateMDY(date_time);
    CrcText = Crc16Text(crc);
  }
  MoveTo(next, header_end);
}

} // namespace vel
