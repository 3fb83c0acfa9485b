// Unit PclZmodem.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "files/protocols/zmodem_engine.h"

namespace vel::zmodem {

// PclZmodem's receiver: the state machine that takes a batch of files, with
// the management options of the files it is offered and crash recovery.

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
  Z.RxRelName = SetReceivedPathName(P, name);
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

// ---- the receiver's states, one routine each ----

static bool RxStart(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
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
}

static bool RxSendInit(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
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
}

static bool RxWaitHeader(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (auto step = AwaitHeader(P, trigger, {P.HandshakeRetry, rzAbort, rzFinish, rzStart}))
    return *step;
  switch (Z.RcvType) {
  case ZRQINIT:
    // The sender is there and waits for our ZRINIT: no settling wait.
    Z.AnswerAtOnce = true;
    return MoveTo(P, rzStart);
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
    return MoveTo(P, rzSendFinish);
  case ZEOF:
    // Our ZRINIT after the file was lost, and the sender asks again.
    Z.AnswerAtOnce = true;
    return MoveTo(P, rzStart);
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

// The subpacket after a ZFILE (rzFileInfo) or a ZSINIT (rzInitData).
static bool RxHeaderData(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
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
    return MoveTo(P, rzFinish);
  }
  if (!ReceiveDataSubpacket(P, Z.DataBuf.data()))
    return P.ProtocolStatus == psCancelRequested ? MoveTo(P, rzAbort) : false;
  if (P.ProtocolStatus == psBlockCheckError || P.ProtocolStatus == psLongPacket)
    return MoveTo(P, rzStart);
  return MoveTo(P, Z.State == rzFileInfo ? rzAcceptFile : rzStoreInit);
}

static bool RxSkipCrLf(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (TimedOut(P, trigger)) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    return MoveTo(P, P.BlockErrors < P.HandshakeRetry ? rzStart : rzFinish);
  }
  while (Z.CrcCount < 2) {
    if (ProtGetChar(P) < 0)
      return false;
    ++Z.CrcCount;
  }
  Z.CrcCount = 0;
  return MoveTo(P, rzInitData);
}

static bool RxStoreInit(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  std::memset(Z.Attention, 0, sizeof Z.Attention);
  std::memcpy(Z.Attention, Z.DataBuf.data(), size_t(std::min(Z.DataLen, 32)));
  Z.EscapeAll = (Z.SinitFlags & ESCCTL) != 0;
  BuildEscapeTable(Z);
  std::memset(Z.TransHdr, 0, 4);
  SendHexHeader(P, ZACK);
  ArmTimeout(P, P.HandshakeWait);
  Z.State = rzWaitHeader;
  return ProtCharReady(P);
}

static bool RxAcceptFile(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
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
      return MoveTo(P, rzAbort);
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

static bool RxSendPos(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  plat::TCmComPort& port = *P.Port;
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
  Z.PosSentMs = NowMs(P);
  Z.State = rzWaitData;
  return false;
}

// A header out of place while data is awaited: the sender is told to stop
// (its attention string) and asked for our place again.
static bool RxAskAgain(TProtocolState& P) {
  if (CountError(P, 20))
    return MoveTo(P, rzAbort);
  SendAttention(P);
  return MoveTo(P, rzSendPos);
}

static bool RxWaitData(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  // While bytes still come (the stream from before our ZRPOS, or an answer
  // whose header was damaged), a silence after them ends the wait too: the
  // sender has stopped and waits for us (it answers a ZRPOS at once, so a
  // short silence tells; asking again costs at most what it sent since).
  // Never later than the whole wait.
  if (!TimedOut(P, trigger) && ProtCharReady(P)) {
    const int64_t left_ms = Z.PosSentMs + int64_t(DataWait(P)) * plat::kTickMs - NowMs(P);
    if (left_ms > 0)
      ArmTimeout(P, std::min<int32_t>(kZmodemPosSilenceWait,
                                      static_cast<int32_t>(left_ms / plat::kTickMs) + 1));
  }
  if (auto step = AwaitHeader(P, trigger, {P.HandshakeRetry, rzAbort, rzAbort, rzSendPos})) {
    // The sender reached the end before it saw our ZRPOS, or its answer
    // was lost: either way it now waits, and a short wait tells which.
    if (!*step && Z.EofDropped) {
      Z.EofDropped = false;
      ArmTimeout(P, std::min(DataWait(P), kZmodemEofRetryWait));
    }
    return *step;
  }
  switch (Z.RcvType) {
  case ZFILE:
    return MoveTo(P, rzSendPos);
  case ZNAK:
    return MoveTo(P, CountError(P, 20) ? rzAbort : rzSendPos);
  case ZDATA:
    if (HeaderPos(Z.RcvHdr) == P.FileOfs) {
      Z.RcvCount = 0;
      Z.DataPhase = 0;
      Z.CrcCount = 0;
      return MoveTo(P, rzReadData);
    }
    return RxAskAgain(P);
  case ZEOF:
    P.ProtocolStatus = psEndFile;
    return MoveTo(P, rzCheckEnd);
  default:
    return RxAskAgain(P);
  }
}

static bool RxReadData(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (TimedOut(P, trigger)) {
    if (CountError(P, 19))
      return MoveTo(P, rzAbort);
    SendAttention(P);
    return MoveTo(P, rzSendPos);
  }
  if (!ProtCharReady(P) && !Z.ZdlePending)
    return false;
  ArmTimeout(P, std::min(DataWait(P), kZmodemSilenceWait));
  for (;;) {
    if (!ReceiveDataSubpacket(P, Z.DataBuf.data()))
      return P.ProtocolStatus == psCancelRequested ? MoveTo(P, rzAbort) : false;
    int st = P.ProtocolStatus;
    if (st == psBlockCheckError || st == psLongPacket) {
      if (P.BlockErrors > 19) {
        SendZmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        return MoveTo(P, rzAbort);
      }
      SendAttention(P);
      return MoveTo(P, rzSendPos);
    }
    if (!RxWrite(P)) {
      SendZmodemCancel(P);
      return MoveTo(P, rzAbort);
    }
    if (st == psGotCrcE) {
      P.BlockErrors = 0;
      Z.HeaderState = 0;
      return MoveTo(P, rzWaitEnd);
    }
    if (st == psGotCrcW || st == psGotCrcQ) {
      SetPos(Z.TransHdr, P.FileOfs);
      SendHexHeader(P, ZACK);
      if (st == psGotCrcW) {
        Z.HeaderState = 0;
        return MoveTo(P, rzWaitData);
      }
    }
    P.ProtocolStatus = psOK;
    if (!ProtCharReady(P))
      return false;
  }
}

// The file's next-to-last subpacket came (ZCRCE): the ZEOF should follow.
static bool RxWaitEnd(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (auto step = AwaitHeader(P, trigger, {P.HandshakeRetry, rzAbort, rzAbort, rzSendPos}))
    return *step;
  if (Z.RcvType == ZEOF) {
    P.ProtocolStatus = psEndFile;
    P.ShowStatusProc(P, psoUpdate);
    RxFinishFile(P);
    Z.AnswerAtOnce = true;
    return MoveTo(P, rzStart);
  }
  return RxAskAgain(P);
}

static bool RxCheckEnd(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  if (HeaderPos(Z.RcvHdr) != P.FileOfs)
    return MoveTo(P, rzSendPos);
  RxFinishFile(P);
  Z.AnswerAtOnce = true;
  return MoveTo(P, rzStart);
}

static bool RxSendFinish(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  SetPos(Z.TransHdr, P.FileOfs);
  SendHexHeader(P, ZFIN);
  // Every file is through: the sender's "OO" is a courtesy, and the caller
  // is not kept waiting long for it.
  ArmTimeout(P, std::min(P.FinishWait, kZmodemOverAndOutWait));
  Z.OCount = 0;
  Z.HeaderState = 0;
  Z.State = rzWaitOO;
  return ProtCharReady(P);
}

static bool RxWaitOO(TProtocolState& P, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (TimedOut(P, trigger)) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    return MoveTo(P, P.BlockErrors < Z.FinishRetry ? rzSendFinish : rzFinish);
  }
  for (;;) {
    if (Z.HeaderState != 0) {
      // A header after our ZFIN: a sender that missed it sends its own
      // ZFIN again and says "OO" only once it has ours.
      if (P.ProtocolStatus != psCancelRequested)
        P.ProtocolStatus = psOK;
      ReceiveHeader(P);
      if (P.ProtocolStatus == psCancelRequested)
        return MoveTo(P, rzFinish);
      if (Z.HeaderState != 4)
        return false;
      Z.HeaderState = 0;
      if (P.ProtocolStatus == psGotHeader && Z.RcvType == ZFIN && Z.FinAnswers < 3) {
        ++Z.FinAnswers;
        SetPos(Z.TransHdr, P.FileOfs);
        SendHexHeader(P, ZFIN);
        ArmTimeout(P, std::min(P.FinishWait, kZmodemOverAndOutWait));
      }
      P.ProtocolStatus = psOK;
      continue;
    }
    int c = ProtGetChar(P);
    if (c < 0)
      return false;
    if (c == 'O') {
      if (++Z.OCount >= 2)
        return MoveTo(P, rzFinish);
    } else if (c == ZPAD) {
      Z.HeaderState = 1;
    }
  }
}

static bool RxAbort(TProtocolState& P) {
  plat::TCmComPort& port = *P.Port;
  if (P.FileOpen) {
    P.FinishWritingProc(P);
    P.LogFileProc(P, lfReceiveFail);
  }
  if (port.OutBuffUsed() > 0) {
    ArmTimeout(P, P.TransmitTimeout);
    port.SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
    Zd(P).State = rzDrain;
    return false;
  }
  return MoveTo(P, rzFinish);
}

static bool RxDrain(TProtocolState& P, uint16_t trigger) {
  if (trigger == 0)
    return false;
  return MoveTo(P, rzFinish);
}

static bool RxFinish(TProtocolState& P) {
  TZmodemData& Z = Zd(P);
  P.Port->SetInputGathering(true);
  Z.GatherOff = false;
  ShowLastProtocolStatus(P);
  ProtFlushIn(P);
  Z.State = zsDone;
  SignalProtocolFinish(P);
  return false;
}

bool RxState(TProtocolState& P, uint16_t trigger) {
  // One state, one line: the machine reads as its table.
  // clang-format off
  switch (Zd(P).State) {
  case rzStart: return RxStart(P);
  case rzSendInit: return RxSendInit(P, trigger);
  case rzWaitHeader: return RxWaitHeader(P, trigger);
  case rzFileInfo:
  case rzInitData: return RxHeaderData(P, trigger);
  case rzSkipCrLf: return RxSkipCrLf(P, trigger);
  case rzStoreInit: return RxStoreInit(P);
  case rzAcceptFile: return RxAcceptFile(P);
  case rzSendPos: return RxSendPos(P);
  case rzWaitData: return RxWaitData(P, trigger);
  case rzReadData: return RxReadData(P, trigger);
  case rzWaitEnd: return RxWaitEnd(P, trigger);
  case rzCheckEnd: return RxCheckEnd(P);
  case rzSendFinish: return RxSendFinish(P);
  case rzWaitOO: return RxWaitOO(P, trigger);
  case rzAbort: return RxAbort(P);
  case rzDrain: return RxDrain(P, trigger);
  case rzFinish: return RxFinish(P);
  default: return false;
  }
  // clang-format on
}

} // namespace vel::zmodem
