// Unit PclZmodem.
#include "files/protocols/zmodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/protocols/zmodem_engine.h"

namespace vel {

using namespace zmodem;

namespace zmodem {

void StartTimer(TProtocolState& P) {
  P.TimerStart = P.Port->GetClock().Ticks();
  P.TimerPending = true;
  P.ElapsedTicks = 0;
}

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

std::optional<bool> AwaitHeader(TProtocolState& P, uint16_t trigger, const TWaitPlan& plan) {
  THdr h = WaitForHeader(P, trigger);
  if (h == THdr::Good)
    return std::nullopt;
  if (h == THdr::None)
    return false;
  if (h == THdr::Cancel)
    return MoveTo(P, plan.cancel);
  return MoveTo(P, CountError(P, plan.limit) ? plan.give_up : plan.on_error);
}

} // namespace zmodem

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
  Z.FinAnswers = 0;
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
    if (nfd < 0 && errno == ENOENT && (::mkdirat(dfd, part.c_str(), 0700) == 0 || errno == EEXIST))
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
      fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    fd = ::openat(dfd, leaf.c_str(), flags, 0600);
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

// ---------------------------------------------------------------- entry

static void RunPasses(TProtocolState& P, bool tx, uint16_t msg, uint16_t trigger) {
  TZmodemData& Z = Zd(P);
  if (Z.State == zsDone)
    return;
  if (msg == plat::kTriggerAvail)
    trigger = 0;
  Z.PassStartMs = NowMs(P);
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
