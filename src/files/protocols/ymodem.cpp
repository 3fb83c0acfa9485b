// Unit PclYmodem.
#include "files/protocols/ymodem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "files/protocols/protocol_component.h"

namespace vel {

namespace {

// Sends and receives Ymodem batches as two state machines that share X.YState: the ty values
// belong to the sender, the ry values to the receiver, and ysDone ends both. A trigger comes in
// through YmodemTransmit or YmodemReceive, and YPasses repeats TxStep or RxStep until a step has
// to wait. The header block with a file's name, size and date is handled here, while its data is
// left to the Xmodem machine, which keeps its own place in X.State and hands back at xsDone. Both
// machines use the same StartChar, Crc, OneK and BlockNum, so these are set again at the changes
// between header and data.
enum TYmodemState : uint8_t {
  tyAnnounce,
  tyWaitHandshake,
  tyNextFile,
  tySendHeader,
  tyHeaderDrained,
  tyHeaderReply,
  tyStartData,
  tyData,
  tyFinish,
  tyEndDrained,
  ryStart,
  ryPause,
  ryWaitHeader,
  ryHeaderStart,
  ryHeaderData,
  ryCheckHeader,
  rySetupData,
  ryData,
  ryFinish,
  ysDone
};

// Dereferences without a check, so InitXmodem or InitYmodem must have created the engine part
// first.
TXmodemData& Xd(TProtocolState& P) { return *XmodemData(P); }

void StartTimer(TProtocolState& P) {
  P.TimerStart = P.Port->GetClock().Ticks();
  P.TimerPending = true;
  P.ElapsedTicks = 0;
}

void SetFileTimes(int fd, uint32_t unix_seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = time_t(unix_seconds);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::futimens(fd, ts);
}

// True while the Xmodem machine has a file in hand. YPasses uses it to choose between
// XmodemAbandon and logging the failure itself.
bool XRunning(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  return X.State != xsDone && (X.YState == tyData || X.YState == ryData);
}

// YState is set first, so whatever runs during the status display or the finish signal already
// finds the transfer done.
void Finish(TProtocolState& P) {
  Xd(P).YState = ysDone;
  ShowLastProtocolStatus(P);
  SignalProtocolFinish(P);
}

} // namespace

// The header data is the name, a zero byte, the length in decimal and, if known, a space and the
// date in octal, with zeros to the end of the block. For C:\DOCS\A.TXT with 1500 bytes, no date
// and no directory, that is a.txt, a zero byte and 1500.
std::vector<uint8_t> BuildYmodemHeader(std::string_view path, int64_t length, uint32_t unix_date,
                                       bool include_directory) {
  std::string name(path);
  for (char& c : name) {
    if (c == '\\')
      c = '/';
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  }
  // Without directories only the part after the last slash is sent. With them the leading slashes
  // go, so /a/b.txt is sent as the relative path a/b.txt.
  if (!include_directory) {
    size_t cut = name.find_last_of('/');
    if (cut != std::string::npos)
      name = name.substr(cut + 1);
  } else {
    while (!name.empty() && name[0] == '/')
      name.erase(0, 1);
  }
  std::string body = name;
  body += '\0';
  body += std::to_string(std::max<int64_t>(0, length)).substr(0, 13);
  if (unix_date != 0)
    body += " " + LongToOctal12(unix_date);
  // At least one zero always follows the text: a body of 127 bytes still fits the 128-byte block,
  // one of 128 bytes takes the 1024-byte block, and the copy stops one byte short of the end.
  std::vector<uint8_t> block(body.size() + 1 <= 128 ? 128 : 1024, 0);
  std::memcpy(block.data(), body.data(), std::min(body.size(), block.size() - 1));
  return block;
}

int InitYmodem(TProtocolState& P, bool oneK, bool g) {
  // Must come first, as it creates the engine part that Xd returns.
  InitXmodem(P, true, true, false);
  (void)oneK; // Ymodem always starts with 1024-byte blocks
  TXmodemData& X = Xd(P);
  X.Ymodem = true;
  X.Header.assign(1029, 0);
  P.ProtocolType = ptYmodem;
  SetXmodem1K(P, true);
  SetXmodemG(P, g);
  P.Batch = true;
  SetDefaultFileCallbacks(P);
  return 0;
}

void DoneYmodem(TProtocolState& P) { DoneXmodem(P); }

void PrepareYmodemTransmit(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  // A transfer overwrites OneK and Crc as it goes, the closing header for one leaves OneK off, so
  // the mode is taken from the record's type again before each start.
  RestoreXmodemMode(P);
  ResetProtocolStatus(P);
  P.ProtocolStatus = psProtocolHandshake;
  ShowFirstProtocolStatus(P);
  P.ForceStatus = false;
  P.TimerPending = false;
  X.State = xsDone;
  X.YState = tyAnnounce;
  // A receiver's "C" that came before the start is kept, as for Xmodem.
}

void PrepareYmodemReceive(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  RestoreXmodemMode(P);
  ResetProtocolStatus(P);
  // Has to be zero at the start: ryCheckHeader and ryData end the batch on any other value.
  P.ProtocolError = 0;
  ShowFirstProtocolStatus(P);
  P.ForceStatus = false;
  P.TimerPending = false;
  X.State = xsDone;
  X.YState = ryStart;
}

// ---------------------------------------------------------------- sender

static bool TxStep(TProtocolState& P, uint16_t trigger) {
  // True asks YPasses for another step at once, false waits for the next trigger. Each file runs
  // from tyAnnounce through handshake, header and data and back to tyAnnounce; every way out leads
  // through tyFinish.
  TXmodemData& X = Xd(P);
  switch (X.YState) {
  case tyAnnounce:
    // Cleared for each file, so handshakes spent on one file do not count against the next.
    P.HandshakeAttempt = 0;
    if (!ResendHandshake(P)) {
      X.YState = tyFinish;
      return true;
    }
    X.YState = tyWaitHandshake;
    return false;

  case tyWaitHandshake:
    while (ProtCharReady(P)) {
      if (ReadXmodemHandshake(P)) {
        StartTimer(P);
        P.BlockErrors = 0;
        // A streaming receiver does not acknowledge single blocks, so there is nothing to base a
        // resend on and no block error is tolerated.
        if (X.G)
          X.MaxBlockErrors = 0;
        P.ProtocolStatus = psOK;
        X.YState = tyNextFile;
        return true;
      }
      if (P.ProtocolStatus == psCancelRequested) {
        X.YState = tyFinish;
        return true;
      }
    }
    // Checked only after the waiting input has been read, so a handshake that is already here wins
    // over a timeout on the same pass.
    if (XTimedOut(P, trigger) && !ResendHandshake(P)) {
      X.YState = tyFinish;
      return true;
    }
    return false;

  case tyNextFile: {
    std::string name;
    // No further name is the normal end of the batch: ProtocolError stays as it is, and tyFinish
    // can send the closing header.
    if (!P.NextFileFunc(P, name) || name.empty()) {
      X.YState = tyFinish;
      return true;
    }
    P.PathName = name.substr(0, 255);
    P.PrepareReadingProc(P);
    if (P.ProtocolError != 0) {
      X.YState = tyFinish;
      return true;
    }
    // The real length is put aside because SrcFileLen and BytesRemaining describe the header block
    // while that is on its way; tyStartData puts it back.
    X.SavedName = P.PathName;
    X.SavedLen = P.SrcFileLen;
    uint32_t date = P.SrcFileDate ? DosDateToUnixSeconds(P.SrcFileDate) : 0;
    std::vector<uint8_t> h =
        BuildYmodemHeader(P.PathName, P.SrcFileLen, date, (P.Flags & apIncludeDirectory) != 0);
    X.HeaderIs1K = h.size() == 1024;
    X.Header.assign(h.begin(), h.end());
    P.SrcFileLen = P.BytesRemaining = int64_t(h.size());
    P.BytesTransferred = 0;
    P.ElapsedTicks = 0;
    P.BlockErrors = 0;
    X.YState = tySendHeader;
    return true;
  }

  case tySendHeader: {
    P.BlockNum = 0;
    // The header picks its start character by its own size, whatever the data blocks use, so the
    // old one is restored whether or not the send worked.
    const uint8_t keep = X.StartChar;
    X.StartChar = X.HeaderIs1K ? cSTX : cSOH;
    bool ok = SendXmodemBlock(P, X.Header.data(), int32_t(X.Header.size()));
    X.StartChar = keep;
    if (!ok) {
      if (P.ProtocolError == 0)
        P.ProtocolError = ecTooManyErrors;
      X.YState = tyFinish;
      return true;
    }
    // From here on the receiver has seen a header, and tyFinish owes it a closing one.
    P.FilesSent = true;
    ArmXTimeout(P, 1092);
    P.Port->SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
    X.YState = tyHeaderDrained;
    return false;
  }

  case tyHeaderDrained:
    // Later rounds of a pass run with trigger 0, which must not match a trigger handle. A reply
    // that is already waiting also ends the wait. The reply timeout starts only now, so the time
    // spent sending the header does not use it up.
    if ((trigger != 0 && (trigger == P.OutBuffUsedTrigger || XTimedOut(P, trigger))) ||
        ProtCharReady(P)) {
      ArmXTimeout(P, X.BlockWait);
      X.YState = tyHeaderReply;
      return X.G || ProtCharReady(P);
    }
    return false;

  case tyHeaderReply: {
    // With streaming the header counts as accepted without reading a reply.
    int r = X.G ? 1 : ReadXmodemAck(P);
    if (r == 1) {
      X.YState = tyStartData;
      return true;
    }
    if (r == -2) {
      X.YState = tyFinish;
      return true;
    }
    if (r == -1 || XTimedOut(P, trigger)) {
      // BlockErrors is cleared in tyNextFile and not on a resend, so it adds up over one header.
      // With a limit of 5, five failures send the header again and the sixth cancels.
      if (++P.BlockErrors > std::max(X.MaxBlockErrors, 5)) {
        P.ProtocolError = ecTooManyErrors;
        P.ProtocolStatus = psProtocolError;
        SendXmodemCancel(P);
        X.YState = tyFinish;
      } else {
        ++P.TotalErrors;
        X.YState = tySendHeader;
      }
      return true;
    }
    return false;
  }

  case tyStartData:
    P.BytesTransferred = 0;
    P.ElapsedTicks = 0;
    // Gives the status the file's own length again in place of the header's.
    P.SrcFileLen = P.BytesRemaining = X.SavedLen;
    P.BlockLen = 1024;
    X.StartChar = cSTX;
    X.OneK = true;
    X.Crc = true;
    P.ForceStatus = true;
    X.FromBatch = true;
    X.State = txStart;
    X.YState = tyData;
    return true;

  case tyData: {
    bool again = XmodemTransmitStep(P, trigger);
    if (X.State != xsDone)
      return again;
    // Only a file that ended normally leads to the next handshake; any other result ends the whole
    // batch.
    if (P.ProtocolError != 0 || P.ProtocolStatus != psEndFile) {
      X.YState = tyFinish;
      return true;
    }
    X.YState = tyAnnounce;
    return true;
  }

  case tyFinish:
    // Also reached with a file opened in tyNextFile whose header was never accepted, so the
    // reading side is closed here too.
    P.FinishReadingProc(P);
    if (P.FilesSent && P.ProtocolStatus != psCancelRequested && P.ProtocolError == 0) {
      // A header with an empty name tells the receiver that no more files follow; ryCheckHeader
      // tests for it at Block[2].
      std::vector<uint8_t> zero(128, 0);
      P.BlockNum = 0;
      P.BlockLen = 128;
      X.OneK = false;
      X.StartChar = cSOH;
      X.Crc = true;
      P.BlockErrors = 0;
      SendXmodemBlock(P, zero.data(), 128);
      ArmXTimeout(P, P.FinishWait > 0 ? P.FinishWait : 36);
      P.Port->SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
      X.YState = tyEndDrained;
      return false;
    }
    Finish(P);
    return false;

  case tyEndDrained:
    // No answer to the closing header is waited for. Once it has drained or the time is up, input
    // that came meanwhile is dropped.
    if (trigger != 0 && (trigger == P.OutBuffUsedTrigger || XTimedOut(P, trigger))) {
      ProtFlushIn(P);
      P.ProtocolStatus = psOK;
      Finish(P);
    }
    return false;

  default:
    return false;
  }
}

// ---------------------------------------------------------------- receiver

static void ReadHeader(TProtocolState& P) {
  // The start character was taken in ryHeaderStart, so Block begins with the two block number
  // bytes and the text starts at offset 2. Each loop is bounded by RxLen, and a header without a
  // closing zero byte is still read within the block.
  TXmodemData& X = Xd(P);
  const char* d = reinterpret_cast<const char*>(X.Block.data() + 2);
  const size_t len = size_t(X.RxLen);
  size_t i = 0;
  std::string name;
  while (i < len && d[i] && name.size() < 254)
    name += d[i++];
  // Skips what is left of a name longer than 254 characters, so that the size is looked for after
  // the zero byte and not inside the name.
  while (i < len && d[i])
    ++i;
  ++i;
  // Takes the next field up to a space or zero byte and moves i past it; a missing field gives an
  // empty string.
  auto word = [&] {
    std::string w;
    while (i < len && d[i] == ' ')
      ++i;
    while (i < len && d[i] && d[i] != ' ' && w.size() < 255)
      w += d[i++];
    return w;
  };
  std::string size = word();
  std::string date = word();
  // Names from the other side are made safe as for every batch protocol.
  SetReceivedPathName(P, name);
  int64_t sz = 0;
  // At most 18 digits are accepted, which fits int64_t, so stoll cannot overflow. Anything else
  // leaves the size at 0, which SettleFile takes as not announced.
  bool digits = !size.empty() && size.size() < 19;
  for (char c : size)
    if (c < '0' || c > '9')
      digits = false;
  if (digits)
    sz = std::stoll(size);
  X.AnnouncedLen = sz;
  X.RcvDate = 0;
  if (!date.empty()) {
    X.RcvDate = OctalToLong(TrimProtocolNumberField(date));
    // A date that gives 0 is only shown as a status; the file is still received, without its time
    // being set.
    if (X.RcvDate == 0) {
      P.ProtocolStatus = psInvalidDate;
      P.ShowStatusProc(P, psoUpdate);
    }
  }
  if (X.RcvDate)
    P.SrcFileDate = UnixSecondsToDosDate(X.RcvDate);
  P.BytesTransferred = 0;
  P.ElapsedTicks = 0;
}

// After a file: cut the block padding back to the announced size.  A file
// shorter than announced is kept as it came, never padded, and not counted
// as received.
static void SettleFile(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  struct stat st {};
  // The file as written, never what a link put in its place meanwhile.
  const int fd = ::open(P.PathName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0)
      ::close(fd);
    ReportProtocolError(P, ecFileNotFound);
    P.LogFileProc(P, lfReceiveFail);
    return;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  const int64_t have = int64_t(st.st_size);
  bool complete = true;
  if (X.AnnouncedLen != 0) {
    // The last block is padded, so 1500 announced bytes arrive as 2048, and the 548 surplus bytes
    // are cut. A surplus of 1024 or more is not padding of one block and is left alone.
    if (have > X.AnnouncedLen && have - X.AnnouncedLen < 1024) {
      if (::ftruncate(fd, off_t(X.AnnouncedLen)) != 0) {
        ReportProtocolError(P, ecCantWriteFile);
        P.LogFileProc(P, lfReceiveFail);
        return;
      }
    } else if (have < X.AnnouncedLen) {
      complete = false;
    }
  }
  // Comes after the truncation, which would otherwise change the modification time again.
  if (X.RcvDate)
    SetFileTimes(fd, X.RcvDate);
  // The size in have was read before the cut, so the smaller value is the true one: 1500, not
  // 2048.
  P.BytesTransferred = std::min<int64_t>(have, X.AnnouncedLen ? X.AnnouncedLen : have);
  P.LogFileProc(P, complete ? lfReceiveOk : lfReceiveFail);
}

static bool RxStep(TProtocolState& P, uint16_t trigger) {
  // Returns as TxStep does. Each file goes from ryStart through the request, the header and the
  // data and back to ryStart, until a header with an empty name or an error leads to ryFinish.
  TXmodemData& X = Xd(P);
  // Shared by the two states that read a header. Streaming gives up at the first timeout;
  // otherwise the header is asked for again from ryStart until the limit is passed.
  auto header_timeout = [&] {
    if (++P.BlockErrors > std::max(X.MaxBlockErrors, 5) || X.G) {
      SendXmodemCancel(P);
      P.ProtocolError = ecTooManyErrors;
      P.ProtocolStatus = psProtocolError;
      X.YState = ryFinish;
    } else {
      ++P.TotalErrors;
      X.YState = ryStart;
    }
    return true;
  };
  switch (X.YState) {
  // BlockErrors is not cleared here, because header_timeout comes back to this state and counts
  // its retries with it.
  case ryStart:
    P.SrcFileLen = P.BytesRemaining = P.BytesTransferred = 0;
    P.ElapsedTicks = 0;
    P.BlockNum = 0;
    P.PathName.clear();
    // Room for the largest header: two number bytes, 1024 data bytes and two CRC bytes, 1028 in
    // all.
    X.Block.assign(1029, 0);
    X.OneK = false;
    X.Crc = true;
    X.CheckBytes = 4;
    ArmXTimeout(P, 9);
    X.YState = ryPause;
    return false;

  case ryPause:
    if (XTimedOut(P, trigger)) {
      // The request character also selects the mode: G asks for streaming, C for CRC blocks that
      // are acknowledged.
      X.ReplyChar = X.G ? 'G' : 'C';
      P.Port->PutChar(X.ReplyChar);
      X.EotCount = X.CanCount = 0;
      ArmXTimeout(P, P.HandshakeWait);
      X.YState = ryWaitHeader;
    }
    return false;

  case ryWaitHeader:
    if (ProtCharReady(P)) {
      // The wait that brought these bytes may have run out on this very
      // pass: the header start gets a wait of its own.
      ArmXTimeout(P, P.HandshakeWait);
      X.YState = ryHeaderStart;
      return true;
    }
    if (XTimedOut(P, trigger)) {
      if (++P.BlockErrors > 5) {
        SendXmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        P.ProtocolStatus = psProtocolError;
        X.YState = ryFinish;
        return true;
      }
      ++P.TotalErrors;
      // Repeats the last answer: the C or G from ryPause or, after a bad header, the reply
      // CheckXmodemBlock chose.
      P.Port->PutChar(X.ReplyChar);
      ArmXTimeout(P, P.HandshakeWait);
    }
    return false;

  case ryHeaderStart:
    while (ProtCharReady(P)) {
      int c = ProtGetChar(P);
      if (c == cSOH || c == cSTX) {
        if (!P.TimerPending)
          StartTimer(P);
        X.RxLen = c == cSOH ? 128 : 1024;
        X.RxGot = 0;
        X.CanCount = 0;
        ArmXTimeout(P, X.BlockWait);
        X.YState = ryHeaderData;
        return true;
      }
      if (c == cCAN) {
        // Three CANs in a row cancel. The count lives in X and so carries over between passes, and
        // any other character sets it back.
        if (++X.CanCount >= 3) {
          SendXmodemCancel(P);
          P.ProtocolStatus = psCancelRequested;
          X.YState = ryFinish;
          return true;
        }
        continue;
      }
      X.CanCount = 0;
      if (c == cEOT) {
        // The sender did not hear our ACK of its last EOT.
        P.Port->PutChar(cACK);
        continue;
      }
      P.ProtocolStatus = psProtocolError;
    }
    if (XTimedOut(P, trigger))
      return header_timeout();
    return false;

  case ryHeaderData: {
    // RxGot keeps the place between passes, so a header may arrive in pieces.
    const int32_t total = 2 + X.RxLen + 2;
    while (X.RxGot < total && ProtCharReady(P))
      X.Block[size_t(X.RxGot++)] = uint8_t(ProtGetChar(P));
    if (X.RxGot >= total) {
      X.YState = ryCheckHeader;
      return true;
    }
    if (XTimedOut(P, trigger))
      return header_timeout();
    return false;
  }

  case ryCheckHeader: {
    P.BlockNum = 0;
    CheckXmodemBlock(P);
    // The good header of a streaming transfer gets no ACK.
    if (P.ProtocolError == 0 && !(X.ReplyChar == cACK && X.G))
      P.Port->PutChar(X.ReplyChar);
    if (P.ProtocolStatus != psOK) {
      // Streaming cannot ask for the block again, so a bad header cancels. Otherwise the reply has
      // just gone out, and the wait for a repeated header begins.
      if (X.G || P.ProtocolError != 0) {
        if (P.ProtocolError == 0) {
          SendXmodemCancel(P);
          P.ProtocolError = ecProtocolError;
        }
        X.YState = ryFinish;
        return true;
      }
      ArmXTimeout(P, P.HandshakeWait);
      X.YState = ryWaitHeader;
      return false;
    }
    // The closing header has had its reply above, so the batch can end without sending more.
    if (X.Block[2] == 0) {
      P.ProtocolStatus = psOK;
      X.YState = ryFinish;
      return true;
    }
    ReadHeader(P);
    X.YState = rySetupData;
    return true;
  }

  case rySetupData:
    X.FromBatch = true;
    X.State = rxStart;
    X.Block.clear();
    ResetProtocolStatus(P);
    P.ProtocolStatus = psProtocolHandshake;
    // Set after the reset, so that it cannot overwrite the announced length.
    P.SrcFileLen = P.BytesRemaining = X.AnnouncedLen;
    P.BlockLen = 1024;
    X.Crc = true;
    X.YState = ryData;
    return true;

  case ryData: {
    bool again = XmodemReceiveStep(P, trigger);
    if (X.State != xsDone)
      return again;
    if (P.ProtocolError != 0 || P.ProtocolStatus != psEndFile) {
      X.YState = ryFinish;
      return true;
    }
    // A file passed over was logged as such and has nothing to settle.
    if (!X.Discard)
      SettleFile(P);
    // An error from settling the file would be unknown to the sender, which would go on with the
    // next file, hence the cancel.
    if (P.ProtocolError != 0) {
      SendXmodemCancel(P);
      X.YState = ryFinish;
      return true;
    }
    P.ForceStatus = true;
    X.YState = ryStart;
    return true;
  }

  case ryFinish:
    Finish(P);
    return false;

  default:
    return false;
  }
}

// ---------------------------------------------------------------- entry

static bool YAwaitsAnswer(const TXmodemData& X) {
  // ryPause and tyEndDrained are left out because they wait for time or for output to drain, not
  // for input.
  switch (X.YState) {
  case tyWaitHandshake:
  case tyHeaderDrained:
  case tyHeaderReply:
  case ryWaitHeader:
  case ryHeaderStart:
  case ryHeaderData:
    return true;
  case tyData:
  case ryData:
    return XmodemAwaitsAnswer(X);
  default:
    return false;
  }
}

// Runs one pass; true means the transfer has ended, false that it waits for a trigger. The message
// and the trigger count for the first round only, so that neither is acted on twice.
static bool YPasses(TProtocolState& P, bool tx, uint16_t msg, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  if (X.YState == ysDone)
    return true;
  bool first = true;
  const int64_t pass_start = P.Port->GetClock().MonotonicMs();
  for (;;) {
    // The trigger alone is not enough: the line is asked as well, since the carrier may be
    // present.
    const bool carrier = trigger != 0 && trigger == P.CarrierTrigger && !P.Port->CheckDCD();
    // A cancel is taken once, whichever way it came (the entry's message, or
    // the request a running pass left behind); a batch already closing has
    // given its last file its result.
    const bool cancel = P.CancelRequested.exchange(false) || msg == apwProtocolCancel;
    // Taken before YState is overwritten below; it keeps a cancel during closing from logging a
    // second result.
    const bool closing = X.YState == tyFinish || X.YState == tyEndDrained || X.YState == ryFinish;
    if (carrier || cancel) {
      if (!carrier)
        SendXmodemCancel(P);
      P.ProtocolStatus = carrier ? psAbortNoCarrier : psCancelRequested;
      if (XRunning(P))
        XmodemAbandon(P, tx);
      else if (!closing)
        P.LogFileProc(P, tx ? lfTransmitFail : lfReceiveFail);
      // The pass goes on instead of returning, so the finish state closes up in this same round
      // unless the status timer ends the pass.
      X.YState = tx ? tyFinish : ryFinish;
      trigger = 0;
    }
    msg = 0;
    if (int s = ServeXYStatusTimer(P, trigger, first,
                                   [](TProtocolState& Q) { return Xd(Q).YState == ysDone; }))
      return s == 1;
    // Remembered to tell a newly entered state from one that has already looked at its input and
    // is still waiting.
    const uint8_t before = X.State, ybefore = X.YState;
    bool again = tx ? TxStep(P, trigger) : RxStep(P, trigger);
    if (X.YState == ysDone)
      return true;
    // Bytes already read wait in the read-ahead, where no trigger tells of
    // them (an ACK and the next "C" in one read): a state that was just
    // entered looks at them now.
    if (!again && (X.State != before || X.YState != ybefore) && ProtCharReady(P))
      again = true;
    if (!again && YAwaitsAnswer(X) && AwaitXYAnswer(P, pass_start))
      again = true;
    if (!again)
      return false;
    trigger = 0;
    first = false;
  }
}

// The lambda only fixes the direction. It captures nothing, so it converts to the plain function
// pointer RunXYEntry takes.
int YmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return RunXYEntry(
      YmodemTransmit, msg, trigger, lparam,
      [](TProtocolState& P, uint16_t m, uint16_t t) { return YPasses(P, true, m, t); });
}

int YmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return RunXYEntry(
      YmodemReceive, msg, trigger, lparam,
      [](TProtocolState& P, uint16_t m, uint16_t t) { return YPasses(P, false, m, t); });
}

void AddXYmodemEngines(std::map<uint8_t, TProtocolEngine>& engines) {
  // The type alone decides the mode: all but ptXmodem use CRC, the two 1K types use long blocks,
  // and only ptXmodem1KG streams.
  auto x = [](TProtocolState& P, uint8_t type) {
    return InitXmodem(P, type != ptXmodem, type == ptXmodem1K || type == ptXmodem1KG,
                      type == ptXmodem1KG);
  };
  TProtocolEngine e;
  e.Setup = x;
  e.Teardown = DoneXmodem;
  e.PrepareReceive = PrepareXmodemReceive;
  e.Receive = XmodemReceive;
  e.PrepareTransmit = PrepareXmodemTransmit;
  e.Transmit = XmodemTransmit;
  for (uint8_t t : {ptXmodem, ptXmodemCRC, ptXmodem1K, ptXmodem1KG})
    engines[t] = e;
  TProtocolEngine y;
  y.Setup = [](TProtocolState& P, uint8_t type) { return InitYmodem(P, true, type == ptYmodemG); };
  y.Teardown = DoneYmodem;
  y.PrepareReceive = PrepareYmodemReceive;
  y.Receive = YmodemReceive;
  y.PrepareTransmit = PrepareYmodemTransmit;
  y.Transmit = YmodemTransmit;
  engines[ptYmodem] = y;
  engines[ptYmodemG] = y;
}

} // namespace vel
