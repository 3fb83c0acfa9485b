#include "files/pclzmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/crc32.h"
#include "platform/clock.h"

namespace vel {

namespace {

const char kHexDigits[] = "0123456789abcdef";
const uint8_t kCancelSeq[16] = {24, 24, 24, 24, 24, 24, 24, 24, 8, 8, 8, 8, 8, 8, 8, 8};

TZmodemData& Zd(TProtocolState& P) { return *P.Zm; }
int64_t NowMs() { return plat::Clock().MonotonicMs(); }

void ArmTimeout(TProtocolState& P, int32_t ticks) {
  P.Port->SetTimerTrigger(P.TimeoutTimer, ticks, true);
}
bool TimedOut(TProtocolState& P, uint16_t trigger) {
  return trigger != 0 && trigger == P.TimeoutTimer &&
         P.Port->TimerTicksRemaining(P.TimeoutTimer) == 0;
}

int64_t HeaderPos(const uint8_t* h) {
  return int64_t(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 |
                 uint32_t(h[3]) << 24);
}
void SetPos(uint8_t* h, int64_t pos) {
  uint32_t v = uint32_t(pos);
  h[0] = uint8_t(v);
  h[1] = uint8_t(v >> 8);
  h[2] = uint8_t(v >> 16);
  h[3] = uint8_t(v >> 24);
}

void PutHex(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

int HexValue(uint8_t c) {
  const char* p = std::strchr(kHexDigits, c);
  return (c && p) ? int(p - kHexDigits) : -1;
}

// How long a receiver waits for data before it asks for it again.
int32_t DataWait(const TProtocolState& P) { return std::min(P.HandshakeWait, kZmodemResendWait); }

// Counts an error against a limit; past it the transfer ends with -6008.
bool CountError(TProtocolState& P, int32_t limit) {
  ++P.BlockErrors;
  ++P.TotalErrors;
  if (P.BlockErrors > limit) {
    SendZmodemCancel(P);
    P.ProtocolError = ecTooManyErrors;
    return true;
  }
  return false;
}

// What a waiting state found.
enum class THdr { None, Timeout, Bad, Good, Cancel };

THdr WaitForHeader(TProtocolState& P, uint16_t trigger) {
  if (TimedOut(P, trigger)) {
    P.ProtocolStatus = psTimeout;
    return THdr::Timeout;
  }
  // Only what this read finds counts: a bad subpacket or header already
  // answered leaves its status behind, and taking it again would ask the
  // sender for the same place twice.
  if (!ProtCharReady(P) && Zd(P).HeaderState == 0)
    return P.ProtocolStatus == psCancelRequested ? THdr::Cancel : THdr::None;
  if (P.ProtocolStatus != psCancelRequested)
    P.ProtocolStatus = psOK;
  ReceiveHeader(P);
  if (P.ProtocolStatus == psCancelRequested)
    return THdr::Cancel;
  if (P.ProtocolStatus == psGotHeader)
    return THdr::Good;
  if (P.ProtocolStatus == psBlockCheckError) {
    Zd(P).HeaderState = 0;
    return THdr::Bad;
  }
  return THdr::None;
}

void StartTimer(TProtocolState& P) {
  P.TimerStart = P.Port->GetClock().Ticks();
  P.TimerPending = true;
  P.ElapsedTicks = 0;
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

// ---------------------------------------------------------------- set-up

static bool AllocZmodemBuffers(TZmodemData& Z, bool big) {
  try {
    // A receiver takes subpackets of up to 8 KB whatever it sends itself.
    Z.DataBuf.assign(kZmodemMaxSubpacket, 0);
    Z.WorkBuf.assign(big ? 16384 + 64 : 2048 + 64, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int InitZmodem(TProtocolState& P) {
  delete P.Zm;
  P.Zm = new (std::nothrow) TZmodemData();
  if (!P.Zm || !AllocZmodemBuffers(*P.Zm, false)) {
    delete P.Zm;
    P.Zm = nullptr;
    return ecOutOfMemory;
  }
  TZmodemData& Z = *P.Zm;
  P.Batch = true;
  P.BlockCheckMethod = bcmCrc32;
  P.BlockLen = 1024;
  Z.FullBlockLen = 1024;
  P.Overhead = 20;
  P.TurnDelay = 0;
  P.FinishWait = 364;
  P.HandshakeWait = 1092;
  Z.UseCrc32 = true;
  Z.Recover = false;
  Z.FileMgmt = zfoWriteNewer;
  Z.OptionOverride = false;
  Z.FinishRetry = 3;
  Z.EscapeAll = false;
  BuildEscapeTable(Z);
  P.PrepareWritingProc = ZmodemPrepareWriting;
  P.FinishWritingProc = ZmodemFinishWriting;
  return 0;
}

void DoneZmodem(TProtocolState& P) {
  delete P.Zm;
  P.Zm = nullptr;
  SetDefaultFileCallbacks(P);
}

int SetZmodem8KBlocks(TProtocolState& P, bool on) {
  if ((P.ProtocolType != ptZmodem && P.ProtocolType != ptZmodem8K) || !P.Zm)
    return ecProtocolNotSupported;
  TZmodemData& Z = *P.Zm;
  if (Z.Use8K == on)
    return 0;
  if (!AllocZmodemBuffers(Z, on))
    return ecOutOfMemory;
  Z.Use8K = on;
  if (on)
    P.Flags |= apZmodem8K;
  else
    P.Flags &= ~apZmodem8K;
  P.BlockLen = Z.FullBlockLen = on ? 8192 : 1024;
  return 0;
}

int SetZmodemFinishRetry(TProtocolState& P, int32_t count) {
  if ((P.ProtocolType != ptZmodem && P.ProtocolType != ptZmodem8K) || !P.Zm)
    return ecProtocolNotSupported;
  P.Zm->FinishRetry = count;
  return 0;
}

static void ResetZmodemCommon(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  ResetProtocolStatus(P);
  ShowFirstProtocolStatus(P);
  P.TimerPending = false;
  Z.HeaderState = 0;
  Z.DataPhase = 0;
  Z.RcvCount = 0;
  Z.CrcCount = 0;
  Z.ZdlePending = false;
  Z.CanCount = 0;
  Z.LastFrame = 0;
  Z.FileAnnounced = false;
  Z.BlockHalved = false;
  P.BlockLen = Z.FullBlockLen;
  P.ProtocolError = 0;
}

void PrepareZmodemReceive(TProtocolState& P) {
  ResetZmodemCommon(P);
  // What already waits is kept: a sender that started first has its "rz" and
  // ZRQINIT there, and dropping them would leave it waiting for its own retry
  // while we wait out the settling time.  Stray keys are skipped by the header
  // hunt anyway.
  Zd(P).RcvFrame = ZRINIT;
  Zd(P).State = rzStart;
}

void PrepareZmodemTransmit(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  size_t need = Z.Use8K ? kZmodemMinOutBuf8K : kZmodemMinOutBuf;
  if (plat::TCmComPort::OutBufferSize < need) {
    P.ProtocolError = ecBufferTooSmall;
    return;
  }
  ResetZmodemCommon(P);
  Z.MinBlockLen = 0;
  Z.GrowBackLen = Z.FullBlockLen;
  P.ForceStatus = false;
  Z.State = tzStart;
}

// ---------------------------------------------------------------- files

// Errors that concern one received name (a link, a file where a directory
// should be, a part that cannot be made): that file is refused and the batch
// goes on.  Anything else (a full disk, a failing device) ends the transfer.
static bool NameError(int err) {
  switch (err) {
  case ELOOP:
  case ENOTDIR:
  case EISDIR:
  case EEXIST:
  case ENOENT:
  case EACCES:
  case EPERM:
  case ENAMETOOLONG:
  case EMLINK:
    return true;
  default:
    return false;
  }
}

// Opens the directory a received file goes into.  A name the sender gave
// (rel, below the receive directory) is walked part by part without
// following links, making the directories it names; a name the accept
// handler chose is the local side's own and is opened as it stands.  Returns
// the descriptor or -errno; leaf is the file's own name.
static int OpenReceiveDir(TProtocolState& P, std::string& leaf) {
  TZmodemData& Z = Zd(P);
  std::string dir = P.DestDir.empty() ? std::string(".") : P.DestDir;
  std::string base = dir;
  if (base.back() != '/')
    base += '/';
  std::string rel;
  if (!Z.RxRelName.empty() && P.PathName == base + Z.RxRelName) {
    rel = Z.RxRelName;
  } else {
    size_t cut = P.PathName.find_last_of('/');
    dir = cut == std::string::npos ? "." : cut == 0 ? "/" : P.PathName.substr(0, cut);
    rel = cut == std::string::npos ? P.PathName : P.PathName.substr(cut + 1);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    return -errno;
  size_t from = 0;
  for (size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
    std::string part = rel.substr(from, slash - from);
    const int how = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int nfd = ::openat(dfd, part.c_str(), how);
    if (nfd < 0 && errno == ENOENT && (::mkdirat(dfd, part.c_str(), 0755) == 0 || errno == EEXIST))
      nfd = ::openat(dfd, part.c_str(), how);
    int err = errno;
    ::close(dfd);
    if (nfd < 0)
      return -err;
    dfd = nfd;
  }
  leaf = rel.substr(from);
  return dfd;
}

void ZmodemPrepareWriting(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  P.FileBuffer.assign(kFileBufferSize, 0);
  if (Z.Recover)
    Z.ConvOption |= 3;
  auto skip = [&](int status) {
    P.ProtocolStatus = status;
    P.FileBuffer.clear();
  };
  auto fail = [&](int err) {
    if (NameError(err))
      return skip(psCantWriteFile);
    P.FileBuffer.clear();
    ReportProtocolError(P, -DosErrorFromErrno(err));
  };
  std::string leaf;
  int dfd = OpenReceiveDir(P, leaf);
  if (dfd < 0)
    return fail(-dfd);
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dfd};
  struct stat st {};
  bool exists = ::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return fail(errno);
  // A link or anything but a plain file under the name is never written
  // through.
  if (exists && !S_ISREG(st.st_mode))
    return skip(psCantWriteFile);
  int64_t local_size = exists ? int64_t(st.st_size) : 0;
  uint32_t local_date = exists ? uint32_t(st.st_mtime) : 0;
  int64_t start = 0;
  bool append = false, rename = false;
  P.InitFilePos = 0;
  Z.WriteBase = 0;
  const bool newer = Z.FileDateUnix > local_date + 1;
  if (exists && local_size < P.SrcFileLen && (Z.ConvOption & 3) == 3) {
    start = local_size;
    P.InitFilePos = local_size;
  } else if ((Z.FileMgmt & 0x80) && !exists) {
    return skip(psFileDoesntExist);
  } else {
    switch (Z.FileMgmt & kZmodemMgmtMask) {
    case zfoWriteNewerLonger:
      if (exists && !newer && local_size >= P.SrcFileLen)
        return skip(psCantWriteFile);
      break;
    case zfoWriteAppend:
      append = exists;
      break;
    case zfoWriteDifferent:
      if (exists && local_size == P.SrcFileLen &&
          (local_date > Z.FileDateUnix ? local_date - Z.FileDateUnix
                                       : Z.FileDateUnix - local_date) <= 1)
        return skip(psCantWriteFile);
      break;
    case zfoWriteCrc:
    case zfoWriteNewer:
      if (exists && !newer)
        return skip(psCantWriteFile);
      break;
    case zfoNoOption:
    case zfoWriteClobber:
      break;
    case kZmodemWriteChange:
      // The sender asked that an existing file be kept: the incoming one
      // gets a name of its own.
      rename = exists;
      break;
    default:
      // zfoWriteProtect, and options we do not know: nothing is overwritten.
      if (exists)
        return skip(psCantWriteFile);
      break;
    }
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (start == 0 && !append)
    flags |= O_TRUNC;
  int fd = -1;
  if (rename) {
    for (int n = 1; n <= 999 && fd < 0; ++n) {
      std::string name = leaf + "." + std::to_string(n);
      fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) {
        size_t cut = P.PathName.find_last_of('/');
        P.PathName =
            (cut == std::string::npos ? std::string() : P.PathName.substr(0, cut + 1)) + name;
      } else if (errno != EEXIST) {
        return fail(errno);
      }
    }
    if (fd < 0)
      return skip(psCantWriteFile);
  } else {
    fd = ::openat(dfd, leaf.c_str(), flags, 0644);
    if (fd < 0)
      return fail(errno);
  }
  P.FileHandle = fd;
  // An appended file keeps its own bytes: the incoming file starts at 0 on
  // the line and at the old end on disk.
  Z.WriteBase = append ? local_size : 0;
  P.FileOfs = start;
  P.StartOfs = P.LastOfs = start + Z.WriteBase;
  P.EndOfs = P.StartOfs + int64_t(kFileBufferSize);
  P.BytesTransferred = start;
  P.BytesRemaining = std::max<int64_t>(0, P.SrcFileLen - start);
  P.FileOpen = true;
}

void ZmodemFinishWriting(TProtocolState& P) {
  if (!P.FileOpen)
    return;
  bool ok = FlushFileBuffer(P);
  // The date goes on the open file: its name may meanwhile lead elsewhere.
  if (ok && P.ProtocolError == 0 && Zd(P).FileDateUnix) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(Zd(P).FileDateUnix);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::futimens(P.FileHandle, ts);
  }
  if (::close(P.FileHandle) != 0 && ok) {
    ReportProtocolError(P, -DosErrorFromErrno(errno));
    ok = false;
  }
  P.FileHandle = -1;
  P.FileOpen = false;
  P.FileBuffer.clear();
  P.FileBuffer.shrink_to_fit();
}

// ---------------------------------------------------------------- receiver

static bool RxWrite(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  if (Z.GatherOff && P.FileOfs - Z.CleanSince >= kZmodemCleanStretch) {
    P.Port->SetInputGathering(true);
    Z.GatherOff = false;
  }
  int64_t wire = P.FileOfs;
  P.FileOfs = wire + Z.WriteBase;
  bool failed = P.WriteProtocolBlock(P, Z.DataBuf.data(), Z.DataLen);
  P.FileOfs = wire;
  if (failed)
    return false;
  P.FileOfs += Z.DataLen;
  P.LastBlockSize = Z.DataLen;
  P.BytesTransferred = P.FileOfs;
  P.BytesRemaining = std::max<int64_t>(0, P.SrcFileLen - P.FileOfs);
  Z.DataSinceSync = true;
  return true;
}

static void RxFinishFile(TProtocolState& P) {
  P.FinishWritingProc(P);
  P.LogFileProc(P, P.ProtocolError ? lfReceiveFail : lfReceiveOk);
  P.TimerPending = false;
}

static void ReadFileInfo(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  const char* d = reinterpret_cast<const char*>(Z.DataBuf.data());
  size_t len = size_t(Z.DataLen), i = 0;
  std::string name;
  while (i < len && d[i] && name.size() < 254)
    name += d[i++];
  while (i < len && d[i])
    ++i;
  ++i;
  std::string size;
  while (i < len && d[i] && d[i] != ' ' && size.size() < 255)
    size += d[i++];
  if (i < len && d[i] == ' ')
    ++i;
  std::string date;
  while (i < len && d[i] && d[i] != ' ')
    date += d[i++];
  std::string safe = (P.Flags & apHonorDirectory) ? SafeReceivedPath(name) : SafeReceivedName(name);
  if (P.UpcaseFileNames)
    safe = UpperAscii(safe);
  if (safe.empty()) {
    P.PathName.clear();
  } else {
    std::string dir = P.DestDir;
    if (!dir.empty() && dir.back() != '/')
      dir += '/';
    P.PathName = dir + safe;
  }
  Zd(P).RxRelName = safe;
  int64_t sz = 0;
  bool digits = !size.empty();
  for (char c : size)
    if (c < '0' || c > '9')
      digits = false;
  if (digits && size.size() < 19)
    sz = std::stoll(size);
  P.SrcFileLen = sz;
  P.BytesRemaining = sz;
  P.BytesTransferred = 0;
  uint32_t unix_date =
      date.empty() ? NowAsUnixSeconds() : OctalToLong(TrimProtocolNumberField(date));
  Z.FileDateUnix = unix_date;
  P.SrcFileDate = UnixSecondsToDosDate(unix_date);
}

static bool RxState(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  plat::TCmComPort& port = *P.Port;
  auto to_abort = [&] {
    Z.State = rzAbort;
    return true;
  };
  switch (Z.State) {
  case rzStart:
    Z.CanCount = 0;
    std::memset(Z.TransHdr, 0, 4);
    Z.TransHdr[ZF0] = kZrinitFlags;
    Z.State = rzSendInit;
    // After a file the sender waits for our ZRINIT (or ZSKIP): it goes at
    // once.  At the start and after errors the sender gets time to settle.
    if (Z.AnswerAtOnce) {
      Z.AnswerAtOnce = false;
      Z.SendInitNow = true;
      return true;
    }
    ArmTimeout(P, 9);
    return false;

  case rzSendInit:
    // Bytes from the sender (its ZRQINIT) mean it is there: no need to wait.
    if (!TimedOut(P, trigger) && !Z.SendInitNow && !ProtCharReady(P))
      return false;
    Z.SendInitNow = false;
    std::memset(Z.TransHdr, 0, 4);
    if (Z.RcvFrame == ZRINIT)
      Z.TransHdr[ZF0] = kZrinitFlags;
    SendHexHeader(P, Z.RcvFrame);
    Z.RcvFrame = ZRINIT;
    Z.HeaderState = 0;
    ArmTimeout(P, P.HandshakeWait);
    Z.State = rzWaitHeader;
    return ProtCharReady(P);

  case rzWaitHeader: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel)
      return to_abort();
    if (h != THdr::Good) {
      Z.State = CountError(P, P.HandshakeRetry) ? rzFinish : rzStart;
      return true;
    }
    switch (Z.RcvType) {
    case ZRQINIT:
      // The sender is there and waits for our ZRINIT: no settling wait.
      Z.AnswerAtOnce = true;
      Z.State = rzStart;
      return true;
    case ZSINIT:
      Z.SinitFlags = Z.RcvHdr[ZF0];
      Z.RcvCount = 0;
      Z.DataPhase = 0;
      Z.State = Z.HeaderKind == ZHEX ? rzSkipCrLf : rzInitData;
      break;
    case ZFILE:
      Z.ConvOption = Z.RcvHdr[ZF0];
      Z.TransOption = Z.RcvHdr[ZF2];
      if (!Z.OptionOverride)
        Z.FileMgmt = Z.RcvHdr[ZF1];
      if ((Z.FileMgmt & kZmodemMgmtMask) == 0)
        Z.FileMgmt = (Z.FileMgmt & 0x80) | zfoWriteProtect;
      P.BlockErrors = P.TotalErrors = 0;
      Z.RcvCount = 0;
      Z.DataPhase = 0;
      Z.State = rzFileInfo;
      break;
    case ZFIN:
    case ZCOMPL:
      Z.State = rzSendFinish;
      return true;
    case ZEOF:
      // Our ZRINIT after the file was lost, and the sender asks again.
      Z.AnswerAtOnce = true;
      Z.State = rzStart;
      return true;
    case ZFREECNT: {
      struct statvfs vs {};
      uint64_t freeb = ::statvfs(P.DestDir.empty() ? "." : P.DestDir.c_str(), &vs) == 0
                           ? uint64_t(vs.f_bavail) * vs.f_frsize
                           : 0;
      SetPos(Z.TransHdr, int64_t(std::min<uint64_t>(freeb, 0xFFFFFFFFu)));
      SendHexHeader(P, ZACK);
      break;
    }
    case ZCOMMAND:
      // Commands from the other side are never run.
      std::memset(Z.TransHdr, 0, 4);
      SendHexHeader(P, ZNAK);
      break;
    default:
      break;
    }
    ArmTimeout(P, P.HandshakeWait);
    return ProtCharReady(P);
  }

  case rzFileInfo:
  case rzInitData: {
    if (TimedOut(P, trigger)) {
      ++P.BlockErrors;
      ++P.TotalErrors;
      if (P.BlockErrors < P.HandshakeRetry) {
        std::memset(Z.TransHdr, 0, 4);
        SendHexHeader(P, ZNAK);
        ArmTimeout(P, P.HandshakeWait);
        if (Z.State == rzInitData)
          Z.State = rzWaitHeader;
        return false;
      }
      Z.State = rzFinish;
      return true;
    }
    if (!ReceiveDataSubpacket(P, Z.DataBuf.data()))
      return P.ProtocolStatus == psCancelRequested ? to_abort() : false;
    if (P.ProtocolStatus == psBlockCheckError || P.ProtocolStatus == psLongPacket) {
      Z.State = rzStart;
      return true;
    }
    Z.State = Z.State == rzFileInfo ? rzAcceptFile : rzStoreInit;
    return true;
  }

  case rzSkipCrLf: {
    if (TimedOut(P, trigger)) {
      ++P.BlockErrors;
      ++P.TotalErrors;
      Z.State = P.BlockErrors < P.HandshakeRetry ? rzStart : rzFinish;
      return true;
    }
    while (Z.CrcCount < 2) {
      if (ProtGetChar(P) < 0)
        return false;
      ++Z.CrcCount;
    }
    Z.CrcCount = 0;
    Z.State = rzInitData;
    return true;
  }

  case rzStoreInit:
    std::memset(Z.Attention, 0, sizeof Z.Attention);
    std::memcpy(Z.Attention, Z.DataBuf.data(), size_t(std::min(Z.DataLen, 32)));
    Z.EscapeAll = (Z.SinitFlags & ESCCTL) != 0;
    BuildEscapeTable(Z);
    std::memset(Z.TransHdr, 0, 4);
    SendHexHeader(P, ZACK);
    ArmTimeout(P, P.HandshakeWait);
    Z.State = rzWaitHeader;
    return ProtCharReady(P);

  case rzAcceptFile: {
    ReadFileInfo(P);
    P.ProtocolStatus = psOK;
    P.LogFileProc(P, lfReceiveStart);
    std::string name = P.PathName;
    bool accepted = !name.empty() && P.AcceptFileFunc(P, name);
    if (accepted) {
      if (name != P.PathName)
        SetReceiveFileName(P, name);
      P.PrepareWritingProc(P);
      if (P.ProtocolError != 0) {
        SendZmodemCancel(P);
        return to_abort();
      }
      if (P.ProtocolStatus != psFileDoesntExist && P.ProtocolStatus != psCantWriteFile) {
        StartTimer(P);
        Z.DataSinceSync = true;
        Z.FirstRpos = true;
        Z.State = rzSendPos;
        P.ForceStatus = true;
        return true;
      }
    }
    Z.RcvFrame = ZSKIP;
    P.ProtocolStatus = psSkipFile;
    P.LogFileProc(P, lfReceiveSkip);
    Z.AnswerAtOnce = true;
    Z.State = rzStart;
    P.ForceStatus = true;
    return true;
  }

  case rzSendPos:
    // While errors come, every byte is looked at as soon as it arrives: what
    // a streaming sender sends before it reads our ZRPOS is lost.
    if (!Z.FirstRpos && !Z.GatherOff) {
      port.SetInputGathering(false);
      Z.GatherOff = true;
    }
    Z.FirstRpos = false;
    Z.CleanSince = P.FileOfs;
    // What already came is of the old place and goes; the port is not asked
    // to flush, which would hold the answer back for a round trip to its I/O
    // thread while the sender keeps sending.  Anything still on its way is
    // skipped by the header hunt.
    P.InHead = P.InLen = 0;
    while (port.GetBlock(P.InCache, sizeof P.InCache) > 0) {
    }
    SetPos(Z.TransHdr, P.FileOfs);
    SendHexHeader(P, ZRPOS);
    port.SendPendingOutput();
    P.BytesRemaining = std::max<int64_t>(0, P.SrcFileLen - P.FileOfs);
    P.BytesTransferred = P.FileOfs;
    // Errors count afresh only once data got through since the last ZRPOS,
    // so that a dead line ends instead of asking forever.
    if (Z.DataSinceSync)
      P.BlockErrors = 0;
    Z.DataSinceSync = false;
    Z.HeaderState = 0;
    Z.EofDropped = false;
    // Silence after a ZRPOS means it or the answer was lost: it is asked
    // again well before the sender itself gives up waiting.
    ArmTimeout(P, DataWait(P));
    Z.State = rzWaitData;
    return false;

  case rzWaitData: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None) {
      // The sender reached the end before it saw our ZRPOS, or its answer
      // was lost: either way it now waits, and a short wait tells which.
      if (Z.EofDropped) {
        Z.EofDropped = false;
        ArmTimeout(P, std::min(DataWait(P), kZmodemEofRetryWait));
      }
      return false;
    }
    if (h == THdr::Cancel)
      return to_abort();
    if (h != THdr::Good) {
      Z.State = CountError(P, P.HandshakeRetry) ? rzAbort : rzSendPos;
      return true;
    }
    switch (Z.RcvType) {
    case ZFILE:
      Z.State = rzSendPos;
      return true;
    case ZNAK:
      Z.State = CountError(P, 20) ? rzAbort : rzSendPos;
      return true;
    case ZDATA:
      if (HeaderPos(Z.RcvHdr) == P.FileOfs) {
        Z.RcvCount = 0;
        Z.DataPhase = 0;
        Z.CrcCount = 0;
        Z.State = rzReadData;
        return true;
      }
      if (CountError(P, 20))
        return to_abort();
      SendAttention(P);
      Z.State = rzSendPos;
      return true;
    case ZEOF:
      P.ProtocolStatus = psEndFile;
      Z.State = rzCheckEnd;
      return true;
    default:
      if (CountError(P, 20))
        return to_abort();
      SendAttention(P);
      Z.State = rzSendPos;
      return true;
    }
  }

  case rzReadData: {
    if (TimedOut(P, trigger)) {
      ++P.BlockErrors;
      ++P.TotalErrors;
      if (P.BlockErrors > 19) {
        SendZmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        return to_abort();
      }
      SendAttention(P);
      Z.State = rzSendPos;
      return true;
    }
    if (!ProtCharReady(P) && !Z.ZdlePending)
      return false;
    ArmTimeout(P, DataWait(P));
    for (;;) {
      if (!ReceiveDataSubpacket(P, Z.DataBuf.data()))
        return P.ProtocolStatus == psCancelRequested ? to_abort() : false;
      int st = P.ProtocolStatus;
      if (st == psBlockCheckError || st == psLongPacket) {
        if (P.BlockErrors > 19) {
          SendZmodemCancel(P);
          P.ProtocolError = ecTooManyErrors;
          return to_abort();
        }
        SendAttention(P);
        Z.State = rzSendPos;
        return true;
      }
      if (!RxWrite(P)) {
        SendZmodemCancel(P);
        return to_abort();
      }
      if (st == psGotCrcE) {
        P.BlockErrors = 0;
        Z.HeaderState = 0;
        Z.State = rzWaitEnd;
        return true;
      }
      if (st == psGotCrcW || st == psGotCrcQ) {
        SetPos(Z.TransHdr, P.FileOfs);
        SendHexHeader(P, ZACK);
        if (st == psGotCrcW) {
          Z.HeaderState = 0;
          Z.State = rzWaitData;
          return true;
        }
      }
      P.ProtocolStatus = psOK;
      if (!ProtCharReady(P))
        return false;
    }
  }

  case rzWaitEnd: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel)
      return to_abort();
    if (h != THdr::Good) {
      Z.State = CountError(P, P.HandshakeRetry) ? rzAbort : rzSendPos;
      return true;
    }
    if (Z.RcvType == ZEOF) {
      P.ProtocolStatus = psEndFile;
      P.ShowStatusProc(P, psoUpdate);
      RxFinishFile(P);
      Z.AnswerAtOnce = true;
      Z.State = rzStart;
      return true;
    }
    if (CountError(P, 20))
      return to_abort();
    SendAttention(P);
    Z.State = rzSendPos;
    return true;
  }

  case rzCheckEnd:
    if (HeaderPos(Z.RcvHdr) == P.FileOfs) {
      RxFinishFile(P);
      Z.AnswerAtOnce = true;
      Z.State = rzStart;
    } else {
      Z.State = rzSendPos;
    }
    return true;

  case rzSendFinish:
    SetPos(Z.TransHdr, P.FileOfs);
    SendHexHeader(P, ZFIN);
    ArmTimeout(P, P.FinishWait);
    Z.OCount = 0;
    Z.State = rzWaitOO;
    return ProtCharReady(P);

  case rzWaitOO:
    if (TimedOut(P, trigger)) {
      ++P.BlockErrors;
      ++P.TotalErrors;
      Z.State = P.BlockErrors < Z.FinishRetry ? rzSendFinish : rzFinish;
      return true;
    }
    for (int c; (c = ProtGetChar(P)) >= 0;) {
      if (c == 'O' && ++Z.OCount >= 2) {
        Z.State = rzFinish;
        return true;
      }
    }
    return false;

  case rzAbort:
    if (P.FileOpen) {
      P.FinishWritingProc(P);
      P.LogFileProc(P, lfReceiveFail);
    }
    if (port.OutBuffUsed() > 0) {
      ArmTimeout(P, P.TransmitTimeout);
      port.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
      Z.State = rzDrain;
      return false;
    }
    Z.State = rzFinish;
    return true;

  case rzDrain:
    if (trigger == 0)
      return false;
    Z.State = rzFinish;
    return true;

  case rzFinish:
    port.SetInputGathering(true);
    Z.GatherOff = false;
    ShowLastProtocolStatus(P);
    ProtFlushIn(P);
    Z.State = zsDone;
    SignalProtocolFinish(P);
    return false;

  default:
    return false;
  }
}

// ---------------------------------------------------------------- sender

static void BuildFileInfo(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  std::string name = P.PathName;
  for (char& c : name) {
    if (c == '\\')
      c = '/';
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  }
  if (!(P.Flags & apIncludeDirectory)) {
    size_t cut = name.find_last_of("/:");
    if (cut != std::string::npos)
      name = name.substr(cut + 1);
  }
  std::string info = name;
  info += '\0';
  info += std::to_string(P.SrcFileLen);
  if (P.SrcFileDate) {
    info += ' ';
    info += LongToOctal12(DosDateToUnixSeconds(P.SrcFileDate));
  }
  info += '\0';
  if (info.size() > Z.DataBuf.size())
    info.resize(Z.DataBuf.size());
  Z.Terminator = ZCRCW;
  BuildDataSubpacket(P, reinterpret_cast<const uint8_t*>(info.data()), int32_t(info.size()));
}

static void Reposition(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  ++P.BlockErrors;
  ++P.TotalErrors;
  const int64_t pos = std::min<int64_t>(HeaderPos(Z.RcvHdr), P.SrcFileLen);
  P.FileOfs = pos;
  P.BytesTransferred = P.FileOfs;
  P.BytesRemaining = P.SrcFileLen - P.FileOfs;
  if (P.BlockLen > 256)
    P.BlockLen /= 2;
  // Asked again for the same place: the block of every size tried there was
  // refused, so larger blocks are not tried again in this transfer (a
  // receiver that takes no more than 1 KB, or a line too noisy for them).
  if (pos == Z.LastRposPos && Z.GrowBackLen > 1024)
    Z.GrowBackLen = std::max<int32_t>(1024, P.BlockLen);
  Z.LastRposPos = pos;
  Z.BlockHalved = true;
  Z.BlocksSince = 0;
  // What waits in the output ring is of the old place: it never goes out.
  P.Port->FlushOutBuffer();
  // The stream starts again only when the receiver has taken the first
  // subpacket at the new place, and from now on keeps within the window.
  Z.SyncPending = true;
  Z.AckedPos = pos;
  Z.Window = kZmodemErrorWindow;
  Z.CleanSince = pos;
  Z.State = tzStartData;
}

static void TxFinishFile(TProtocolState& P, uint16_t code) {
  P.FinishReadingProc(P);
  P.LogFileProc(P, code);
  P.TimerPending = false;
  Zd(P).FileAnnounced = false;
}

// A header while subpackets go out; true when the state changed.
static bool HeaderWhileSending(TProtocolState& P, THdr h) {
  TZmodemData& Z = Zd(P);
  if (h == THdr::Cancel) {
    Z.State = tzAbort;
    return true;
  }
  if (h == THdr::Timeout || h == THdr::Bad) {
    // The next subpacket asks for a ZACK, whatever the window holds.
    if (Z.WindowWait)
      Z.SyncPending = true;
    Z.State = CountError(P, 20) ? tzAbort : tzStartData;
    return true;
  }
  switch (Z.RcvType) {
  case ZACK: {
    // An acknowledgement of data not sent since the last repositioning is
    // from before it.
    const int64_t pos = HeaderPos(Z.RcvHdr);
    if (pos > P.FileOfs || pos < Z.AckedPos)
      return false;
    Z.AckedPos = pos;
    if (Z.State != tzWaitAck)
      return false; // a ZCRCQ answered: the stream goes on
    if (pos != P.FileOfs)
      return false; // not yet the subpacket waited for
    Z.SyncPending = false;
    Z.State = tzStartData;
    return true;
  }
  case ZABORT:
  case ZCAN:
    P.ProtocolStatus = psCancelRequested;
    Z.State = tzAbort;
    return true;
  case ZRPOS:
    Reposition(P);
    return true;
  default:
    std::memset(Z.TransHdr, 0, 4);
    SendHexHeader(P, ZNAK);
    return false;
  }
}

static bool EofReply(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  switch (Z.RcvType) {
  case ZRINIT:
  case ZSKIP:
    TxFinishFile(P, lfTransmitOk);
    Z.State = tzNextFile;
    return true;
  case ZACK:
    return false;
  case ZABORT:
  case ZCAN:
    P.ProtocolStatus = psCancelRequested;
    Z.State = tzAbort;
    return true;
  case ZRPOS:
    Reposition(P);
    return true;
  default:
    std::memset(Z.TransHdr, 0, 4);
    SendHexHeader(P, ZNAK);
    return false;
  }
}

static bool TxState(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  plat::TCmComPort& port = *P.Port;
  switch (Z.State) {
  case tzStart:
    Z.CanCount = 0;
    std::memcpy(Z.Attention, "rz\r", 4);
    SendAttention(P);
    std::memset(Z.Attention, 0, sizeof Z.Attention);
    std::memset(Z.TransHdr, 0, 4);
    SendHexHeader(P, ZRQINIT);
    P.BlockErrors = 0;
    ArmTimeout(P, P.HandshakeWait);
    Z.State = tzWaitInit;
    return ProtCharReady(P);

  case tzWaitInit: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel) {
      Z.State = tzAbort;
      return true;
    }
    if (h != THdr::Good) {
      if (CountError(P, P.HandshakeRetry)) {
        Z.State = tzAbort;
        return true;
      }
      std::memset(Z.TransHdr, 0, 4);
      SendHexHeader(P, ZRQINIT);
      ArmTimeout(P, P.HandshakeWait);
      return ProtCharReady(P);
    }
    switch (Z.RcvType) {
    case ZRINIT:
      ParseReceiverInit(P);
      Z.State = tzNextFile;
      return true;
    case ZCHALLENGE:
      std::memcpy(Z.TransHdr, Z.RcvHdr, 4);
      SendHexHeader(P, ZACK);
      break;
    case ZRQINIT:
      break;
    default:
      std::memset(Z.TransHdr, 0, 4);
      SendHexHeader(P, ZNAK);
      break;
    }
    return ProtCharReady(P);
  }

  case tzNextFile: {
    std::string name;
    if (!P.NextFileFunc(P, name) || name.empty()) {
      Z.State = tzSendFinish;
      return true;
    }
    P.FilesSent = true;
    P.PathName = name.substr(0, 255);
    P.BytesTransferred = P.BytesRemaining = 0;
    P.LogFileProc(P, lfTransmitStart);
    P.PrepareReadingProc(P);
    if (P.ProtocolError != 0) {
      SendZmodemCancel(P);
      Z.State = tzAbort;
      return true;
    }
    Z.FileAnnounced = true;
    P.InitFilePos = 0;
    Z.LastRposPos = -1;
    Z.SyncPending = false;
    Z.Window = 0;
    Z.AckedPos = 0;
    StartTimer(P);
    std::memset(Z.TransHdr, 0, 4);
    Z.TransHdr[ZF0] = Z.Recover ? 3 : 0;
    // The skip-if-absent bit governs only what we receive: offered to a
    // receiver it would make it refuse every file it does not have yet.
    Z.TransHdr[ZF1] = uint8_t(Z.FileMgmt & 0x7F);
    BuildFileInfo(P);
    P.ForceStatus = true;
    Z.State = tzSendFile;
    return true;
  }

  case tzSendFile:
    std::memset(Z.TransHdr, 0, 4);
    Z.TransHdr[ZF0] = Z.Recover ? 3 : 0;
    Z.TransHdr[ZF1] = uint8_t(Z.FileMgmt & 0x7F);
    SendBinaryHeader(P, ZFILE);
    SendDataSubpacket(P, false);
    P.BytesTransferred = P.BytesRemaining = 0;
    P.BlockErrors = 0;
    Z.HeaderState = 0;
    ArmTimeout(P, P.HandshakeWait);
    Z.State = tzWaitPos;
    return ProtCharReady(P);

  case tzWaitPos: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel) {
      Z.State = tzAbort;
      return true;
    }
    if (h != THdr::Good) {
      if (CountError(P, P.HandshakeRetry)) {
        Z.State = tzAbort;
        return true;
      }
      Z.State = tzSendFile;
      return true;
    }
    switch (Z.RcvType) {
    case ZSKIP:
      P.ProtocolStatus = psSkipFile;
      P.ShowStatusProc(P, psoUpdate);
      TxFinishFile(P, lfTransmitSkip);
      Z.State = tzNextFile;
      return true;
    case ZRPOS:
      P.FileOfs = std::min<int64_t>(HeaderPos(Z.RcvHdr), P.SrcFileLen);
      P.BytesTransferred = P.InitFilePos = P.FileOfs;
      Z.AckedPos = P.FileOfs;
      P.BytesRemaining = P.SrcFileLen - P.FileOfs;
      Z.State = tzStartData;
      return true;
    case ZCRC: {
      uint32_t crc = ProtocolFileCrc32(P, P.PathName, 0);
      if (P.ProtocolError) {
        Z.State = tzAbort;
        return true;
      }
      SetPos(Z.TransHdr, int64_t(crc));
      SendHexHeader(P, ZCRC);
      break;
    }
    default:
      break;
    }
    return ProtCharReady(P);
  }

  case tzStartData:
    ProtFlushIn(P);
    port.FlushOutBuffer();
    Z.BytesSinceW = 0;
    Z.NextAckAsk = P.FileOfs + Z.Window / 4;
    Z.WindowWait = false;
    P.BlockErrors = 0;
    P.NoMoreData = false;
    Z.HeaderState = 0;
    SetPos(Z.TransHdr, P.FileOfs);
    SendBinaryHeader(P, ZDATA);
    Z.State = tzReadBlock;
    return true;

  case tzReadBlock: {
    if (Z.BlockHalved && ++Z.BlocksSince >= 5) {
      P.BlockLen = Z.GrowBackLen;
      Z.BlockHalved = false;
    }
    int32_t count = P.BlockLen;
    if (Z.MinBlockLen == 0 || P.BlockLen < Z.MinBlockLen)
      Z.MinBlockLen = P.BlockLen;
    bool end = P.ReadProtocolBlock(P, Z.DataBuf.data(), count);
    if (P.ProtocolError != 0) {
      SendZmodemCancel(P);
      Z.State = tzAbort;
      return true;
    }
    if (Z.RcvBufSize)
      Z.BytesSinceW += count;
    // A long clean stretch after errors lifts the window again.
    if (Z.Window && P.FileOfs - Z.CleanSince >= kZmodemCleanStretch)
      Z.Window = 0;
    if (end)
      Z.Terminator = ZCRCE;
    else if (Z.SyncPending || (Z.RcvBufSize && Z.BytesSinceW >= Z.RcvBufSize))
      Z.Terminator = ZCRCW;
    else if (Z.Window && P.FileOfs + count >= Z.NextAckAsk)
      Z.Terminator = ZCRCQ;
    else
      Z.Terminator = ZCRCG;
    if (Z.Terminator == ZCRCQ)
      Z.NextAckAsk = P.FileOfs + count + Z.Window / 4;
    P.NoMoreData = end;
    BuildDataSubpacket(P, Z.DataBuf.data(), count);
    port.SetStatusTrigger(P.OutBuffFreeTrigger, uint32_t(Z.WorkLen + 60), true);
    ArmTimeout(P, P.TransmitTimeout);
    Z.State = tzSendBlock;
    return true;
  }

  case tzSendBlock: {
    if (TimedOut(P, trigger))
      return HeaderWhileSending(P, THdr::Timeout);
    // Every header that waits is taken now: the acknowledgements that open
    // the window may come several at once.
    while (ProtCharReady(P) || Z.HeaderState != 0) {
      THdr h = WaitForHeader(P, 0);
      if (h == THdr::None)
        break;
      if (HeaderWhileSending(P, h))
        return true;
      P.ProtocolStatus = psOK;
    }
    // Further subpackets go out in the same pass only while the clock stands;
    // otherwise the armed output-free trigger brings the next pass.
    if (port.OutBuffFree() < Z.WorkLen + 60 || (Z.SentThisPass && NowMs() != Z.PassStartMs))
      return false;
    // With a window, no more than it goes out unacknowledged: the next ZACK
    // brings the next pass.  A ZACK lost on the way back would hold the
    // stream for the whole transmit time-out: after a short wait the stream
    // starts again at the same place, which the receiver takes at once.
    if (Z.Window && !Z.SyncPending && P.FileOfs + Z.DataLen - Z.AckedPos > Z.Window) {
      if (!Z.WindowWait) {
        Z.WindowWait = true;
        ArmTimeout(P, std::min(P.TransmitTimeout, kZmodemWindowWait));
      }
      return false;
    }
    Z.WindowWait = false;
    SendDataSubpacket(P, true);
    ++Z.SentThisPass;
    if (P.NoMoreData) {
      P.BlockErrors = 0;
      Z.State = tzSendEof;
      return true;
    }
    if (Z.Terminator == ZCRCW) {
      Z.BytesSinceW = 0;
      ArmTimeout(P, P.TransmitTimeout);
      Z.HeaderState = 0;
      Z.State = tzWaitAck;
      return ProtCharReady(P);
    }
    Z.State = tzReadBlock;
    return true;
  }

  case tzWaitAck: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    HeaderWhileSending(P, h);
    return true;
  }

  case tzSendEof: {
    SetPos(Z.TransHdr, P.FileOfs);
    SendBinaryHeader(P, ZEOF);
    port.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
    port.SetTimerTrigger(P.StatusTimer, 18, true);
    int32_t ticks = P.TransmitTimeout;
    if (P.ActCPS > 0) {
      int64_t secs = int64_t(port.OutBuffUsed()) / P.ActCPS * 2;
      if (secs <= 8)
        secs = 10;
      ticks = int32_t(secs * 1000 / plat::kTickMs);
    }
    ArmTimeout(P, ticks);
    Z.HeaderState = 0;
    Z.State = tzWaitDrained;
    return ProtCharReady(P);
  }

  case tzWaitDrained: {
    if (trigger != 0 && trigger == P.OutBuffUsedTrigger) {
      ArmTimeout(P, P.FinishWait);
      Z.State = tzWaitEofReply;
      return ProtCharReady(P);
    }
    if (TimedOut(P, trigger)) {
      P.ProtocolError = ecTimeout;
      Z.State = tzAbort;
      return true;
    }
    if (!ProtCharReady(P) && Z.HeaderState == 0)
      return false;
    THdr h = WaitForHeader(P, 0);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel) {
      Z.State = tzAbort;
      return true;
    }
    if (h == THdr::Bad) {
      Z.State = CountError(P, 20) ? tzAbort : tzStartData;
      return true;
    }
    return EofReply(P) || ProtCharReady(P);
  }

  case tzWaitEofReply: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    if (h == THdr::Cancel) {
      Z.State = tzAbort;
      return true;
    }
    if (h != THdr::Good) {
      Z.State = CountError(P, 20) ? tzAbort : tzSendEof;
      return true;
    }
    return EofReply(P) || ProtCharReady(P);
  }

  case tzSendFinish:
    SetPos(Z.TransHdr, P.FileOfs);
    SendHexHeader(P, ZFIN);
    ArmTimeout(P, P.FinishWait);
    P.BlockErrors = 0;
    Z.HeaderState = 0;
    Z.State = tzWaitFinish;
    return ProtCharReady(P);

  case tzWaitFinish: {
    THdr h = WaitForHeader(P, trigger);
    if (h == THdr::None)
      return false;
    // A ZRINIT here is one the receiver sent before our ZFIN reached it, not
    // its answer: leaving now would leave it writing its ZFIN to no one.
    // The wait goes on for the ZFIN until the time-out.
    if (h == THdr::Good && Z.RcvType == ZRINIT) {
      P.ProtocolStatus = psOK;
      return ProtCharReady(P);
    }
    if (h == THdr::Good && Z.RcvType == ZFIN)
      port.PutString("OO");
    Z.State = tzClose;
    return true;
  }

  case tzAbort:
    if (Z.FileAnnounced)
      TxFinishFile(P, lfTransmitFail);
    if (P.ProtocolStatus != psCancelRequested)
      port.FlushOutBuffer();
    Z.State = tzClose;
    return true;

  case tzClose:
    ProtFlushIn(P);
    // Set before the finish is posted, so that the finish carries it.
    if (P.ProtocolError == 0 && !P.FilesSent && P.ProtocolStatus != psCancelRequested &&
        P.ProtocolStatus != psAbortNoCarrier)
      P.ProtocolError = ecNoMatchingFiles;
    ShowLastProtocolStatus(P);
    Z.State = zsDone;
    SignalProtocolFinish(P);
    return false;

  default:
    return false;
  }
}

// ---------------------------------------------------------------- entry

static void RunPasses(TProtocolState& P, bool tx, uint16_t msg, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (Z.State == zsDone)
    return;
  if (msg == plat::kTriggerAvail)
    trigger = 0;
  Z.PassStartMs = NowMs();
  Z.SentThisPass = 0;
  bool first = true;
  // Bytes that arrived before the line dropped (the last "OO", a ZFIN) are
  // still read before the loss ends the transfer.
  bool carrier_lost = false;
  if (trigger != 0 && trigger == P.CarrierTrigger && ProtCharReady(P)) {
    carrier_lost = true;
    trigger = 0;
  }
  for (;;) {
    if (P.ProtocolStatus != psCancelRequested && Z.State != zsDone) {
      if (trigger != 0 && trigger == P.CarrierTrigger) {
        // Gone during the closing exchange: every file is already through,
        // and the other side may hang up before its last bytes arrive.
        if (Z.State == rzWaitOO || Z.State == tzWaitFinish) {
          Z.State = tx ? tzClose : rzFinish;
        } else {
          P.ProtocolStatus = psAbortNoCarrier;
          Z.State = tx ? tzAbort : rzAbort;
        }
      } else if (msg == apwProtocolCancel || P.CancelRequested.exchange(false)) {
        SendZmodemCancel(P);
        Z.State = tx ? tzAbort : rzAbort;
      }
    }
    msg = 0;
    const bool status_due =
        trigger != 0 && trigger == P.StatusTimer && P.Port->TimerTicksRemaining(P.StatusTimer) == 0;
    if (status_due || (P.ForceStatus && first)) {
      if (P.TimerPending)
        P.ElapsedTicks = P.Port->GetClock().Ticks() - P.TimerStart;
      P.ForceStatus = false;
      P.ShowStatusProc(P, psoUpdate);
      if (Z.State == zsDone)
        return;
      const bool eof_wait = Z.State == tzWaitDrained || Z.State == tzWaitEofReply;
      P.Port->SetTimerTrigger(P.StatusTimer, eof_wait ? 18 : P.StatusInterval, true);
      if (status_due)
        return;
    }
    bool again = tx ? TxState(P, trigger) : RxState(P, trigger);
    if (P.ProtocolStatus == psGotHeaderPart || P.ProtocolStatus == psGotHeader)
      P.ProtocolStatus = psOK;
    if (Z.HeaderState == 4)
      Z.HeaderState = 0;
    if (Z.State == zsDone)
      return;
    if (!again) {
      if (!carrier_lost)
        return;
      carrier_lost = false;
      trigger = P.CarrierTrigger;
      first = false;
      continue;
    }
    trigger = 0;
    first = false;
  }
}

static int ZmodemEntry(plat::TTriggerHandler self, bool tx, uint16_t msg, uint16_t trigger,
                       int32_t lparam) {
  plat::TCmComPort* port = plat::TCmComPort::FromHandle(plat::TCmComPort::HandleOfParam(lparam));
  if (!port)
    return 0;
  auto* P = static_cast<TProtocolState*>(port->HandlerData(self));
  if (!P || !P->Zm)
    return 0;
  bool try_only = msg == apwProtocolCancel;
  for (;;) {
    if (try_only) {
      if (!P->Lock.try_lock())
        return 0; // the running pass sees the request
    } else {
      P->Lock.lock();
    }
    if (P->InPass.load()) {
      // A pass waits on the main thread with the lock released; it sees the
      // request when the answer comes.
      P->Lock.unlock();
      return 0;
    }
    P->InPass.store(true);
    P->LockOwner.store(std::this_thread::get_id());
    RunPasses(*P, tx, msg, trigger);
    P->LockOwner.store(std::thread::id{});
    P->InPass.store(false);
    // A cancel asked for during the pass is taken here, once: the abort it
    // starts may wait for the port's triggers, and asking again would run
    // cancel passes over and over without giving them a chance.
    const bool pending = P->CancelRequested.exchange(false) && P->Zm && P->Zm->State != zsDone;
    P->Lock.unlock();
    if (!pending)
      return 0;
    msg = uint16_t(apwProtocolCancel);
    trigger = 0;
    try_only = false;
  }
}

int ZmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return ZmodemEntry(ZmodemReceive, false, msg, trigger, lparam);
}

int ZmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return ZmodemEntry(ZmodemTransmit, true, msg, trigger, lparam);
}

} // namespace vel
