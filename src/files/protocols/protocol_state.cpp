// Unit PclAbs.
#include "files/protocols/protocol_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/helpers/crc32.h"
#include "platform/clock.h"

namespace vel {

namespace {

// Carries a file transfer over a serial port: starts and stops it, keeps its progress, tells the
// main thread about it and moves file data through a buffer. InitProtocolData makes the
// TProtocolState record that the functions share and fills in its callbacks; StartProtocol then
// takes port triggers, runs the engine's first step and registers its handler. Engines place
// FileOfs and call the read or write callbacks, which keep one 8192-byte window of the file.
// Questions to the main thread go through SendNotice, which gives up the record's lock while it
// waits. A transfer ends in SignalProtocolFinish, which stops it before posting the result.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    // The byte enters at the top of 16 bits. Bits pushed above bit 15 stay in c, are never tested
    // and are dropped by the cast. For n = 1, c reaches 0x8000 after seven shifts, and the eighth
    // gives 0x10000 ^ 0x1021, stored as 0x1021.
    uint32_t c = n << 8;
    for (int k = 0; k < 8; ++k)
      c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
    t[n] = uint16_t(c);
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrc16 = MakeCrc16Table();

// Callers negate the result, because error codes in the record are negative.
int DosIoError(int err) { return DosErrorFromErrno(err); }

// Runs a request to the main thread with the pass's lock released, so that
// the main thread may read the record (or cancel) while it answers.
bool SendNotice(TProtocolState& P, uint32_t msg, plat::WParam wp, plat::LParam lp,
                plat::LResult* result) {
  if (P.MessageWindow == 0)
    return false;
  // Only the thread that owns the lock may release it, so a caller outside a pass skips both the
  // unlock and the relock.
  const bool held = P.LockOwner.load() == std::this_thread::get_id();
  if (held) {
    // The owner is cleared while the lock is still held. Done after the unlock, it could wipe out
    // the id of a thread that had just taken the lock.
    P.LockOwner.store(std::thread::id{});
    P.Lock.unlock();
  }
  // What this pass wrote goes out before the wait, not after it.
  if (P.Port)
    P.Port->SendPendingOutput();
  // Stays 0 if the call brings back no answer, which the request functions read as a refusal.
  plat::LResult r = 0;
  bool ok =
      plat::Application().SendMessageTimeout(P.MessageWindow, msg, wp, lp, kNoticeTimeoutMs, &r);
  if (held) {
    // Other threads may have changed the record during the wait, so callers must not rely on
    // fields they read before the notice.
    P.Lock.lock();
    P.LockOwner.store(std::this_thread::get_id());
  }
  if (result)
    *result = r;
  return ok;
}

void DefaultShowStatus(TProtocolState& P, uint16_t options) { SendStatusNotice(P, options); }
void DefaultLogFile(TProtocolState& P, uint16_t code) { SendLogNotice(P, code); }

// Resetting the handle to -1 makes a second call harmless and keeps a reused descriptor number
// from being closed by mistake.
void CloseFile(TProtocolState& P) {
  if (P.FileHandle >= 0)
    ::close(P.FileHandle);
  P.FileHandle = -1;
  P.FileOpen = false;
}

} // namespace

// Gives the table external linkage for the inline CRC steps in the header. Each R64 expands to 64
// constant entries, so the four fill all 256.
const uint16_t Crc16Table[256] = {
#define R(i) kCrc16[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i)                                                                                     \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

uint32_t ProtocolCrc32Step(uint8_t b, uint32_t crc) { return UpdateCrc32(b, crc); }

// ---- record life ----

int InitProtocolData(TProtocolState*& P, plat::TCmComPort* port, uint32_t options) {
  P = new TProtocolState();
  P->Flags = options;
  P->Port = port;
  P->ActCPS = (port && port->IsOpen()) ? port->Baud() / 10 : 0;
  SetDefaultFileCallbacks(*P);
  P->ShowStatusProc = DefaultShowStatus;
  P->LogFileProc = DefaultLogFile;
  P->NextFileFunc = RequestNextFile;
  P->AcceptFileFunc = RequestAccept;
  return 0;
}

// Deleting the record neither removes triggers nor closes FileHandle, which is a plain int, so
// StopProtocol has to run before this. Posted notices carry the record's address, so it must also
// outlive them.
void DoneProtocolData(TProtocolState*& P) {
  delete P;
  P = nullptr;
}

void SetDefaultFileCallbacks(TProtocolState& P) {
  P.PrepareReadingProc = PrepareFileReading;
  P.ReadProtocolBlock = ReadFileBlock;
  P.FinishReadingProc = FinishFileReading;
  P.PrepareWritingProc = PrepareFileWriting;
  P.WriteProtocolBlock = WriteFileBlock;
  P.FinishWritingProc = ProtocolFinishWriting;
}

void SetMessageWindow(TProtocolState& P, plat::HWnd window) { P.MessageWindow = window; }
void SetProtocolPort(TProtocolState& P, plat::TCmComPort* port) { P.Port = port; }

// Counts the data bits, two framing bits and a parity bit if one is used. Eight data bits with
// parity make 11, so 19200 baud gives 1745 characters per second; without an open port the divisor
// stays 10.
void ComputeCharsPerSecond(TProtocolState& P, int32_t baud) {
  int divisor = 10;
  if (P.Port && P.Port->IsOpen()) {
    plat::TLineSettings s = P.Port->Settings();
    divisor = s.DataBits + 2 + (s.Parity != plat::TParity::None ? 1 : 0);
  }
  P.ActCPS = baud / divisor;
}

// ---- transfer control ----

void StartProtocol(TProtocolState& P, uint8_t type, plat::TTriggerHandler handler,
                   TPrepareProc prepare) {
  P.ProtocolType = type;
  P.StateHandler = handler;
  P.FilesSent = false;
  P.FirstSearch = true;
  P.CancelRequested.store(false);
  plat::TCmComPort& port = *P.Port;
  // The five requests are made before any is checked, so that on failure StopProtocol can give
  // back those that succeeded. A failed one is kept as 0, which means no trigger.
  int t1 = port.AddTimerTrigger();
  int t2 = port.AddTimerTrigger();
  int s1 = port.AddStatusTrigger(plat::TStatusTriggerKind::OutBuffFree);
  int s2 = port.AddStatusTrigger(plat::TStatusTriggerKind::OutBuffUsed);
  int s3 = port.AddStatusTrigger(plat::TStatusTriggerKind::ModemStatus);
  auto keep = [](int h) { return h > 0 ? uint16_t(h) : uint16_t(0); };
  P.TimeoutTimer = keep(t1);
  P.StatusTimer = keep(t2);
  P.OutBuffFreeTrigger = keep(s1);
  P.OutBuffUsedTrigger = keep(s2);
  P.CarrierTrigger = keep(s3);
  if (t1 <= 0 || t2 <= 0 || s1 <= 0 || s2 <= 0 || s3 <= 0) {
    P.ProtocolError = ecNoMoreTriggers;
    SignalProtocolFinish(P);
    return;
  }
  port.SetHandlerData(handler, &P);
  prepare(P);
  if (P.ProtocolError != 0) {
    SignalProtocolFinish(P);
    return;
  }
  // The first step is called directly, with no message and no trigger, since the handler is not
  // registered yet.
  handler(0, 0, port.PortParam());
  // Nothing is posted here, so a handler that sets an error in its first step must already have
  // finished the protocol.
  if (P.ProtocolError != 0)
    return;
  // Started only after the first step has succeeded, so a transfer that fails at once leaves no
  // status timer running.
  port.SetTimerTrigger(P.StatusTimer, P.StatusInterval, true);
  if (P.Flags & apAbortNoCarrier) {
    if (port.CheckDCD()) {
      port.SetStatusTrigger(P.CarrierTrigger, plat::msDCD, true);
    } else {
      // Gone while the first step ran: the protocol ends as on any loss of
      // carrier, so a file it opened for receiving is not left behind empty.
      handler(0, P.CarrierTrigger, port.PortParam());
      // StopProtocol zeroes the trigger handles, so a zero here shows that the handler has already
      // finished. Going on would post the finish message twice.
      if (P.CarrierTrigger == 0)
        return; // finished, its triggers removed
      P.ProtocolError = ecAbortNoCarrier;
      ShowLastProtocolStatus(P);
      SignalProtocolFinish(P);
      return;
    }
  }
  // Registration comes last, so none of the early returns leaves a handler registered.
  port.RegisterHandler(handler);
}

// Can be called again at any time, as each resource is checked and then marked as released.
// Received bytes still in FileBuffer are not written here; ProtocolFinishWriting must run first if
// they are to be kept.
void StopProtocol(TProtocolState& P) {
  if (P.Port) {
    for (uint16_t* h : {&P.TimeoutTimer, &P.StatusTimer, &P.OutBuffFreeTrigger,
                        &P.OutBuffUsedTrigger, &P.CarrierTrigger}) {
      if (*h)
        P.Port->RemoveTrigger(*h);
      *h = 0;
    }
    // The triggers are removed before the handler they drive is withdrawn.
    if (P.Port->IsOpen() && P.StateHandler)
      P.Port->WithdrawHandler(P.StateHandler);
  }
  if (P.SearchActive) {
    FindClose(P.SearchRec);
    P.SearchActive = false;
  }
  if (P.FileOpen || P.FileHandle >= 0)
    CloseFile(P);
}

void ResetProtocolStatus(TProtocolState& P) {
  // InProgress is above zero between the first and last status. A reset in that span keeps the
  // file's size figures and clears only the counters and codes.
  if (P.InProgress.load() == 0) {
    P.SrcFileLen = 0;
    P.BytesRemaining = 0;
  }
  P.BytesTransferred = 0;
  P.BlockNum = 0;
  P.ElapsedTicks = 0;
  P.BlockErrors = 0;
  P.TotalErrors = 0;
  P.ProtocolError = 0;
  P.ProtocolStatus = psOK;
}

// InProgress counts nested calls, so that a batch and the files in it can both announce
// themselves. Two starts and two ends give first, update, update, last, with the counter going 1,
// 2, 1, 0.
void ShowFirstProtocolStatus(TProtocolState& P) {
  P.ShowStatusProc(P, P.InProgress.load() == 0 ? psoFirst : psoUpdate);
  P.InProgress.fetch_add(1);
}

void ShowLastProtocolStatus(TProtocolState& P) {
  if (P.InProgress.load() != 0) {
    // fetch_sub returns the value before the subtraction, so one more is taken off to get the
    // count now left.
    int32_t left = P.InProgress.fetch_sub(1) - 1;
    P.ShowStatusProc(P, left == 0 ? psoLast : psoUpdate);
  }
}

// The transfer is stopped before the main thread hears of its end. An error already recorded wins
// over the status; otherwise a failing status is turned into its error code, and a status not
// listed, such as psOK or psEndFile, leaves 0 for success.
void SignalProtocolFinish(TProtocolState& P) {
  StopProtocol(P);
  if (P.ProtocolError == 0) {
    switch (P.ProtocolStatus) {
    case psFileRejected:
      P.ProtocolError = ecFileRejected;
      break;
    case psCantWriteFile:
      P.ProtocolError = ecCantWriteFile;
      break;
    case psTimeout:
      P.ProtocolError = ecTimeout;
      break;
    case psProtocolError:
      P.ProtocolError = ecProtocolError;
      break;
    case psCancelRequested:
      P.ProtocolError = ecCancelRequested;
      break;
    case psSequenceError:
      P.ProtocolError = ecSequenceError;
      break;
    case psAbortNoCarrier:
      P.ProtocolError = ecAbortNoCarrier;
      break;
    default:
      break;
    }
  }
  if (P.Port && P.Port->Tracing())
    P.Port->AddTrace("ErrorCode: " + std::to_string(P.ProtocolError));
  // Posted rather than sent, so the finishing thread does not wait. The message holds the record's
  // address and is read later.
  if (P.MessageWindow)
    plat::Application().PostMessage(P.MessageWindow, apwProtocolFinish,
                                    plat::WParam(intptr_t(P.ProtocolError)),
                                    reinterpret_cast<plat::LParam>(&P));
}

// The code is stored after the notice, so it stands whatever happened to the field while the lock
// was released. It is recorded even if there is no window or the notice times out.
void ReportProtocolError(TProtocolState& P, int32_t code) {
  SendNotice(P, apwProtocolError, plat::WParam(intptr_t(code)), reinterpret_cast<plat::LParam>(&P),
             nullptr);
  P.ProtocolError = code;
}

void RequestProtocolCancel(TProtocolState& P) {
  // Set before the wait is interrupted, so a pass that wakes up finds the request. StartProtocol
  // clears the flag, so a request made before a start has no effect on that transfer.
  P.CancelRequested.store(true);
  if (!P.StateHandler || !P.Port)
    return;
  // A pass waiting on the line for a block's answer sees the request now.
  P.Port->InterruptLineWait();
  // The entry takes the lock only when it is free and no pass is running;
  // otherwise the running pass sees the request.
  P.StateHandler(uint16_t(apwProtocolCancel), 0, P.Port->PortParam());
}

// ---- notifications ----

// Posted: progress is shown as the status timer paces it, and a block never
// waits for the main thread to draw it.
void SendStatusNotice(TProtocolState& P, uint16_t options) {
  if (P.MessageWindow)
    plat::Application().PostMessage(P.MessageWindow, apwProtocolStatus, options,
                                    reinterpret_cast<plat::LParam>(&P));
}

// Unlike a status notice, this waits for the main thread, up to kNoticeTimeoutMs, and lets go of
// the lock meanwhile. The outcome is ignored.
void SendLogNotice(TProtocolState& P, uint16_t code) {
  SendNotice(P, apwProtocolLog, code, reinterpret_cast<plat::LParam>(&P), nullptr);
}

// The main thread writes the name into RequestName and answers non-zero. On a zero answer, a
// time-out or a missing window, name is left as it was.
bool RequestNextFile(TProtocolState& P, std::string& name) {
  std::memset(P.RequestName, 0, sizeof P.RequestName);
  plat::LResult r = 0;
  bool ok =
      SendNotice(P, apwProtocolNextFile, 0, reinterpret_cast<plat::LParam>(P.RequestName), &r);
  if (!ok || r == 0)
    return false;
  // Ends the text even if the window procedure filled the whole buffer.
  P.RequestName[255] = 0;
  name = P.RequestName;
  return true;
}

// Offers the name in RequestName, cut to 255 bytes, and takes back whatever the buffer holds
// afterwards, so the main thread can rename the file. Only an answer of exactly 1 accepts; any
// other value refuses and leaves name alone.
bool RequestAccept(TProtocolState& P, std::string& name) {
  std::memset(P.RequestName, 0, sizeof P.RequestName);
  std::memcpy(P.RequestName, name.data(), std::min<size_t>(name.size(), 255));
  plat::LResult r = 0;
  bool ok = SendNotice(P, apwProtocolAccept, 0, reinterpret_cast<plat::LParam>(P.RequestName), &r);
  if (!ok || r != 1)
    return false;
  P.RequestName[255] = 0;
  name = P.RequestName;
  return true;
}

// ---- files ----

bool NextFileByMask(TProtocolState& P, std::string& name) {
  name.clear();
  if (P.SearchMask.empty()) {
    P.ProtocolError = ecNoSearchMask;
    return false;
  }
  uint16_t rc;
  if (P.FirstSearch) {
    P.FirstSearch = false;
    rc = FindFirst(P.SearchMask, faReadOnly | faHidden | faSysFile | faArchive, P.SearchRec);
    P.SearchActive = true;
    // "File not found" (2) and "no more files" (18) mean the same on a first search. Only there is
    // an empty result an error; later on, 18 is just the end of the list.
    if (rc == 2)
      rc = 18;
    if (rc == 18) {
      ReportProtocolError(P, ecNoMatchingFiles);
      FindClose(P.SearchRec);
      P.SearchActive = false;
      return false;
    }
  } else {
    if (!P.SearchActive)
      return false;
    rc = FindNext(P.SearchRec);
  }
  if (rc != 0) {
    if (rc == 18)
      ; // the end of a search that found files is no error
    else if (rc == 3)
      ReportProtocolError(P, ecDirNotFound);
    else
      ReportProtocolError(P, -int(rc));
    FindClose(P.SearchRec);
    P.SearchActive = false;
    return false;
  }
  size_t cut = P.SearchMask.find_last_of("/\\:");
  std::string dir = cut == std::string::npos ? "" : P.SearchMask.substr(0, cut + 1);
  name = dir + P.SearchRec.Name;
  return true;
}

// A name with a separator in it is used as a complete path; a bare one goes below DestDir. Either
// way the result is cut to 255 characters. The name is not altered as it is in
// SetReceivedPathName.
void SetReceiveFileName(TProtocolState& P, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    P.PathName = std::string(name.substr(0, 255));
    return;
  }
  std::string dir = P.DestDir;
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
    dir += '/';
  P.PathName = (dir + std::string(name)).substr(0, 255);
}

// Takes off what still waits in the port's output buffer, after allowing for the protocol bytes in
// it. With 4096 counted, 2058 waiting, BlockLen 1024 and Overhead 5, two blocks carry 10 extra
// bytes, so 4096 + 10 - 2058 = 2048 have gone out.
int64_t CalcBytesTransferred(TProtocolState& P) {
  if (!P.Port)
    return 0;
  int64_t waiting = int64_t(P.Port->OutBuffUsed());
  // Less than one block waiting is not corrected for. The BlockLen test also guards the division
  // below.
  if (P.BlockLen <= 0 || waiting < P.BlockLen)
    return P.BytesTransferred;
  int64_t v = P.BytesTransferred + (waiting / P.BlockLen) * P.Overhead - waiting;
  return v < 0 ? 0 : v;
}

// Clamped at zero, since more bytes can be counted than SrcFileLen holds.
int64_t CalcBytesRemaining(TProtocolState& P) {
  int64_t v = P.SrcFileLen - CalcBytesTransferred(P);
  return v < 0 ? 0 : v;
}

// Covers the first count bytes, or the whole file when count is 0. The register starts at all ones
// and is returned without a final inversion, so the value to compare with must be formed the same
// way. A file that cannot be opened is reported and gives 0.
uint32_t ProtocolFileCrc32(TProtocolState& P, const std::string& name, int64_t count) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ReportProtocolError(P, -DosIoError(errno));
    return 0;
  }
  uint32_t crc = 0xFFFFFFFFu;
  std::vector<uint8_t> buf(kFileBufferSize);
  // The largest value stands for no limit, leaving the end of the file to stop the loop.
  int64_t left = count == 0 ? INT64_MAX : count;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i)
      crc = UpdateCrc32(buf[size_t(i)], crc);
    left -= n;
  }
  ::close(fd);
  return crc;
}

std::string SafeReceivedName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos)
    name = name.substr(cut + 1);
  // Tested after the directory part is cut off, so "dir/" and "dir/.." are refused too. It also
  // ensures that out[0] exists below.
  if (name.empty() || name == "." || name == "..")
    return {};
  std::string out(name);
  // The cast keeps bytes from 128 up intact; as signed chars they would be negative and count as
  // control characters.
  for (char& c : out)
    if (uint8_t(c) < 32 || c == 127)
      c = '_';
  if (out[0] == '-')
    out[0] = '_';
  return out;
}

// Splits at either separator and passes each part through SafeReceivedName, so "a//../b\c" becomes
// "a/b/c".
std::string SafeReceivedPath(std::string_view name) {
  std::string out;
  size_t start = 0;
  // Equality is allowed so that an empty last part is still handled. At the last part end is
  // name.size(), which makes start one larger and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = name.size();
    std::string part = SafeReceivedName(name.substr(start, end - start));
    if (!part.empty()) {
      if (!out.empty())
        out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// With DestDir "in" and UpcaseFileNames set, "sub/a.txt" becomes "in/SUB/A.TXT" under
// apHonorDirectory and "in/A.TXT" without it. DestDir itself keeps its case.
std::string SetReceivedPathName(TProtocolState& P, std::string_view name) {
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
  return safe;
}

// Does nothing if a file is already open, so its offsets survive. Success shows in FileOpen;
// failure leaves it false with ProtocolError set.
void PrepareFileReading(TProtocolState& P) {
  if (P.FileOpen)
    return;
  if (P.PathName.empty()) {
    P.ProtocolError = ecFileNotFound;
    return;
  }
  P.FileBuffer.assign(kFileBufferSize, 0);
  int fd = ::open(P.PathName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the calls before the report may change errno.
    int err = errno;
    P.FileBuffer.clear();
    P.FileBuffer.shrink_to_fit();
    ReportProtocolError(P, -DosIoError(err));
    return;
  }
  struct stat st {};
  // If the size cannot be read it counts as 0, and ReadFileBlock then reports the end straight
  // away.
  P.SrcFileLen = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
  P.BytesRemaining = P.SrcFileLen;
  P.FileHandle = fd;
  P.FileOpen = true;
  P.ShowStatusProc(P, psoUpdate);
  P.SrcFileDate = UnixSecondsToDosDate(uint32_t(st.st_mtime));
  // Equal StartOfs and EndOfs mean an empty window, so the first ReadFileBlock call fills the
  // buffer.
  P.FileOfs = P.StartOfs = P.EndOfs = P.LastOfs = 0;
  P.EndOfDataOfs = 0;
  P.EndOfFile = false;
}

// Copies count bytes from FileOfs, which the caller moves on itself. True means the last block or
// an error, told apart by ProtocolError; count then becomes the number of real bytes. The block
// must have room for the count passed in, which must not exceed kFileBufferSize.
bool ReadFileBlock(TProtocolState& P, uint8_t* block, int32_t& count) {
  if (P.FileOfs >= P.SrcFileLen) {
    count = 0;
    return true;
  }
  if (!P.FileOpen) {
    ReportProtocolError(P, ecFileNotOpen);
    count = 0;
    return true;
  }
  // The buffer holds the file from StartOfs to EndOfs; a request outside it
  // (including a resend from an earlier offset) reads the file again there.
  if (P.FileOfs < P.StartOfs || P.FileOfs + count > P.EndOfs) {
    // An offset outside the window shares nothing with it, so the window is emptied there and keep
    // becomes 0.
    if (P.FileOfs < P.StartOfs || P.FileOfs > P.EndOfs)
      P.EndOfs = P.StartOfs = P.FileOfs;
    // Bytes already read past FileOfs move to the front and only the rest is read. With a window
    // of 0 to 8192 and FileOfs 8064, 128 bytes are kept and 8064 are read from offset 8192, so the
    // window becomes 8064 to 16256.
    size_t keep = size_t(P.EndOfs - P.FileOfs);
    if (keep && P.FileOfs > P.StartOfs)
      std::memmove(P.FileBuffer.data(), P.FileBuffer.data() + (P.FileOfs - P.StartOfs), keep);
    size_t want = kFileBufferSize - keep;
    size_t got = 0;
    // A read may return less than asked for, so only a zero return counts as the end of the file.
    while (got < want) {
      ssize_t n = ::pread(P.FileHandle, P.FileBuffer.data() + keep + got, want - got,
                          off_t(P.EndOfs + int64_t(got)));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        ReportProtocolError(P, -DosIoError(errno));
        count = 0;
        return true;
      }
      if (n == 0)
        break;
      got += size_t(n);
    }
    P.StartOfs = P.FileOfs;
    P.EndOfs = P.FileOfs + int64_t(keep + got);
    // The rest of the buffer is filled with 0x1A, so a short last block goes out padded rather
    // than with old bytes.
    if (keep + got < kFileBufferSize) {
      P.EndOfFile = true;
      P.EndOfDataOfs = P.EndOfs;
      std::memset(P.FileBuffer.data() + keep + got, 0x1A, kFileBufferSize - keep - got);
    }
  }
  std::memcpy(block, P.FileBuffer.data() + (P.FileOfs - P.StartOfs), size_t(count));
  P.LastOfs = P.FileOfs;
  // The end is the size found at opening, or less if the file turned out shorter. In a 300-byte
  // file, FileOfs 256 with count 128 gives a count of 44 and true, the other 84 bytes being
  // padding.
  int64_t end = std::min(P.SrcFileLen, P.EndOfFile ? P.EndOfDataOfs : P.SrcFileLen);
  if (P.FileOfs + count >= end) {
    count = int32_t(std::max<int64_t>(0, end - P.FileOfs));
    return true;
  }
  return false;
}

void FinishFileReading(TProtocolState& P) {
  CloseFile(P);
  P.FileBuffer.clear();
  P.FileBuffer.shrink_to_fit();
}

namespace {

// Errors that say the received name has no place here (a link, a directory
// or a file in the way), as against a fault of the disk.
bool NameBlockedError(int err) {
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

// Opens the directory a received file goes into.  A name below the receive
// directory (the sender's, with its directories under HonorDirectory) is
// walked part by part without following links, making the directories it
// names; a name elsewhere is the local side's own and its directory is
// opened as it stands.  Returns the descriptor or -errno; leaf is the file's
// own name.
int OpenWritingDir(const TProtocolState& P, std::string& leaf) {
  std::string base = P.DestDir.empty() ? std::string(".") : P.DestDir;
  // The slash makes the prefix test stop at a whole directory name, so a DestDir of "in" does not
  // match "inbox/a".
  if (base.back() != '/')
    base += '/';
  std::string dir, rel;
  if (P.PathName.size() > base.size() && P.PathName.compare(0, base.size(), base) == 0) {
    dir = base;
    rel = P.PathName.substr(base.size());
  } else {
    const size_t cut = P.PathName.find_last_of('/');
    // A slash in first place means the root, for which the substring would be empty.
    dir = cut == std::string::npos ? "." : cut == 0 ? "/" : P.PathName.substr(0, cut);
    rel = cut == std::string::npos ? P.PathName : P.PathName.substr(cut + 1);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    return -errno;
  size_t from = 0;
  // Holds one directory open at a time. For "A/B/F.TXT" it opens A, then B relative to A, and
  // leaves F.TXT as the leaf.
  for (size_t slash; (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
    const std::string part = rel.substr(from, slash - from);
    const int how = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int nfd = ::openat(dfd, part.c_str(), how);
    // EEXIST from mkdirat means that something took the name in between. The second open decides
    // whether it is a directory, still refusing a link.
    if (nfd < 0 && errno == ENOENT && (::mkdirat(dfd, part.c_str(), 0700) == 0 || errno == EEXIST))
      nfd = ::openat(dfd, part.c_str(), how);
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(dfd);
    if (nfd < 0)
      return -err;
    dfd = nfd;
  }
  leaf = rel.substr(from);
  return dfd;
}

} // namespace

// Ends in one of three ways: FileOpen set; the name refused, with psCantWriteFile and ForceStatus
// but no ProtocolError; or a fault sent to ReportProtocolError. PathName changes if the file is
// stored under another name.
void PrepareFileWriting(TProtocolState& P) {
  P.FileBuffer.assign(kFileBufferSize, 0);
  P.NameBlocked = false;
  auto blocked = [&] {
    P.ProtocolStatus = psCantWriteFile;
    P.ForceStatus = true;
    P.NameBlocked = true;
    P.FileBuffer.clear();
  };
  auto fail = [&](int err) {
    if (NameBlockedError(err))
      return blocked();
    P.FileBuffer.clear();
    ReportProtocolError(P, -DosIoError(err));
  };
  std::string leaf;
  const int dfd = OpenWritingDir(P, leaf);
  if (dfd < 0)
    return fail(-dfd);
  // Closes the directory on every return below, including those inside the lambdas' callers.
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dfd};
  struct stat st {};
  // Looks at a link itself rather than at its target, so the plain-file test below turns links
  // away.
  const bool exists = ::fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return fail(errno);
  // A link or anything but a plain file under the name is never written
  // through.
  if (exists && !S_ISREG(st.st_mode))
    return blocked();
  // A refusal by choice: NameBlocked stays false, which tells it apart from a name that cannot be
  // used.
  if (exists && P.WriteFailAction == wfWriteFail) {
    P.ProtocolStatus = psCantWriteFile;
    P.ForceStatus = true;
    P.FileBuffer.clear();
    return;
  }
  int fd = -1;
  if (exists && P.WriteFailAction == wfWriteRename) {
    // The file there stays: the incoming one takes the first free name of
    // "$" in place of its first character, then that name numbered.
    std::string name = leaf;
    // If DATA.BIN exists, $ATA.BIN is tried, then $ATA.BIN.1, $ATA.BIN.2 and so on. A name that
    // already starts with "$" meets itself on the first try and moves on to the numbers.
    name[0] = '$';
    const std::string renamed = name;
    for (int n = 1; fd < 0 && n <= 999; ++n) {
      // O_EXCL tests and creates in one step, so a file that appears meanwhile is not overwritten.
      // Only EEXIST leads to another try.
      fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST)
        return fail(errno);
      if (fd < 0)
        name = renamed + "." + std::to_string(n);
    }
    if (fd < 0)
      return blocked();
    // Keeps PathName in step with the file really created; leaf is its tail, so only that part is
    // replaced.
    P.PathName = P.PathName.substr(0, P.PathName.size() - leaf.size()) + name;
  } else {
    // Reached for a free name, or for an action other than the two above, where O_TRUNC empties
    // the existing file.
    fd = ::openat(dfd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail(errno);
  }
  P.ShowStatusProc(P, psoUpdate);
  P.FileHandle = fd;
  P.StartOfs = P.LastOfs = P.FileOfs = 0;
  P.EndOfs = kFileBufferSize;
  P.FileOpen = true;
}

// Writes the bytes from StartOfs to LastOfs at their own file offset and carries on after a
// partial write. The offsets move only on full success, so after a failure the bytes still count
// as unwritten.
bool FlushFileBuffer(TProtocolState& P) {
  size_t n = size_t(P.LastOfs - P.StartOfs);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(P.FileHandle, P.FileBuffer.data() + done, n - done,
                         off_t(P.StartOfs + int64_t(done)));
    if (w < 0) {
      if (errno == EINTR)
        continue;
      ReportProtocolError(P, errno == ENOSPC ? ecDiskFull : -DosIoError(errno));
      return false;
    }
    if (w == 0) {
      ReportProtocolError(P, ecDiskFull);
      return false;
    }
    done += size_t(w);
  }
  P.StartOfs = P.LastOfs;
  P.EndOfs = P.StartOfs + int64_t(kFileBufferSize);
  return true;
}

// Returns true on failure and false on success, the reverse of FlushFileBuffer. The caller sets
// FileOfs before each block; only LastOfs moves on here.
bool WriteFileBlock(TProtocolState& P, const uint8_t* block, int32_t count) {
  P.ProtocolError = 0;
  if (!P.FileOpen) {
    ReportProtocolError(P, ecFileNotOpen);
    return true;
  }
  // The buffer holds the bytes from StartOfs to LastOfs.  A block for an
  // earlier offset (the sender went back) replaces what followed it.
  if (P.FileOfs != P.LastOfs) {
    // Going back within the buffer just shortens it: with LastOfs 3072 and FileOfs 2048, the last
    // 1024 bytes are overwritten by the new block.
    if (P.FileOfs > P.StartOfs && P.FileOfs < P.LastOfs) {
      P.LastOfs = P.FileOfs;
    } else {
      // A jump ahead writes out what is held before the window moves. A step back to StartOfs or
      // earlier drops the held bytes, as they follow the point the sender returned to.
      if (P.FileOfs > P.LastOfs && !FlushFileBuffer(P))
        return true;
      P.StartOfs = P.LastOfs = P.FileOfs;
      P.EndOfs = P.FileOfs + int64_t(kFileBufferSize);
    }
  }
  // With StartOfs 0 and LastOfs 7680, a block of 1024 would end at 8704, past 8192, so the 7680
  // bytes are written first and the block starts an empty buffer.
  if (P.LastOfs + count > P.StartOfs + int64_t(kFileBufferSize)) {
    if (!FlushFileBuffer(P))
      return true;
  }
  // Even an empty buffer cannot take such a block; without this test the copy below would run past
  // its end.
  if (count > int32_t(kFileBufferSize)) {
    P.ProtocolError = ecDiskFull;
    return true;
  }
  std::memcpy(P.FileBuffer.data() + (P.LastOfs - P.StartOfs), block, size_t(count));
  P.LastOfs += count;
  return false;
}

// Does nothing if no file was opened, as after a refused name. A failed flush has already set
// ProtocolError, and the file is closed all the same.
void ProtocolFinishWriting(TProtocolState& P) {
  if (!P.FileOpen)
    return;
  FlushFileBuffer(P);
  // Read after the flush, so that the length and date include the last bytes written.
  struct stat st {};
  if (::fstat(P.FileHandle, &st) == 0) {
    P.SrcFileLen = st.st_size;
    P.SrcFileDate = UnixSecondsToDosDate(uint32_t(st.st_mtime));
  }
  // The result matters because some file systems report a failed write only at close.
  if (::close(P.FileHandle) != 0)
    ReportProtocolError(P, -DosIoError(errno));
  P.FileHandle = -1;
  P.FileOpen = false;
  P.FileBuffer.clear();
  P.FileBuffer.shrink_to_fit();
}

// ---- conversions ----

std::string LongToOctal12(uint32_t value) {
  std::string s(12, '0');
  for (int i = 11; i >= 0 && value; --i, value >>= 3)
    s[size_t(i)] = char('0' + (value & 7));
  return s;
}

std::string TrimProtocolNumberField(std::string_view s) {
  // Whatever follows the first blank or control character is not the number.
  size_t end = 0;
  // A field that starts with a blank gives "", which is why OctalToLong skips leading blanks
  // first.
  while (end < s.size() && uint8_t(s[end]) > 32)
    ++end;
  s = s.substr(0, end);
  size_t start = 0;
  // Stops before the last character, so "000" becomes "0" and not an empty string, while "0017 x"
  // becomes "17".
  while (start + 1 < s.size() && (s[start] == ' ' || s[start] == '0'))
    ++start;
  return std::string(s.substr(start));
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = char(c - 32);
  return s;
}

// An empty field, more than 11 digits after trimming, or a character outside 0 to 7 makes the
// whole result 0, so callers cannot tell these from a real zero.
uint32_t OctalToLong(std::string_view s) {
  size_t lead = 0;
  while (lead < s.size() && s[lead] == ' ')
    ++lead;
  std::string t = TrimProtocolNumberField(s.substr(lead));
  if (t.empty() || t.size() > 11)
    return 0;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '7')
      return 0;
    v = v * 8 + uint32_t(c - '0');
  }
  return v;
}

uint32_t DosDateToUnixSeconds(uint32_t dos) {
  if (dos == 0)
    return 0;
  struct tm tm {};
  // The packed year counts from 1980 and tm_year from 1900, hence the 80. The packed month starts
  // at 1, so 0x00210000 is midnight on 1 January 1980.
  tm.tm_year = int((dos >> 25) & 0x7F) + 80;
  tm.tm_mon = int((dos >> 21) & 0x0F) - 1;
  tm.tm_mday = int((dos >> 16) & 0x1F);
  tm.tm_hour = int((dos >> 11) & 0x1F);
  tm.tm_min = int((dos >> 5) & 0x3F);
  tm.tm_sec = int(dos & 0x1F) * 2;
  // Lets mktime work out whether daylight saving applied on that local date.
  tm.tm_isdst = -1;
  // mktime would quietly carry such values over into another date, so they are refused first. A
  // seconds field of 30 or 31 doubles to 60 or 62 and is refused here too.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return 0;
  time_t t = ::mktime(&tm);
  return t < 0 ? 0 : uint32_t(t);
}

// Converts to local time; years outside 1980 to 2107 do not fit the seven-bit field and give 0, as
// does a failed conversion. Seconds are stored halved, so 59 comes back from DosDateToUnixSeconds
// as 58.
uint32_t UnixSecondsToDosDate(uint32_t seconds) {
  time_t t = time_t(seconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm) || tm.tm_year < 80 || tm.tm_year > 207)
    return 0;
  return (uint32_t(tm.tm_year - 80) << 25) | (uint32_t(tm.tm_mon + 1) << 21) |
         (uint32_t(tm.tm_mday) << 16) | (uint32_t(tm.tm_hour) << 11) | (uint32_t(tm.tm_min) << 5) |
         uint32_t(tm.tm_sec / 2);
}

uint32_t NowAsUnixSeconds() { return uint32_t(plat::Clock().UnixNow()); }

// The numbers are those of the ps constants and must change together with them. A code with no
// text, such as psGotHeaderPart (4725), gives an empty string.
std::string ProtocolStatusText(int code) {
  switch (code) {
  case 4700:
    return "OK";
  case 4701:
    return "Protocol handshaking in progress";
  case 4702:
    return "Bad date/time stamp received and ignored";
  case 4703:
    return "File rejected";
  case 4705:
    return "File skipped";
  case 4706:
    return "File doesn't exist locally, skipped";
  case 4707:
    return "File skipped ";
  case 4708:
    return "Time out in protocol";
  case 4709:
    return "Bad checksum or CRC";
  case 4710:
    return "Block too long";
  case 4711:
    return "Duplicate block received and ignored ";
  case 4712:
    return "Error in protocol";
  case 4713:
    return "Cancel requested";
  case 4714:
    return "At end of file";
  case 4716:
    return "Block was out of sequence";
  case 4717:
    return "Aborting on carrier loss";
  case 4718:
    return "Got CrcE packet (Zmodem)";
  case 4719:
    return "Got CrcG packet (Zmodem)";
  case 4720:
    return "Got CrcW packet (Zmodem)";
  case 4721:
    return "Got CrcQ packet (Zmodem)";
  default:
    return "";
  }
}

// ---- input ----

bool ProtCharReady(TProtocolState& P) { return P.InHead < P.InLen || P.Port->CharReady(); }

// Asks the port only when the cache is used up, so unread bytes are not overwritten and keep their
// order.
bool ProtFillIn(TProtocolState& P) {
  if (P.InHead < P.InLen)
    return true;
  P.InHead = 0;
  P.InLen = P.Port->GetBlock(P.InCache, sizeof P.InCache);
  return P.InLen > 0;
}

// A byte comes back as 0 to 255, so 0xFF is not mistaken for the -1 that means no input.
int ProtGetChar(TProtocolState& P) { return ProtFillIn(P) ? P.InCache[P.InHead++] : -1; }

// Both stores must be emptied; clearing just the port would leave older bytes in the cache to be
// read next.
void ProtFlushIn(TProtocolState& P) {
  P.InHead = P.InLen = 0;
  if (P.Port)
    P.Port->FlushInBuffer();
}

} // namespace vel
