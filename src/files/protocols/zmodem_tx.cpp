// Unit PclZmodem.
#include <algorithm>
#include <cstring>

#include "files/protocols/zmodem_engine.h"

namespace vel::zmodem {

// PclZmodem's sender: the state machine that sends a batch of files, follows
// the receiver's repositioning and shrinks its blocks and window after errors.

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

// What the sender does with a header that is no answer it waits for: a
// cancel ends the transfer, a ZRPOS repositions, anything else gets a ZNAK.
// True when the state changed.
static bool OtherReply(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  switch (Z.RcvType) {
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
  default:
    return OtherReply(P);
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
  default:
    return OtherReply(P);
  }
}

// ---- the sender's states, one routine each ----

static void SendRequestInit(TProtocolState& P) {
  std::memset(Zd(P).TransHdr, 0, 4);
  SendHexHeader(P, ZRQINIT);
  ArmTimeout(P, P.HandshakeWait);
}

static bool TxStart(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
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
}

static bool TxWaitInit(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (auto step = AwaitHeader(P, trigger, {P.HandshakeRetry, tzAbort, tzAbort, tzWaitInit})) {
    // An error within the limit stays here and asks again.
    if (*step && Z.State == tzWaitInit) {
      SendRequestInit(P);
      return ProtCharReady(P);
    }
    return *step;
  }
  switch (Z.RcvType) {
  case ZRINIT:
    ParseReceiverInit(P);
    return MoveTo(P, tzNextFile);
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

static bool TxNextFile(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  std::string name;
  if (!P.NextFileFunc(P, name) || name.empty())
    return MoveTo(P, tzSendFinish);
  P.FilesSent = true;
  P.PathName = name.substr(0, 255);
  P.BytesTransferred = P.BytesRemaining = 0;
  P.LogFileProc(P, lfTransmitStart);
  P.PrepareReadingProc(P);
  if (P.ProtocolError != 0) {
    SendZmodemCancel(P);
    return MoveTo(P, tzAbort);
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
  return MoveTo(P, tzSendFile);
}

static bool TxSendFile(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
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
}

static bool TxWaitPos(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (auto step = AwaitHeader(P, trigger, {P.HandshakeRetry, tzAbort, tzAbort, tzSendFile}))
    return *step;
  switch (Z.RcvType) {
  case ZSKIP:
    P.ProtocolStatus = psSkipFile;
    P.ShowStatusProc(P, psoUpdate);
    TxFinishFile(P, lfTransmitSkip);
    return MoveTo(P, tzNextFile);
  case ZRPOS:
    P.FileOfs = std::min<int64_t>(HeaderPos(Z.RcvHdr), P.SrcFileLen);
    P.BytesTransferred = P.InitFilePos = P.FileOfs;
    Z.AckedPos = P.FileOfs;
    P.BytesRemaining = P.SrcFileLen - P.FileOfs;
    return MoveTo(P, tzStartData);
  case ZCRC: {
    // The receiver names how many bytes it holds (0: the whole file) and
    // compares the answer with the CRC-32 of its own copy, finished by
    // inversion as every CRC-32 on the wire is: a whole-file or unfinished
    // CRC never matches a partial copy, and the file would start over.
    const int64_t count = std::min<int64_t>(HeaderPos(Z.RcvHdr), P.SrcFileLen);
    uint32_t crc = ~ProtocolFileCrc32(P, P.PathName, count);
    if (P.ProtocolError)
      return MoveTo(P, tzAbort);
    SetPos(Z.TransHdr, int64_t(crc));
    SendHexHeader(P, ZCRC);
    break;
  }
  default:
    break;
  }
  return ProtCharReady(P);
}

static bool TxStartData(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  ProtFlushIn(P);
  P.Port->FlushOutBuffer();
  Z.BytesSinceW = 0;
  Z.NextAckAsk = P.FileOfs + Z.Window / 4;
  Z.WindowWait = false;
  P.BlockErrors = 0;
  P.NoMoreData = false;
  Z.HeaderState = 0;
  SetPos(Z.TransHdr, P.FileOfs);
  SendBinaryHeader(P, ZDATA);
  return MoveTo(P, tzReadBlock);
}

static bool TxReadBlock(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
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
    return MoveTo(P, tzAbort);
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
  P.Port->SetStatusTrigger(P.OutBuffFreeTrigger, uint32_t(Z.WorkLen + 60), true);
  ArmTimeout(P, P.TransmitTimeout);
  return MoveTo(P, tzSendBlock);
}

// How long a sender whose window is on the line waits for its ZACK: a
// moment, and the time the last quarter of the window (since the receiver
// was last asked) takes at the line's speed, for the buffers on the way.
static int32_t WindowAckWait(const TProtocolState& P) {
  const TZmodemData& Z = *P.Zm;
  int64_t ticks = kZmodemWindowWait;
  if (P.ActCPS > 0)
    ticks += int64_t(Z.Window / 4) * 1000 / P.ActCPS / plat::kTickMs;
  return int32_t(std::min<int64_t>(ticks, P.TransmitTimeout));
}

static bool TxSendBlock(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  plat::TCmComPort& port = *P.Port;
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
  if (port.OutBuffFree() < Z.WorkLen + 60 || (Z.SentThisPass && NowMs(P) != Z.PassStartMs))
    return false;
  // With a window, no more than it goes out unacknowledged: the next ZACK
  // brings the next pass.  A ZACK lost on the way back, or a receiver that
  // lost our place (a damaged ZDATA header: it hunts for the next header
  // and answers no subpacket), would hold the stream for the whole
  // transmit time-out: once the window is on the line and a round trip
  // has passed without its ZACK, the stream starts again at the same
  // place, which the receiver takes at once.
  if (Z.Window && !Z.SyncPending && P.FileOfs + Z.DataLen - Z.AckedPos > Z.Window) {
    if (!Z.WindowWait) {
      Z.WindowWait = true;
      Z.WindowDrained = port.OutBuffUsed() == 0;
      if (!Z.WindowDrained)
        port.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
      ArmTimeout(P, Z.WindowDrained ? WindowAckWait(P) : P.TransmitTimeout);
    } else if (!Z.WindowDrained && trigger != 0 && trigger == P.OutBuffUsedTrigger) {
      Z.WindowDrained = true;
      ArmTimeout(P, WindowAckWait(P));
    }
    return false;
  }
  Z.WindowWait = false;
  SendDataSubpacket(P, true);
  ++Z.SentThisPass;
  if (P.NoMoreData) {
    P.BlockErrors = 0;
    return MoveTo(P, tzSendEof);
  }
  if (Z.Terminator == ZCRCW) {
    Z.BytesSinceW = 0;
    ArmTimeout(P, P.TransmitTimeout);
    Z.HeaderState = 0;
    Z.State = tzWaitAck;
    return ProtCharReady(P);
  }
  return MoveTo(P, tzReadBlock);
}

static bool TxWaitAck(TProtocolState& P, uint16_t trigger) {
  THdr h = WaitForHeader(P, trigger);
  if (h == THdr::None)
    return false;
  HeaderWhileSending(P, h);
  return true;
}

static bool TxSendEof(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  plat::TCmComPort& port = *P.Port;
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

static bool TxWaitDrained(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (trigger != 0 && trigger == P.OutBuffUsedTrigger) {
    ArmTimeout(P, P.FinishWait);
    Z.State = tzWaitEofReply;
    return ProtCharReady(P);
  }
  if (TimedOut(P, trigger)) {
    P.ProtocolError = ecTimeout;
    return MoveTo(P, tzAbort);
  }
  if (!ProtCharReady(P) && Z.HeaderState == 0)
    return false;
  // Read without the trigger: the time-out was seen above.
  if (auto step = AwaitHeader(P, 0, {20, tzAbort, tzAbort, tzStartData}))
    return *step;
  return EofReply(P) || ProtCharReady(P);
}

static bool TxWaitEofReply(TProtocolState& P, uint16_t trigger) {
  if (auto step = AwaitHeader(P, trigger, {20, tzAbort, tzAbort, tzSendEof}))
    return *step;
  return EofReply(P) || ProtCharReady(P);
}

static bool TxSendFinish(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  SetPos(Z.TransHdr, P.FileOfs);
  SendHexHeader(P, ZFIN);
  ArmTimeout(P, P.FinishWait);
  P.BlockErrors = 0;
  Z.HeaderState = 0;
  Z.State = tzWaitFinish;
  return ProtCharReady(P);
}

static bool TxWaitFinish(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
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
    P.Port->PutString("OO");
  return MoveTo(P, tzClose);
}

static bool TxAbort(TProtocolState& P) {
  if (Zd(P).FileAnnounced)
    TxFinishFile(P, lfTransmitFail);
  if (P.ProtocolStatus != psCancelRequested)
    P.Port->FlushOutBuffer();
  return MoveTo(P, tzClose);
}

static bool TxClose(TProtocolState& P) {
  ProtFlushIn(P);
  // Set before the finish is posted, so that the finish carries it.
  if (P.ProtocolError == 0 && !P.FilesSent && P.ProtocolStatus != psCancelRequested &&
      P.ProtocolStatus != psAbortNoCarrier)
    P.ProtocolError = ecNoMatchingFiles;
  ShowLastProtocolStatus(P);
  Zd(P).State = zsDone;
  SignalProtocolFinish(P);
  return false;
}

bool TxState(TProtocolState& P, uint16_t trigger) {
  // One state, one line: the machine reads as its table.
  // clang-format off
  switch (Zd(P).State) {
  case tzStart: return TxStart(P);
  case tzWaitInit: return TxWaitInit(P, trigger);
  case tzNextFile: return TxNextFile(P);
  case tzSendFile: return TxSendFile(P);
  case tzWaitPos: return TxWaitPos(P, trigger);
  case tzStartData: return TxStartData(P);
  case tzReadBlock: return TxReadBlock(P);
  case tzSendBlock: return TxSendBlock(P, trigger);
  case tzWaitAck: return TxWaitAck(P, trigger);
  case tzSendEof: return TxSendEof(P);
  case tzWaitDrained: return TxWaitDrained(P, trigger);
  case tzWaitEofReply: return TxWaitEofReply(P, trigger);
  case tzSendFinish: return TxSendFinish(P);
  case tzWaitFinish: return TxWaitFinish(P, trigger);
  case tzAbort: return TxAbort(P);
  case tzClose: return TxClose(P);
  default: return false;
  }
  // clang-format on
}

} // namespace vel::zmodem
