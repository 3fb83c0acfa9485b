// A small writer of base files for the tests, following the published Squish,
// Hudson and Fido *.MSG layouts byte by byte.  It shares nothing with the
// bases under test, so a fixture shows what another program would have made.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

// Collects a record field by field. Each call appends and returns the object itself, so a layout
// reads as one chain; numbers go low byte first whatever the host's order, 0x1234 as 34 12.
struct Bytes {
  std::string b;
  Bytes& u8(uint8_t v) { return b += char(v), *this; }
  Bytes& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  // A zero-padded field of n bytes.
  Bytes& fixed(const std::string& s, size_t n) {
    // Text longer than the field is cut at n bytes and then has no closing zero.
    std::string f = s.substr(0, n);
    f.resize(n, '\0');
    return b += f, *this;
  }
  // A length byte and the characters, padded to max + 1 bytes.
  Bytes& pstr(const std::string& s, size_t max) {
    // The length is taken from the uncut string, so s must not be longer than max.
    u8(uint8_t(s.size()));
    return fixed(s, max);
  }
  Bytes& raw(const std::string& s) { return b += s, *this; }
};

// The date goes in the high word and the time in the low one, with seconds 0. 14 March 2024, 10:15
// gives 0x586E and 0x51E0, together 0x586E51E0.
inline uint32_t PackDos(int y, int mo, int d, int h, int mi) {
  uint32_t date = uint32_t(((y - 1980) << 9) | (mo << 5) | d);
  uint32_t time = uint32_t((h << 11) | (mi << 5));
  return (date << 16) | time;
}

// ---- Squish ----
inline uint32_t SqHash(const std::string& s) {
  // Capitals are folded first, so "AB" and "ab" both give 0x672.
  uint32_t h = 0;
  for (char ch : s) {
    uint8_t c = uint8_t(ch);
    if (c >= 'A' && c <= 'Z')
      c = uint8_t(c + 32);
    h = (h << 4) + c;
    // The top four bits are folded back into the low byte; they stay set in h until the next shift
    // pushes them out.
    uint32_t g = h & 0xF0000000u;
    if (g)
      h |= (g >> 24) | g;
  }
  return h & 0x7FFFFFFFu;
}

struct SqMsg {
  std::string from, to, subject, ctl, text; // ctl: ^A lines back to back
  uint32_t attr = 0;
};

// Both lengths count the body alone, without the 28 bytes of the frame header.
struct SqFrame {
  uint32_t ofs = 0, next = 0, prev = 0, frame_length = 0, msg_length = 0, clen = 0;
  uint16_t type = 0;
  std::string body; // XMSG, control information and text
};

inline std::string SqXmsg(const SqMsg& m) {
  Bytes x;
  x.u32(m.attr).fixed(m.from, 36).fixed(m.to, 36).fixed(m.subject, 72);
  x.u16(2).u16(5020).u16(1).u16(0);   // orig
  x.u16(2).u16(5020).u16(100).u16(0); // dest
  uint32_t p = PackDos(2024, 3, 14, 10, 15);
  // The words are swapped because the date must come first in the file: 0x586E51E0 is written as
  // 6E 58 E0 51. The whole header comes to 238 bytes.
  x.u32((p << 16) | (p >> 16)).u32((p << 16) | (p >> 16)).u16(0).u32(0);
  for (int i = 0; i < 9; ++i)
    x.u32(0);
  x.u32(0).fixed("14 Mar 24  10:15:00", 20);
  return x.b;
}

// A whole Squish base: messages in order, then free frames of given lengths
// (in the free chain in that order).  Returns .SQD, .SQI.
struct SquishFiles {
  std::string sqd, sqi;
  std::vector<uint32_t> msg_ofs, free_ofs;
};

inline SquishFiles BuildSquish(const std::vector<SqMsg>& msgs, const std::vector<uint32_t>& free,
                               uint32_t max_msg = 0) {
  // Works in passes: frames get their offsets first, then their links, and the file header is
  // written last from both. Frames start at 256, behind the header. A message "Hi" without control
  // lines has a body of 238 + 3 = 241 bytes, so the next frame lies at 256 + 28 + 241 = 525.
  SquishFiles out;
  std::vector<SqFrame> frames;
  uint32_t at = 256;
  for (const auto& m : msgs) {
    SqFrame f;
    f.ofs = at;
    f.body = SqXmsg(m);
    // clen includes the closing zero of the control lines; without any, no zero is written and
    // clen stays 0.
    if (!m.ctl.empty())
      f.body += m.ctl + std::string(1, '\0'), f.clen = uint32_t(m.ctl.size() + 1);
    f.body += m.text + std::string(1, '\0');
    f.msg_length = f.frame_length = uint32_t(f.body.size());
    at += 28 + f.frame_length;
    out.msg_ofs.push_back(f.ofs);
    frames.push_back(f);
  }
  for (uint32_t len : free) {
    SqFrame f;
    f.ofs = at;
    f.type = 1;
    f.frame_length = len;
    f.body.assign(len, '\0');
    at += 28 + len;
    out.free_ofs.push_back(f.ofs);
    frames.push_back(f);
  }
  // Links: messages chain, free chain.
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Offset 0 ends a chain on either side.
    frames[i].prev = i ? out.msg_ofs[i - 1] : 0;
    frames[i].next = i + 1 < msgs.size() ? out.msg_ofs[i + 1] : 0;
  }
  for (size_t i = 0; i < free.size(); ++i) {
    // Free frames were added after the messages, so their index is shifted by the number of
    // messages.
    SqFrame& f = frames[msgs.size() + i];
    f.prev = i ? out.free_ofs[i - 1] : 0;
    f.next = i + 1 < free.size() ? out.free_ofs[i + 1] : 0;
  }
  Bytes h;
  h.u16(256).u16(0).u32(uint32_t(msgs.size())).u32(uint32_t(msgs.size())).u32(0).u32(0);
  // One above the highest number the index below gives out.
  h.u32(uint32_t(msgs.size() + 1)).fixed("fixture", 80);
  h.u32(msgs.empty() ? 0 : out.msg_ofs.front()).u32(msgs.empty() ? 0 : out.msg_ofs.back());
  h.u32(free.empty() ? 0 : out.free_ofs.front()).u32(free.empty() ? 0 : out.free_ofs.back());
  h.u32(at).u32(max_msg).u16(0).u16(28).fixed("", 124);
  out.sqd = h.b;
  for (const auto& f : frames) {
    Bytes fh;
    fh.u32(0xAFAE4453).u32(f.next).u32(f.prev).u32(f.frame_length).u32(f.msg_length);
    fh.u32(f.clen).u16(f.type).u16(0);
    out.sqd += fh.b + f.body;
  }
  Bytes idx;
  // Twelve bytes per message: frame offset, number from 1, hash of the addressee. Free frames have
  // no entry.
  for (size_t i = 0; i < msgs.size(); ++i)
    idx.u32(out.msg_ofs[i]).u32(uint32_t(i + 1)).u32(SqHash(msgs[i].to));
  out.sqi = idx.b;
  return out;
}

// ---- Hudson ----
struct HudMsg {
  uint16_t num;
  uint8_t board;
  std::string from, to, subject, text;
  uint8_t msg_attr = 0;
};

struct HudsonFiles {
  std::string info, idx, toidx, hdr, txt;
};

inline HudsonFiles BuildHudson(const std::vector<HudMsg>& msgs) {
  // Record n of the header, index and addressee files belongs to the same message, so each round
  // adds one to all three.
  HudsonFiles f;
  uint16_t high = 0, total = 0, active[200] = {};
  uint16_t block = 0;
  for (const auto& m : msgs) {
    uint16_t start = block, count = 0;
    // Text is cut into pieces of 255 characters, each filling a 256-byte block. 300 characters
    // take two blocks, 255 and 45, and an empty text takes none.
    for (size_t p = 0; p < m.text.size(); p += 255, ++count, ++block) {
      std::string part = m.text.substr(p, 255);
      f.txt += char(part.size()) + part + std::string(255 - part.size(), '\0');
    }
    Bytes h;
    h.u16(m.num).u16(0).u16(0).u16(0).u16(start).u16(count);
    h.u16(5020).u16(100).u16(5020).u16(1).u8(2).u8(2).u16(0);
    h.u8(m.msg_attr).u8(0).u8(m.board);
    h.pstr("10:15", 5).pstr("03-14-24", 8).pstr(m.to, 35).pstr(m.from, 35).pstr(m.subject, 72);
    f.hdr += h.b;
    // Bit 0 marks a deleted message. Its header and text stay, while both index files lose its
    // number and name, and it is left out of the counts.
    bool deleted = m.msg_attr & 1;
    f.idx += Bytes().u16(deleted ? 0xFFFF : m.num).u8(m.board).b;
    f.toidx += Bytes().pstr(deleted ? "* Deleted *" : m.to, 35).b;
    if (!deleted) {
      high = std::max(high, m.num);
      ++total;
      // Boards are numbered from 1 to 200; another number would fall outside the array.
      ++active[m.board - 1];
    }
  }
  Bytes i;
  i.u16(1).u16(high).u16(total);
  for (uint16_t a : active)
    i.u16(a);
  f.info = i.b;
  return f;
}

// ---- Fido *.MSG ----
inline std::string FidoMsg(const std::string& from, const std::string& to,
                           const std::string& subject, const std::string& date,
                           const std::string& text, uint16_t attr = 0) {
  Bytes m;
  // The fixed part is 190 bytes long; the text follows it directly and ends with a zero.
  m.fixed(from, 36).fixed(to, 36).fixed(subject, 72).fixed(date, 20);
  m.u16(0).u16(100).u16(1).u16(0).u16(5020).u16(5020); // read, dnode, onode, cost, onet, dnet
  m.u32(0).u32(0).u16(0).u16(attr).u16(0);
  return m.b + text + std::string(1, '\0');
}

} // namespace fixture
