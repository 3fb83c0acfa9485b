// Unit PclZmodem.
#include "files/protocols/zmodem_wire.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "files/protocols/zmodem_engine.h"
#include "foundation/helpers/crc32.h"

namespace vel {

using zmodem::HeaderPos;
using zmodem::Zd;

namespace {

const char kHexDigits[] = "0123456789abcdef";
const uint8_t kCancelSeq[16] = {24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8};

void PutHex(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

int HexValue(uint8_t c) {
  const char* p = std::strchr(kHexDigits, c);
  return (c && p) ? int(p - kHexDigits) : -1;
}

// Eight bytes at a time: true when some byte of the word may be one of the
// values sought.  A zero byte of (word xor value) shows as its top bit; the
// borrow may also mark a byte above a true hit, never one when there is none.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t ZeroByteIn(uint64_t v) { return (v - kOnes) & ~v & (kOnes * 0x80); }
uint64_t Word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// ZDLE, or XON or XOFF with or without bit 7 ((c and 7D) = 11 is exactly
// those four).
bool MayHoldDataSpecial(uint64_t w) {
  return (ZeroByteIn(w ^ (kOnes * ZDLE)) | ZeroByteIn((w & (kOnes * 0x7D)) ^ (kOnes * 0x11))) != 0;
}
// What the sender escapes without escape-all, and CR, taken without bit 7 (a
// superset: 98 and 8D are looked at byte by byte).
bool MayNeedEscape(uint64_t w) {
  const uint64_t m = w & (kOnes * 0x7F);
  return (ZeroByteIn(m ^ (kOnes * 0x0D)) | ZeroByteIn(m ^ (kOnes * 0x10)) |
          ZeroByteIn((m & (kOnes * 0x7D)) ^ (kOnes * 0x11)) | ZeroByteIn(m ^ (kOnes * 0x18))) != 0;
}
} // namespace

// ---------------------------------------------------------------- wire layer

void BuildEscapeTable(TZmodemData& Z) {
  for (int c = 0; c < 256; ++c) {
    bool esc = false;
    if (Z.EscapeAll && (c & 0x60) == 0)
      esc = true;
    switch (c) {
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x18:
    case 0x90:
    case 0x91:
    case 0x93:
      esc = true;
      break;
    default:
      break;
    }
    Z.Escape[c] = esc;
  }
}

size_t EscapeInto(TZmodemData& Z, const uint8_t* data, size_t len, uint8_t* out) {
  size_t n = 0;
  uint8_t last = Z.LastSent;
  size_t i = 0;
  while (i < len) {
    // Most words need nothing: they go as they are, eight bytes a step.
    if (!Z.EscapeAll) {
      for (; i + 8 <= len && !MayNeedEscape(Word(data + i)); i += 8, n += 8)
        std::memcpy(out + n, data + i, 8);
      if (i > 0)
        last = out[n - 1];
    }
    // The rest of a word that may need something, byte by byte.
    const size_t stop = std::min(len, i + 8);
    for (; i < stop; ++i) {
      uint8_t c = data[i];
      // A CR after "@" could start a Telenet escape, so it goes escaped.
      if (Z.Escape[c] || ((c & 0x7F) == 0x0D && (last & 0x7F) == 0x40)) {
        out[n++] = ZDLE;
        c ^= 0x40;
      }
      out[n++] = c;
      last = c;
    }
  }
  Z.LastSent = last;
  return n;
}

void SendZmodemChar(TProtocolState& P, uint8_t c) {
  uint8_t buf[2];
  size_t n = EscapeInto(Zd(P), &c, 1, buf);
  P.Port->PutBlock(buf, n);
}

void SendHexHeader(TProtocolState& P, uint8_t type) {
  TZmodemData& Z = Zd(P);
  std::string out = {char(ZPAD), char(ZPAD), char(ZDLE), char(ZHEX)};
  uint16_t crc = Crc16Direct(type, 0);
  PutHex(out, type);
  for (uint8_t b : Z.TransHdr) {
    PutHex(out, b);
    crc = Crc16Direct(b, crc);
  }
  PutHex(out, uint8_t(crc >> 8));
  PutHex(out, uint8_t(crc));
  out += '\r';
  out += char(0x8A);
  if (type != ZFIN && type != ZACK)
    out += char(0x11);
  P.Port->PutString(out);
  Z.LastSent = uint8_t(out.back());
  Z.LastFrame = type;
}

void SendBinaryHeader(TProtocolState& P, uint8_t type) {
  TZmodemData& Z = Zd(P);
  uint8_t raw[9];
  raw[0] = type;
  std::memcpy(raw + 1, Z.TransHdr, 4);
  size_t n = 5;
  if (Z.UseCrc32) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < 5; ++i)
      crc = UpdateCrc32(raw[i], crc);
    crc = ~crc;
    for (int i = 0; i < 4; ++i)
      raw[n++] = uint8_t(crc >> (8 * i));
  } else {
    uint16_t crc = 0;
    for (size_t i = 0; i < 5; ++i)
      crc = Crc16Direct(raw[i], crc);
    raw[n++] = uint8_t(crc >> 8);
    raw[n++] = uint8_t(crc);
  }
  uint8_t out[3 + 18];
  out[0] = ZPAD;
  out[1] = ZDLE;
  out[2] = Z.UseCrc32 ? ZBIN32 : ZBIN;
  Z.LastSent = out[2];
  size_t len = 3 + EscapeInto(Z, raw, n, out + 3);
  P.Port->PutBlock(out, len);
  Z.LastFrame = type;
}

void BuildDataSubpacket(TProtocolState& P, const uint8_t* data, int32_t len) {
  TZmodemData& Z = Zd(P);
  uint8_t* out = Z.WorkBuf.data();
  size_t n = EscapeInto(Z, data, size_t(len), out);
  out[n++] = ZDLE;
  out[n++] = Z.Terminator;
  uint8_t crcbytes[4];
  size_t nc;
  if (Z.UseCrc32) {
    uint32_t crc = UpdateCrc32Block(data, size_t(len), 0xFFFFFFFFu);
    crc = ~UpdateCrc32(Z.Terminator, crc);
    for (int i = 0; i < 4; ++i)
      crcbytes[i] = uint8_t(crc >> (8 * i));
    nc = 4;
  } else {
    uint16_t crc = 0;
    for (int32_t i = 0; i < len; ++i)
      crc = Crc16Direct(data[i], crc);
    crc = Crc16Direct(Z.Terminator, crc);
    crcbytes[0] = uint8_t(crc >> 8);
    crcbytes[1] = uint8_t(crc);
    nc = 2;
  }
  Z.LastSent = Z.Terminator;
  n += EscapeInto(Z, crcbytes, nc, out + n);
  if (Z.Terminator == ZCRCW)
    out[n++] = 0x11;
  Z.WorkLen = n;
  Z.DataLen = len;
}

void SendDataSubpacket(TProtocolState& P, bool file_data) {
  TZmodemData& Z = Zd(P);
  P.Port->PutBlock(Z.WorkBuf.data(), Z.WorkLen);
  if (!file_data)
    return;
  P.LastBlockSize = Z.DataLen;
  P.BytesTransferred += Z.DataLen;
  P.FileOfs += Z.DataLen;
  P.BytesRemaining = std::max<int64_t>(0, P.BytesRemaining - Z.DataLen);
  // Progress reaches the main thread with the status timer: a forced notice
  // per subpacket would cost a round trip to the main thread for each one.
}

// One header character: flow control skipped, bit 7 dropped, CANs counted.
// Returns -1 when nothing waits or the line was cancelled.
static int HeaderChar(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  for (;;) {
    int c = ProtGetChar(P);
    if (c < 0)
      return -1;
    c &= 0x7F;
    if (c == 0x11 || c == 0x13)
      continue;
    if (c == ZDLE) {
      if (++Z.CanCount >= 5) {
        P.ProtocolStatus = psCancelRequested;
        P.ForceStatus = true;
        return -1;
      }
    } else {
      Z.CanCount = 0;
    }
    return c;
  }
}

// Bytes of a subpacket that are not data as they stand: ZDLE and flow control.
static constexpr std::array<bool, 256> kDataSpecial = [] {
  std::array<bool, 256> t{};
  for (int c : {int(ZDLE), 0x11, 0x13, 0x91, 0x93})
    t[size_t(c)] = true;
  return t;
}();

// One data character of a binary header or subpacket: flow control skipped,
// ZDLE sequences undone.  Returns -1 when nothing (complete) waits, or
// 0x100 | end code for a subpacket end.
static int DataChar(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  for (;;) {
    int c;
    if (!Z.ZdlePending) {
      c = ProtGetChar(P);
      if (c < 0)
        return -1;
      if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) {
        Z.FlowSeen = true;
        continue;
      }
      if (c != ZDLE) {
        Z.CanCount = 0;
        return c;
      }
      ++Z.CanCount;
      Z.ZdlePending = true;
    }
    c = ProtGetChar(P);
    if (c < 0)
      return -1;
    if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93)
      continue;
    Z.ZdlePending = false;
    if (c == ZDLE) {
      if (++Z.CanCount >= 5) {
        P.ProtocolStatus = psCancelRequested;
        P.ForceStatus = true;
        return -1;
      }
      Z.ZdlePending = true;
      continue;
    }
    Z.CanCount = 0;
    switch (c) {
    case ZCRCE:
    case ZCRCG:
    case ZCRCQ:
    case ZCRCW:
      return 0x100 | c;
    case ZRUB0:
      return 0x7F;
    case ZRUB1:
      return 0xFF;
    default:
      return c ^ 0x40;
    }
  }
}

void ReceiveHeader(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  while (P.ProtocolError == 0 && P.ProtocolStatus != psCancelRequested) {
    if (Z.HeaderState == 4)
      Z.HeaderState = 0;
    if (Z.HeaderState < 3) {
      int c = HeaderChar(P);
      if (c < 0)
        return;
      switch (Z.HeaderState) {
      case 0:
        if (c == ZPAD) {
          Z.HeaderState = 1;
          P.ProtocolStatus = psGotHeaderPart;
        }
        break;
      case 1:
        if (c == ZDLE)
          Z.HeaderState = 2;
        else if (c != ZPAD)
          Z.HeaderState = 0;
        break;
      case 2:
        if (c == ZBIN || c == ZBIN32 || c == ZHEX) {
          Z.HeaderKind = uint8_t(c);
          Z.HeaderState = 3;
          Z.HexCount = Z.BinCount = 0;
          Z.HexPending = false;
          Z.HexBad = false;
          Z.ZdlePending = false;
        } else {
          Z.HeaderState = 0;
        }
        break;
      }
      continue;
    }
    // Collecting the type, P0..P3 and the CRC.
    const int need = Z.HeaderKind == ZBIN32 ? 9 : 7;
    if (Z.HeaderKind == ZHEX) {
      int c = HeaderChar(P);
      if (c < 0)
        return;
      int v = HexValue(uint8_t(c));
      if (v < 0) {
        Z.HexBad = true; // the header fails its check
        v = 0;
      }
      if (!Z.HexPending) {
        Z.HexAcc = uint8_t(v << 4);
        Z.HexPending = true;
        continue;
      }
      Z.HexPending = false;
      Z.HdrBytes[Z.BinCount++] = uint8_t(Z.HexAcc | v);
    } else {
      int c = DataChar(P);
      if (c < 0)
        return;
      Z.HdrBytes[Z.BinCount++] = uint8_t(c); // an end code here fails the CRC
    }
    if (Z.BinCount < need)
      continue;
    bool ok;
    if (Z.HeaderKind == ZBIN32) {
      uint32_t crc = 0xFFFFFFFFu;
      for (int i = 0; i < 9; ++i)
        crc = UpdateCrc32(Z.HdrBytes[i], crc);
      ok = crc == 0xDEBB20E3u;
    } else {
      uint16_t crc = 0;
      for (int i = 0; i < 7; ++i)
        crc = Crc16Direct(Z.HdrBytes[i], crc);
      ok = crc == 0;
    }
    Z.HeaderState = 4;
    if (!ok || (Z.HeaderKind == ZHEX && Z.HexBad)) {
      P.ProtocolStatus = psBlockCheckError;
      ++P.TotalErrors;
      return;
    }
    uint8_t type = Z.HdrBytes[0];
    if (type == ZEOF && Z.LastFrame == ZRPOS) {
      // A ZEOF sent before the sender saw our ZRPOS.
      Z.HeaderState = 0;
      Z.EofDropped = true;
      P.ProtocolStatus = psOK;
      continue;
    }
    Z.RcvType = type;
    std::memcpy(Z.RcvHdr, Z.HdrBytes + 1, 4);
    if (Z.LastFrame == ZACK || Z.LastFrame == ZRPOS || Z.LastFrame == ZDATA || Z.LastFrame == ZEOF)
      Z.LastPos = HeaderPos(Z.RcvHdr);
    Z.LastFrame = type;
    Z.Crc32Header = Z.HeaderKind == ZBIN32;
    P.ProtocolStatus = psGotHeader;
    return;
  }
}

bool ReceiveDataSubpacket(TProtocolState& P, uint8_t* buffer) {
  TZmodemData& Z = Zd(P);
  if (Z.DataPhase == 0 && Z.RcvCount == 0 && Z.CrcCount == 0 && !Z.ZdlePending)
    Z.RxCrc = Z.Crc32Header ? 0xFFFFFFFFu : 0;
  const bool c32 = Z.Crc32Header;
  while (P.ProtocolStatus != psCancelRequested) {
    if (Z.DataPhase == 0 && !Z.ZdlePending) {
      // The bytes that need no undoing are taken straight from the read-ahead
      // and checked as one run.
      if (!ProtFillIn(P))
        return false;
      const uint8_t* from = P.InCache + P.InHead;
      size_t room = Z.RcvCount < Z.RxMaxBlock ? size_t(Z.RxMaxBlock - Z.RcvCount) : 0;
      size_t run = 0;
      const size_t avail = std::min(room, P.InLen - P.InHead);
      uint8_t* to = buffer + Z.RcvCount;
      if (c32) {
        // Copied and checked eight bytes a step while no word holds a ZDLE
        // or flow control.
        uint32_t crc = Z.RxCrc;
        for (; run + 8 <= avail && !MayHoldDataSpecial(Word(from + run)); run += 8) {
          std::memcpy(to + run, from + run, 8);
          crc = UpdateCrc32By8(from + run, crc);
        }
        for (; run < avail && !kDataSpecial[from[run]]; ++run) {
          to[run] = from[run];
          crc = UpdateCrc32(from[run], crc);
        }
        Z.RxCrc = crc;
      } else {
        uint16_t crc = uint16_t(Z.RxCrc);
        for (; run < avail && !kDataSpecial[from[run]]; ++run) {
          to[run] = from[run];
          crc = Crc16Direct(from[run], crc);
        }
        Z.RxCrc = crc;
      }
      if (run > 0) {
        Z.RcvCount += int32_t(run);
        P.InHead += run;
        Z.CanCount = 0;
        continue;
      }
    }
    int c = DataChar(P);
    if (c < 0)
      return false;
    if (Z.DataPhase == 0) {
      if (c & 0x100) {
        Z.RxEnd = uint8_t(c);
        Z.DataPhase = 1;
        Z.CrcCount = 0;
        Z.RxCrc =
            c32 ? UpdateCrc32(uint8_t(c), Z.RxCrc) : Crc16Direct(uint8_t(c), uint16_t(Z.RxCrc));
        continue;
      }
      if (Z.RcvCount >= Z.RxMaxBlock) {
        Z.DataPhase = 0;
        Z.RcvCount = 0;
        P.ProtocolStatus = psLongPacket;
        ++P.BlockErrors;
        ++P.TotalErrors;
        return true;
      }
      buffer[Z.RcvCount++] = uint8_t(c);
      Z.RxCrc = c32 ? Crc32Table[(Z.RxCrc ^ uint8_t(c)) & 0xFF] ^ (Z.RxCrc >> 8)
                    : Crc16Direct(uint8_t(c), uint16_t(Z.RxCrc));
      continue;
    }
    Z.RxCrc = c32 ? UpdateCrc32(uint8_t(c), Z.RxCrc) : Crc16Direct(uint8_t(c), uint16_t(Z.RxCrc));
    if (++Z.CrcCount < (c32 ? 4 : 2))
      continue;
    bool ok = ((c & 0x100) == 0) && (c32 ? Z.RxCrc == 0xDEBB20E3u : uint16_t(Z.RxCrc) == 0);
    Z.DataLen = Z.RcvCount;
    Z.DataPhase = 0;
    Z.RcvCount = 0;
    Z.CrcCount = 0;
    if (!ok) {
      P.ProtocolStatus = psBlockCheckError;
      ++P.BlockErrors;
      ++P.TotalErrors;
      return true;
    }
    switch (Z.RxEnd & 0xFF) {
    case ZCRCE:
      P.ProtocolStatus = psGotCrcE;
      break;
    case ZCRCG:
      P.ProtocolStatus = psGotCrcG;
      break;
    case ZCRCW:
      P.ProtocolStatus = psGotCrcW;
      break;
    default:
      P.ProtocolStatus = psGotCrcQ;
      break;
    }
    return true;
  }
  return false;
}

void SendZmodemCancel(TProtocolState& P) {
  size_t waiting = P.Port->OutBuffUsed();
  if (P.BlockLen > 0 && waiting >= size_t(P.BlockLen))
    P.BytesTransferred = std::max<int64_t>(
        0,
        P.BytesTransferred + int64_t(waiting / size_t(P.BlockLen)) * P.Overhead - int64_t(waiting));
  P.Port->FlushOutBuffer();
  P.Port->PutBlock(kCancelSeq, sizeof kCancelSeq);
  P.ProtocolStatus = psCancelRequested;
  P.ForceStatus = true;
}

void SendAttention(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  for (size_t i = 0; i < 32 && Z.Attention[i]; ++i) {
    uint8_t c = Z.Attention[i];
    if (c == 0xDE)
      P.Port->SendPendingOutput(); // what came before goes before the pause
    if (c == 0xDD)
      P.Port->SendBreak();
    else if (c == 0xDE)
      P.Port->GetClock().SleepMs(18 * plat::kTickMs);
    else
      P.Port->PutChar(c);
  }
}

void ParseReceiverInit(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  Z.RcvBufSize = uint32_t(Z.RcvHdr[ZP0]) | uint32_t(Z.RcvHdr[ZP1]) << 8;
  Z.UseCrc32 = (Z.RcvHdr[ZF0] & CANFC32) != 0;
  P.BlockCheckMethod = Z.UseCrc32 ? bcmCrc32 : bcmCrc16;
  Z.EscapeAll = (Z.RcvHdr[ZF0] & ESCCTL) != 0;
  BuildEscapeTable(Z);
}

} // namespace vel
