// Archives for the viewer tests: a small byte-layout writer for the formats
// no Debian program writes (RAR, ZOO, Hyper, SQZ, PAK), and a walk that reads
// an archive the way the view command does.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/archives/archive_formats.h"
#include "files/archives/archive_viewer.h"

namespace veltest {

// 2021-03-04 05:06:08 as a DOS date-time, and its "MM-DD-YY" text.
inline constexpr uint32_t kDosWhen =
    ((2021u - 1980u) << 9 | 3u << 5 | 4u) << 16 | (5u << 11 | 6u << 5 | 4u);
inline constexpr const char* kDosWhenText = "03-04-21";

struct TFixtureFile {
  std::string name;
  std::string data;
  bool directory = false;
};

inline uint32_t Crc32Of(const std::string& s) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// CRC-16 of ARC and ZOO (reflected 0xA001, started with 0).
inline uint16_t Crc16Of(const std::string& s) {
  uint16_t c = 0;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? static_cast<uint16_t>(0xA001 ^ (c >> 1)) : static_cast<uint16_t>(c >> 1);
  }
  return c;
}

inline void Put8(std::string& s, uint32_t v) { s += static_cast<char>(v & 0xFF); }
inline void Put16(std::string& s, uint32_t v) {
  Put8(s, v);
  Put8(s, v >> 8);
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, v);
  Put16(s, v >> 16);
}
inline void Set16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Set32(std::string& s, size_t at, uint32_t v) {
  Set16(s, at, v);
  Set16(s, at + 2, v >> 16);
}

// A RAR 2.x archive of stored files, with valid header and file CRCs.
inline std::string RarArchive(const std::vector<TFixtureFile>& files, uint16_t main_flags = 0) {
  std::string a("Rar!\x1A\x07\x00", 7);
  auto block = [&](std::string body) { // body from the type byte on
    std::string b;
    Put16(b, Crc32Of(body) & 0xFFFF);
    a += b + body;
  };
  std::string main;
  Put8(main, 0x73);
  Put16(main, main_flags);
  Put16(main, 13);
  Put16(main, 0);
  Put32(main, 0);
  block(main);
  for (const auto& f : files) {
    std::string h;
    Put8(h, 0x74);
    Put16(h, f.directory ? 0x80E0 : 0x8000);
    Put16(h, static_cast<uint32_t>(32 + f.name.size()));
    Put32(h, static_cast<uint32_t>(f.data.size()));
    Put32(h, static_cast<uint32_t>(f.data.size()));
    Put8(h, 0); // MS-DOS
    Put32(h, f.directory ? 0 : Crc32Of(f.data));
    Put32(h, kDosWhen);
    Put8(h, 20);
    Put8(h, 0x30);
    Put16(h, static_cast<uint32_t>(f.name.size()));
    Put32(h, f.directory ? 0x10 : 0x20);
    h += f.name;
    block(h);
    a += f.data;
  }
  std::string end;
  Put8(end, 0x7B);
  Put16(end, 0x4000);
  Put16(end, 7);
  block(end);
  return a;
}

// A ZOO archive (type 1 entries) of stored files, ending with the null entry.
inline std::string ZooArchive(const std::vector<TFixtureFile>& files, bool first_deleted = false) {
  std::string a = "ZOO 2.10 Archive.\x1A";
  a.resize(20, '\0');
  Put32(a, 0xFDC4A7DC);
  Put32(a, 34);
  Put32(a, static_cast<uint32_t>(-34));
  Put8(a, 1);
  Put8(a, 0);
  auto entry = [&](const TFixtureFile* f, uint32_t next, uint32_t data_at, bool deleted) {
    std::string e;
    Put32(e, 0xFDC4A7DC);
    Put8(e, 1);
    Put8(e, 0);
    Put32(e, next);
    Put32(e, data_at);
    Put16(e, f ? kDosWhen >> 16 : 0);
    Put16(e, f ? kDosWhen & 0xFFFF : 0);
    Put16(e, f ? Crc16Of(f->data) : 0);
    Put32(e, f ? static_cast<uint32_t>(f->data.size()) : 0);
    Put32(e, f ? static_cast<uint32_t>(f->data.size()) : 0);
    Put8(e, f ? 1 : 0);
    Put8(e, 0);
    Put8(e, deleted ? 1 : 0);
    Put8(e, 0);
    Put32(e, 0);
    Put16(e, 0);
    std::string name = f ? f->name : "";
    name.resize(13, '\0');
    return e + name;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t here = static_cast<uint32_t>(a.size());
    const uint32_t data_at = here + 51;
    const uint32_t next = data_at + static_cast<uint32_t>(files[i].data.size());
    a += entry(&files[i], next, data_at, first_deleted && i == 0) + files[i].data;
  }
  return a + entry(nullptr, 0, 0, false);
}

// A Hyper archive of stored files ("ST"), version 2.5.
inline std::string HyperArchive(const std::vector<TFixtureFile>& files) {
  std::string a;
  for (const auto& f : files) {
    a += "\x1AST";
    Put8(a, 0x25);
    Put32(a, static_cast<uint32_t>(f.data.size()));
    Put32(a, static_cast<uint32_t>(f.data.size()));
    Put32(a, kDosWhen);
    Put32(a, Crc32Of(f.data));
    Put8(a, f.directory ? 0x10 : 0x20);
    Put8(a, static_cast<uint32_t>(f.name.size()));
    a += f.name + f.data;
  }
  return a;
}

// An SQZ archive of stored files, with a volume label block first.
inline std::string SqzArchive(const std::vector<TFixtureFile>& files, const std::string& label,
                              uint8_t flags = 0) {
  std::string a = "HLSQZ1";
  Put8(a, 0);
  Put8(a, flags);
  if (!label.empty()) {
    Put8(a, 5);
    Put16(a, static_cast<uint32_t>(label.size()));
    a += label;
  }
  for (const auto& f : files) {
    std::string h;
    Put8(h, 0); // stored
    Put32(h, static_cast<uint32_t>(f.data.size()));
    Put32(h, static_cast<uint32_t>(f.data.size()));
    Put32(h, kDosWhen);
    Put8(h, f.directory ? 0x10 : 0x20);
    Put32(h, Crc32Of(f.data));
    h += f.name;
    uint8_t sum = 0;
    for (unsigned char c : h)
      sum = static_cast<uint8_t>(sum + c);
    Put8(a, static_cast<uint32_t>(h.size()));
    Put8(a, sum);
    a += h + f.data;
  }
  Put8(a, 0);
  return a;
}

// An ARC archive; each file with its method (2 stored, 10 the PAK crushing).
inline std::string ArcArchive(const std::vector<std::pair<TFixtureFile, uint8_t>>& files) {
  std::string a;
  for (const auto& [f, method] : files) {
    a += '\x1A';
    Put8(a, method);
    std::string name = f.name;
    name.resize(13, '\0');
    a += name;
    Put32(a, static_cast<uint32_t>(f.data.size()));
    Put16(a, kDosWhen >> 16);
    Put16(a, kDosWhen & 0xFFFF);
    Put16(a, Crc16Of(f.data));
    Put32(a, static_cast<uint32_t>(f.data.size()));
    a += f.data;
  }
  return a + std::string("\x1A\x00", 2);
}

// What a viewer read from an archive, as the view command reads it.
struct TViewed {
  bool detected = false;
  std::string type_id, type_text, comment, auth;
  uint8_t type_index = 0;
  bool damaged = false, self_extracting = false, encrypted = false, solid = false, locked = false,
       paths = false;
  uint32_t header_offset = 0;
  struct Entry {
    std::string name, date, method, crc, mark;
    uint32_t unpacked = 0, packed = 0;
  };
  std::vector<Entry> entries;
};

inline TViewed ViewAll(const std::string& path) {
  TViewed v;
  vel::CreateArchiveViewers();
  vel::TArchiveViewer* viewer = nullptr;
  v.detected = vel::DetectArchive(path, viewer);
  if (!v.detected)
    return v;
  v.header_offset = viewer->HeaderOffset;
  viewer->ScanArchive();
  viewer->ReadFirstEntry();
  // A walk that never ends is a fault of its own; cut it off and say so.
  for (int guard = 0; !viewer->EndReached; ++guard) {
    if (guard > 100000) {
      ADD_FAILURE() << path << ": the entry list does not end";
      break;
    }
    v.entries.push_back({viewer->GetEntryName(), viewer->DateText, viewer->MethodText,
                         viewer->CrcText, viewer->SecondMark, viewer->UnpackedSize,
                         viewer->PackedSize});
    viewer->ReadNextEntry();
  }
  v.type_id = viewer->TypeId;
  v.type_text = viewer->TypeText;
  v.type_index = viewer->TypeIndex;
  v.comment = viewer->Comment;
  v.auth = viewer->AuthText;
  v.damaged = viewer->Damaged;
  v.self_extracting = viewer->SelfExtracting;
  v.encrypted = viewer->Encrypted;
  v.solid = viewer->Solid;
  v.locked = viewer->Locked;
  v.paths = viewer->HasPaths;
  return v;
}

} // namespace veltest
