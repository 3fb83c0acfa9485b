// Unit PclXmodem.
#include "files/protocols/xmodem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "files/protocols/protocol_component.h"

namespace vel {

namespace {

// Transfers files by Xmodem, sending or receiving, as a state machine advanced by port triggers.
// XmodemTransmit and XmodemReceive enter through RunXYEntry, which takes the protocol lock and
// calls XmodemPasses; that serves carrier loss, cancel and status display before running one step
// after another until a state has to wait. The current state and mode flags sit in a TXmodemData
// record kept beside each TProtocolState, and ProtocolStatus and ProtocolError carry the outcome
// from step to step. InitXmodem must come before any of this, and a Prepare call sets the start
// state for each transfer.
std::mutex g_parts_lock;
// Records are keyed by the address of the protocol state, so DoneXmodem has to run before that
// address is used for another one. Callers of Parts hold g_parts_lock.
std::map<TProtocolState*, std::unique_ptr<TXmodemData>>& Parts() {
  static std::map<TProtocolState*, std::unique_ptr<TXmodemData>> parts;
  return parts;
}

// Needs an existing record: it dereferences the lookup without a null test. RunXYEntry makes that
// test before a pass starts.
TXmodemData& Xd(TProtocolState& P) { return *XmodemData(P); }

// The sender calls this once the handshake is read, the receiver at the first byte that arrives,
// so the wait for the other side does not count as transfer time.
void StartTimer(TProtocolState& P) {
  P.TimerStart = P.Port->GetClock().Ticks();
  P.TimerPending = true;
  P.ElapsedTicks = 0;
}

// Recomputes the type, check method and check size from the flags, so it must follow a change of
// Crc, OneK, G or Ymodem. The order of the tests matters: without CRC the type is ptXmodem even if
// OneK is still set.
void DeriveType(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  if (X.Ymodem)
    P.ProtocolType = X.G ? ptYmodemG : ptYmodem;
  else if (!X.Crc)
    P.ProtocolType = ptXmodem;
  else if (!X.OneK)
    P.ProtocolType = ptXmodemCRC;
  else
    P.ProtocolType = X.G ? ptXmodem1KG : ptXmodem1K;
  P.BlockCheckMethod = X.Crc ? bcmCrc16 : bcmChecksum;
  // Counts the block number and its complement with the check: 2 + 2 for CRC, 2 + 1 for the
  // checksum.
  X.CheckBytes = X.Crc ? 4 : 3;
}

// Relies on the X and Y types being consecutive in the enumeration, from ptXmodem to ptYmodemG.
bool IsXYType(uint8_t t) { return t >= ptXmodem && t <= ptYmodemG; }

// In G mode the sender streams without waiting, so a good block gets no ACK; other replies still
// go out.
void SendReply(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  if (X.ReplyChar == cACK && X.G)
    return;
  P.Port->PutChar(X.ReplyChar);
}

// Counts a block error; true when beyond the limit.
bool BlockError(TProtocolState& P) {
  // With a limit of 5 the sixth error in a row is one too many; with the limit of 0 used in G mode
  // the first one is.
  ++P.BlockErrors;
  ++P.TotalErrors;
  return P.BlockErrors > Xd(P).MaxBlockErrors;
}

} // namespace

// Returns null before InitXmodem and after DoneXmodem. The lock covers the lookup and not the
// record, whose fields the passes use under P.Lock.
TXmodemData* XmodemData(TProtocolState& P) {
  std::lock_guard<std::mutex> g(g_parts_lock);
  auto it = Parts().find(&P);
  return it == Parts().end() ? nullptr : it->second.get();
}

void ArmXTimeout(TProtocolState& P, int32_t ticks) {
  P.Port->SetTimerTrigger(P.TimeoutTimer, ticks, true);
}

// Matching the trigger is not enough: the timer may have been armed again after the event was
// raised, and then it has ticks left and the old event is ignored.
bool XTimedOut(TProtocolState& P, uint16_t trigger) {
  return trigger != 0 && trigger == P.TimeoutTimer &&
         P.Port->TimerTicksRemaining(P.TimeoutTimer) == 0;
}

// Calling this again for the same state resets the record in place, so a pointer obtained earlier
// stays valid but sees default values.
int InitXmodem(TProtocolState& P, bool crc, bool oneK, bool g) {
  {
    std::lock_guard<std::mutex> lk(g_parts_lock);
    auto& slot = Parts()[&P];
    if (!slot)
      slot = std::make_unique<TXmodemData>();
    *slot = TXmodemData{};
  }
  // The setters below refuse a type outside the X/Y range, so a valid one has to be in place
  // first.
  P.ProtocolType = ptXmodem;
  SetXmodemCrc(P, crc);
  SetXmodem1K(P, oneK);
  SetXmodemG(P, g);
  TXmodemData& X = Xd(P);
  X.BlockWait = 91;
  X.MaxBlockErrors = 5;
  P.Overhead = 5;
  P.TurnDelay = g ? 0 : 1000;
  P.FinishWait = 0;
  P.Batch = false;
  SetDefaultFileCallbacks(P);
  return 0;
}

void DoneXmodem(TProtocolState& P) {
  std::lock_guard<std::mutex> lk(g_parts_lock);
  Parts().erase(&P);
}

// A request to turn CRC off has no effect while 1K blocks or Ymodem are on, since both require it.
int SetXmodemCrc(TProtocolState& P, bool on) {
  TXmodemData* X = XmodemData(P);
  if (!X || !IsXYType(P.ProtocolType))
    return ecProtocolNotSupported;
  X->Crc = on || X->OneK || X->Ymodem;
  DeriveType(P);
  return 0;
}

// Turning 1K off restores 128-byte blocks but leaves CRC as it is, so 1K becomes plain Xmodem-CRC.
int SetXmodem1K(TProtocolState& P, bool on) {
  TXmodemData* X = XmodemData(P);
  if (!X || !IsXYType(P.ProtocolType))
    return ecProtocolNotSupported;
  X->OneK = on;
  if (on) {
    P.BlockLen = 1024;
    X->StartChar = cSTX;
    X->Crc = true;
  } else {
    P.BlockLen = 128;
    X->StartChar = cSOH;
  }
  DeriveType(P);
  return 0;
}

// Turning G on brings in 1K blocks and thereby CRC. Turning it off keeps the 1K blocks and
// restores the delay and error limit.
int SetXmodemG(TProtocolState& P, bool on) {
  TXmodemData* X = XmodemData(P);
  if (!X || !IsXYType(P.ProtocolType))
    return ecProtocolNotSupported;
  X->G = on;
  if (on) {
    SetXmodem1K(P, true);
    P.TurnDelay = 0;
  } else {
    P.TurnDelay = 1000;
    X->MaxBlockErrors = 5;
  }
  DeriveType(P);
  return 0;
}

// Does nothing without a record. The value survives RestoreXmodemMode, but InitXmodem sets it back
// to 91.
void SetXmodemBlockWait(TProtocolState& P, int32_t ticks) {
  if (TXmodemData* X = XmodemData(P))
    X->BlockWait = ticks;
}

void RestoreXmodemMode(TProtocolState& P) {
  TXmodemData* X = XmodemData(P);
  if (!X || !IsXYType(P.ProtocolType))
    return;
  // A transfer may have changed the mode (a checksum receiver, a 1K-G peer
  // that wanted each block acknowledged); the next starts as selected.
  const uint8_t t = P.ProtocolType;
  // Works from the copy in t, because each setter below goes through DeriveType and rewrites
  // P.ProtocolType.
  const bool g = t == ptXmodem1KG || t == ptYmodemG;
  // Cleared first, since SetXmodemCrc would otherwise keep CRC on for a checksum transfer.
  X->OneK = false;
  SetXmodemCrc(P, t != ptXmodem);
  SetXmodem1K(P, t == ptXmodem1K || g || t == ptYmodem);
  SetXmodemG(P, g);
  // A G transfer sets the limit to 0 once it is under way, and SetXmodemG puts 5 back just when G
  // is off.
  X->MaxBlockErrors = 5;
}

// Takes one file name from NextFileFunc. If there is none, it reports ecNoMatchingFiles and
// returns before setting the start state.
void PrepareXmodemTransmit(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  RestoreXmodemMode(P);
  ResetProtocolStatus(P);
  ShowFirstProtocolStatus(P);
  std::string name;
  if (!P.NextFileFunc(P, name) || name.empty()) {
    ShowLastProtocolStatus(P);
    P.ProtocolError = ecNoMatchingFiles;
    return;
  }
  P.PathName = name.substr(0, 255);
  P.TimerPending = false;
  P.ForceStatus = true;
  X.State = txStart;
  X.FromBatch = false;
  X.Block.clear();
  // What already waits is kept: a receiver that started first has its "C" or
  // NAK there, and dropping it would leave both sides waiting for its retry.
}

// Unlike the transmit side this asks for no file name; RxStartFile expects P.PathName to be filled
// by then.
void PrepareXmodemReceive(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  RestoreXmodemMode(P);
  X.State = rxStart;
  X.FromBatch = false;
  X.Block.clear();
  ResetProtocolStatus(P);
  ShowFirstProtocolStatus(P);
  P.ForceStatus = false;
  P.TimerPending = false;
}

// ---------------------------------------------------------------- pieces

void SendXmodemCancel(TProtocolState& P) {
  // Three CANs satisfy both sides here: the sender gives up at the second in a row, the receiver
  // at the third. The backspaces wipe the CANs from a command line if the far end has already left
  // the protocol.
  static const uint8_t seq[6] = {cCAN, cCAN, cCAN, cBS, cBS, cBS};
  // Queued block data is dropped first, or the CANs would wait behind it and could be read as part
  // of a block.
  P.Port->FlushOutBuffer();
  P.Port->PutBlock(seq, sizeof seq);
}

// G is tested before CRC because a G receiver has CRC on as well.
uint8_t XmodemHandshakeChar(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  return X.G ? 'G' : X.Crc ? 'C' : cNAK;
}

// Sends nothing itself: it counts an attempt and arms the wait for the receiver's character. The
// first attempt is not an error. With HandshakeRetry at 10, the eleventh call sets ecTimeout and
// returns false.
bool ResendHandshake(TProtocolState& P) {
  ++P.HandshakeAttempt;
  if (P.HandshakeAttempt > P.HandshakeRetry) {
    P.ProtocolError = ecTimeout;
    return false;
  }
  ArmXTimeout(P, P.HandshakeWait);
  if (P.HandshakeAttempt > 1) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    P.ForceStatus = true;
  }
  return true;
}

// Lets the receiver's first character decide the mode: NAK means checksum, C means CRC, G means
// streaming. It overrides what was selected, so a sender set to 1K-G that reads C waits for an ACK
// after each block. Returns false for a CAN or an unknown character, and the caller goes on
// reading.
bool ReadXmodemHandshake(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  int c = ProtGetChar(P);
  switch (c) {
  case cNAK:
    X.Crc = false;
    X.G = false;
    break;
  case 'C':
    X.Crc = true;
    X.G = false;
    break;
  case 'G':
    X.Crc = true;
    X.G = true;
    break;
  case cCAN:
    // One CAN may be noise: the second in a row cancels.
    if (++X.TxCanCount >= 2)
      P.ProtocolStatus = psCancelRequested;
    return false;
  default:
    X.TxCanCount = 0;
    P.ProtocolStatus = psProtocolError;
    return false;
  }
  X.TxCanCount = 0;
  if (!X.Crc && X.OneK) {
    // A checksum receiver gets 128-byte blocks.
    X.OneK = false;
    P.BlockLen = 128;
    X.StartChar = cSOH;
  }
  DeriveType(P);
  return true;
}

// Returns 1 for ACK, -1 for NAK or an unexpected character, -2 for a second CAN in a row and 0 if
// nothing decisive has arrived. The CAN count lives in the record, so the two CANs may come in
// different calls.
int ReadXmodemAck(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  while (ProtCharReady(P)) {
    int c = ProtGetChar(P);
    if (c == cCAN) {
      if (++X.TxCanCount >= 2) {
        P.ProtocolStatus = psCancelRequested;
        return -2;
      }
      continue;
    }
    X.TxCanCount = 0;
    if (c == cACK)
      return 1;
    P.ProtocolStatus = c == cNAK ? psBlockCheckError : psProtocolError;
    return -1;
  }
  return 0;
}

// Builds and queues one frame. False with ProtocolError still 0 means the block size was lowered
// and nothing was sent; false with an error set ends the transfer.
bool SendXmodemBlock(TProtocolState& P, const uint8_t* data, int32_t len) {
  TXmodemData& X = Xd(P);
  if (P.BlockErrors > X.MaxBlockErrors) {
    // Long blocks suffer more on a noisy line, so a 1K sender that runs out of retries drops to
    // 128 bytes with a fresh error count before it gives up. BlockNum stays, as the failed block
    // was not acknowledged.
    if (X.StartChar == cSTX && !X.G) {
      X.StartChar = cSOH;
      X.OneK = false;
      P.BlockLen = 128;
      P.BlockErrors = 0;
      return false; // the caller reads the block again at 128 bytes
    }
    SendXmodemCancel(P);
    P.ProtocolError = ecTooManyErrors;
    return false;
  }
  std::vector<uint8_t>& out = X.Out;
  const int32_t full = X.StartChar == cSTX ? 1024 : 128;
  const int32_t have = std::clamp<int32_t>(len, 0, full);
  // Start character, number and complement make 3 bytes, so a 128-byte block takes 133 with CRC or
  // 132 with a checksum, and a 1K block with CRC takes 1029.
  out.resize(size_t(3 + full + (X.Crc ? 2 : 1)));
  out[0] = X.StartChar;
  // The number wraps at 256: block 257 goes out as 1 with the complement 254.
  out[1] = uint8_t(P.BlockNum);
  out[2] = uint8_t(255 - uint8_t(P.BlockNum));
  uint8_t* body = out.data() + 3;
  std::memcpy(body, data, size_t(have));
  // A short last block is filled up with 0x1A, as the frame length is fixed: 100 bytes of data get
  // 28 of padding. The check below covers the padding too.
  std::memset(body + have, 0x1A, size_t(full - have));
  if (X.Crc) {
    uint16_t crc = 0;
    for (int32_t i = 0; i < full; ++i)
      crc = Crc16Direct(body[i], crc);
    // Xmodem sends the CRC high byte first; CheckXmodemBlock puts it together in the same order.
    body[full] = uint8_t(crc >> 8);
    body[full + 1] = uint8_t(crc);
  } else {
    uint8_t sum = 0;
    for (int32_t i = 0; i < full; ++i)
      sum = ProtocolChecksumStep(body[i], sum);
    body[full] = sum;
  }
  if (P.Port->PutBlock(out.data(), out.size()) < 0) {
    P.ProtocolError = ecBufferTooSmall;
    return false;
  }
  return true;
}

// Judges the block in X.Block, which begins with the number because the start character is not
// stored. It leaves the verdict in ProtocolStatus and the answer in ReplyChar; RxCheckBlock sends
// that answer and writes the data.
void CheckXmodemBlock(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  const uint8_t* b = X.Block.data();
  X.ReplyChar = cNAK;
  bool good_check;
  const uint8_t* data = b + 2;
  if (X.Crc) {
    uint16_t crc = 0;
    for (int32_t i = 0; i < X.RxLen; ++i)
      crc = Crc16Direct(data[i], crc);
    good_check = crc == uint16_t(data[X.RxLen] << 8 | data[X.RxLen + 1]);
  } else {
    uint8_t sum = 0;
    for (int32_t i = 0; i < X.RxLen; ++i)
      sum = ProtocolChecksumStep(data[i], sum);
    good_check = sum == data[X.RxLen];
  }
  // A damaged number or check is a bad block on a noisy line: it comes again.
  if (uint8_t(b[0] + b[1]) != 255 || !good_check) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    ProtFlushIn(P);
    P.ProtocolStatus = psBlockCheckError;
    return;
  }
  // A repeat of the previous block means our ACK was lost. It is acknowledged again but not
  // counted or written, or the data would appear twice in the file. With BlockNum at 256 the
  // expected byte is 0 and 255 is the repeat.
  const uint8_t expected = uint8_t(P.BlockNum);
  if (P.BlockNum != 0 && b[0] == uint8_t(expected - 1)) {
    X.ReplyChar = cACK;
    P.BlockErrors = 0;
    P.ProtocolStatus = psDuplicateBlock;
    return;
  }
  // The number passed its complement and check, so this is a real gap and not noise. Sending the
  // block again cannot fill it, and the transfer ends.
  if (b[0] != expected) {
    SendXmodemCancel(P);
    P.ProtocolStatus = psSequenceError;
    P.ProtocolError = ecSequenceError;
    return;
  }
  X.ReplyChar = cACK;
  ++P.BlockNum;
  // Counts whole blocks, padding included, so the total may exceed the file size; the remaining
  // count is therefore held at zero.
  P.BytesTransferred += X.RxLen;
  P.BytesRemaining = std::max<int64_t>(0, P.BytesRemaining - X.RxLen);
  P.BlockErrors = 0;
  P.ProtocolStatus = psOK;
  P.LastBlockSize = X.RxLen;
}

// ---------------------------------------------------------------- sender

static void TxFinish(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  // After a clean end, input is left alone because in a batch the receiver's next request may
  // already be waiting there.
  if (!(P.ProtocolStatus == psEndFile && P.ProtocolError == 0))
    ProtFlushIn(P);
  P.FinishReadingProc(P);
  P.LogFileProc(P, P.ProtocolStatus == psEndFile && P.ProtocolError == 0 ? lfTransmitOk
                                                                         : lfTransmitFail);
  X.Block.clear();
  X.State = xsDone;
  P.TimerPending = false;
  if (X.FromBatch) {
    P.ShowStatusProc(P, psoUpdate);
    return;
  }
  ShowLastProtocolStatus(P);
  SignalProtocolFinish(P);
}

// Closes the file and logs a failure without sending a cancel or signalling the finish, so the
// caller has to do either if it is needed. A transfer already done is left untouched.
void XmodemAbandon(TProtocolState& P, bool tx) {
  TXmodemData& X = Xd(P);
  if (X.State == xsDone)
    return;
  if (tx)
    P.FinishReadingProc(P);
  else
    P.FinishWritingProc(P);
  P.LogFileProc(P, tx ? lfTransmitFail : lfReceiveFail);
  X.Block.clear();
  X.State = xsDone;
}

// Goes to txSendBlock if a whole frame fits in the output buffer, otherwise waits for room. The 5
// extra bytes are the 3-byte header and the CRC: 128 + 5 = 133. Callers test the resulting state
// to decide whether to run another step at once.
static void ArmRoom(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  if (P.Port->OutBuffFree() < size_t(P.BlockLen + 5)) {
    ArmXTimeout(P, P.TransmitTimeout);
    P.Port->SetStatusTrigger(P.OutBuffFreeTrigger, uint32_t(P.BlockLen + 5), true);
    X.State = txWaitRoom;
  } else {
    X.State = txSendBlock;
  }
}

static bool TxStartFile(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  // Sized for the largest block, so a change between 128 and 1024 bytes needs no new buffer.
  X.Block.assign(1024, 0);
  // The name sent is the file's own: a Unix path is case-sensitive.
  P.LogFileProc(P, lfTransmitStart);
  P.ProtocolStatus = psProtocolHandshake;
  P.ForceStatus = true;
  P.PrepareReadingProc(P);
  if (P.ProtocolError != 0) {
    TxFinish(P);
    return false;
  }
  P.BlockNum = 1;
  X.TxCanCount = 0;
  P.HandshakeAttempt = 0;
  if (!ResendHandshake(P)) {
    TxFinish(P);
    return false;
  }
  X.State = txHandshake;
  return false;
}

static bool TxSendBlock(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  // Nothing was read, as with an empty file, so no block is sent and the EOT follows directly.
  if (P.LastBlockSize == 0) {
    X.State = txSendEot;
    return true;
  }
  if (P.ProtocolError != 0) {
    SendXmodemCancel(P);
    TxFinish(P);
    return false;
  }
  if (!SendXmodemBlock(P, X.Block.data(), P.LastBlockSize)) {
    // The block in memory is dropped and read again at the new size. FileOfs has not advanced,
    // because that happens after an ACK.
    if (P.ProtocolError == 0) { // fell back to 128-byte blocks
      X.State = txReadBlock;
      return true;
    }
    TxFinish(P);
    return false;
  }
  // Without G, progress is counted in TxWaitReply after the ACK. The wait for the answer starts
  // once the output has drained, so a slow line does not use up the receiver's time.
  if (!X.G) {
    ArmXTimeout(P, 1092);
    P.Port->SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
    X.State = txWaitDrained;
    return false;
  }
  // In G mode no answer is expected, and earlier blocks are gone and cannot be repeated, so a NAK
  // or a stray character ends the transfer just as a cancel does.
  if (ReadXmodemAck(P) < 0) {
    P.Port->FlushOutBuffer();
    SendXmodemCancel(P);
    P.ProtocolStatus = psCancelRequested;
    TxFinish(P);
    return false;
  }
  P.BytesTransferred += P.LastBlockSize;
  P.FileOfs += P.LastBlockSize;
  P.BytesRemaining = std::max<int64_t>(0, P.BytesRemaining - P.LastBlockSize);
  ++P.BlockNum;
  if (X.FileEnded) {
    int32_t wait = P.FinishWait;
    if (wait == 0) {
      // Keeps the division below from dividing by zero when no speed has been measured yet.
      int64_t cps = std::max<int32_t>(1, P.ActCPS);
      // The time to empty a buffer at the current speed plus BlockWait, doubled. With a 4096-byte
      // buffer, 1000 cps and a BlockWait of 91: 4096 / 1000 is 4, 4 * 182 / 10 is 72, and 2 * (72
      // + 91) is 326 ticks. The division is whole, so a speed above the buffer size leaves just
      // twice BlockWait.
      wait = int32_t(2 * (int64_t(plat::TCmComPort::InBufferSize) / cps * 182 / 10 + X.BlockWait));
    }
    ArmXTimeout(P, wait);
    P.Port->SetStatusTrigger(P.OutBuffUsedTrigger, 0, true);
    X.State = txDrainBeforeEot;
    return false;
  }
  X.State = txReadBlock;
  return true;
}

// The receiver's answer to a block of plain Xmodem.
static bool TxWaitReply(TProtocolState& P, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  if (ProtCharReady(P)) {
    int r = ReadXmodemAck(P);
    if (r == 1) {
      P.ProtocolStatus = psOK;
      P.BytesTransferred += P.LastBlockSize;
      P.FileOfs += P.LastBlockSize;
      P.BytesRemaining = std::max<int64_t>(0, P.BytesRemaining - P.LastBlockSize);
      ++P.BlockNum;
      if (X.FileEnded) {
        X.State = txSendEot;
        return true;
      }
      X.State = txReadBlock;
      return true;
    }
    if (r == -2) {
      P.Port->FlushOutBuffer();
      TxFinish(P);
      return false;
    }
    // The block is still in X.Block and BlockNum has not moved, so going back through ArmRoom
    // sends the same frame again. SendXmodemBlock checks the error count.
    if (r == -1) {
      ++P.BlockErrors;
      ++P.TotalErrors;
      ArmRoom(P);
      return X.State == txSendBlock;
    }
    // A single CAN was read. The state and its timer stay, so a second CAN, an ACK or the timeout
    // decides.
    return false;
  }
  if (XTimedOut(P, trigger)) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    P.ProtocolStatus = psTimeout;
    ArmRoom(P);
    return X.State == txSendBlock;
  }
  return false;
}

// The receiver's answer to the EOT.
static bool TxEotReply(TProtocolState& P, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  if (ProtCharReady(P)) {
    int c = ProtGetChar(P);
    if (c == cACK) {
      P.ProtocolStatus = psEndFile;
      TxFinish(P);
      return false;
    }
    if (c == cCAN) {
      if (++X.TxCanCount >= 2) {
        P.ProtocolStatus = psCancelRequested;
        TxFinish(P);
        return false;
      }
      return ProtCharReady(P);
    }
    X.TxCanCount = 0;
    if (c == cNAK) {
      // One NAK is normal, as many receivers, this one included, refuse the first EOT to make sure
      // it was no noise. The third cancels.
      if (++X.EotNaks >= 3) {
        SendXmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        TxFinish(P);
        return false;
      }
    } else {
      P.ProtocolStatus = psProtocolError;
    }
    ++P.BlockErrors;
    ++P.TotalErrors;
    X.State = txResendEot;
    return true;
  }
  if (XTimedOut(P, trigger)) {
    ++P.BlockErrors;
    ++P.TotalErrors;
    X.State = txResendEot;
    return true;
  }
  return false;
}

// Runs one state and returns true if the next can run at once, false if a trigger or more input is
// needed first.
bool XmodemTransmitStep(TProtocolState& P, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  switch (X.State) {
  case txStart:
    return TxStartFile(P);

  case txHandshake:
    // A byte that arrived together with the timeout wins over it, so a late answer is still read.
    if (XTimedOut(P, trigger) && !ProtCharReady(P)) {
      if (!ResendHandshake(P))
        TxFinish(P);
      return false;
    }
    while (ProtCharReady(P)) {
      if (ReadXmodemHandshake(P)) {
        StartTimer(P);
        P.FileOfs = 0;
        // Handshake retries were counted as errors; the transfer itself starts from zero.
        P.BlockErrors = P.TotalErrors = 0;
        if (X.G)
          X.MaxBlockErrors = 0;
        P.ProtocolStatus = psOK;
        X.State = txReadBlock;
        return true;
      }
      if (P.ProtocolStatus == psCancelRequested) {
        TxFinish(P);
        return false;
      }
    }
    return false;

  case txReadBlock: {
    P.LastBlockSize = P.BlockLen;
    // Errors are counted per block, so each new block gets the full number of retries.
    P.BlockErrors = 0;
    int32_t count = P.BlockLen;
    // count goes in as the space wanted and comes back as the bytes read; the result tells whether
    // the file ended with this block.
    X.FileEnded = P.ReadProtocolBlock(P, X.Block.data(), count);
    P.LastBlockSize = count;
    if (P.ProtocolError != 0) {
      SendXmodemCancel(P);
      TxFinish(P);
      return false;
    }
    ArmRoom(P);
    return X.State == txSendBlock;
  }

  case txWaitRoom:
    if (trigger != 0 && trigger == P.OutBuffFreeTrigger) {
      X.State = txSendBlock;
      return true;
    }
    // With G the receiver may cancel while the sender is held up by a full buffer, so its bytes
    // are looked at here as well.
    if (X.G && ReadXmodemAck(P) == -2) {
      TxFinish(P);
      return false;
    }
    if (XTimedOut(P, trigger)) {
      P.ProtocolError = ecTimeout;
      TxFinish(P);
    }
    return false;

  case txSendBlock:
    return TxSendBlock(P);

  case txWaitDrained:
    // An answer that is already there ends the wait even if no drain trigger has come.
    if ((trigger != 0 && (trigger == P.OutBuffUsedTrigger || XTimedOut(P, trigger))) ||
        ProtCharReady(P)) {
      ArmXTimeout(P, X.BlockWait);
      X.State = txWaitReply;
      return ProtCharReady(P);
    }
    return false;

  case txWaitReply:
    return TxWaitReply(P, trigger);

  case txDrainBeforeEot:
    if (trigger != 0 && (trigger == P.OutBuffUsedTrigger || XTimedOut(P, trigger))) {
      X.State = txSendEot;
      return true;
    }
    if (ReadXmodemAck(P) == -2) {
      TxFinish(P);
      return false;
    }
    return false;

  case txSendEot:
    P.BlockErrors = 0;
    X.EotNaks = 0;
    // Drops leftover answers, so that an old ACK is not taken for the one to the EOT.
    ProtFlushIn(P);
    P.Port->PutChar(cEOT);
    ArmXTimeout(P, P.TransmitTimeout);
    X.State = txEotReply;
    return false;

  case txResendEot:
    ProtFlushIn(P);
    P.Port->PutChar(cEOT);
    ArmXTimeout(P, X.BlockWait);
    // The limit is 0 in G mode, where the usual NAK to the first EOT would already end the
    // transfer; here at least 5 errors are allowed.
    if (P.BlockErrors > std::max(X.MaxBlockErrors, 5)) {
      P.ProtocolError = ecTooManyErrors;
      TxFinish(P);
      return false;
    }
    X.State = txEotReply;
    return false;

  case txEotReply:
    return TxEotReply(P, trigger);

  case txFinish:
    TxFinish(P);
    return false;

  default:
    return false;
  }
}

// ---------------------------------------------------------------- receiver

static void RxEndFile(TProtocolState& P, bool skipped) {
  TXmodemData& X = Xd(P);
  // Read before FinishWritingProc, which closes the file. Without it, an empty file that this
  // receive did not open could be deleted below.
  const bool was_open = P.FileOpen;
  P.FinishWritingProc(P);
  // A receive that failed before its first data block (the sender had no
  // file to send) leaves no empty file of the name behind.
  struct stat st {};
  if (was_open && (P.ProtocolStatus != psEndFile || P.ProtocolError != 0) &&
      ::lstat(P.PathName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    ::unlink(P.PathName.c_str());
  skipped = skipped || X.Discard;
  // A batch logs the file itself once it has checked the announced size.
  if (!X.FromBatch || skipped || P.ProtocolStatus != psEndFile || P.ProtocolError != 0)
    P.LogFileProc(P, skipped                         ? lfReceiveSkip
                     : P.ProtocolStatus == psEndFile ? lfReceiveOk
                                                     : lfReceiveFail);
  X.Block.clear();
  X.State = xsDone;
  P.TimerPending = false;
  if (X.FromBatch)
    return;
  ShowLastProtocolStatus(P);
  SignalProtocolFinish(P);
}

static bool RxStartFile(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  X.Block.assign(1029, 0);
  if (P.PathName.empty()) {
    ReportProtocolError(P, ecNoFilename);
    SendXmodemCancel(P);
    RxEndFile(P, false);
    return false;
  }
  // Changes the last part of the path and not the directories: /in/a.txt becomes /in/A.TXT.
  if (P.UpcaseFileNames && !X.FromBatch) {
    size_t cut = P.PathName.find_last_of('/');
    size_t first = cut == std::string::npos ? 0 : cut + 1;
    P.PathName = P.PathName.substr(0, first) + UpperAscii(P.PathName.substr(first));
  }
  P.LogFileProc(P, lfReceiveStart);
  std::string name = P.PathName;
  if (!P.AcceptFileFunc(P, name)) {
    SendXmodemCancel(P);
    P.ProtocolStatus = psFileRejected;
    RxEndFile(P, true);
    return false;
  }
  if (name != P.PathName)
    SetReceiveFileName(P, name);
  P.PrepareWritingProc(P);
  // In a batch a file whose name has no place here is taken off the line and
  // dropped, so the files after it still come.
  X.Discard =
      X.FromBatch && P.ProtocolError == 0 && P.ProtocolStatus == psCantWriteFile && P.NameBlocked;
  if (!X.Discard && (P.ProtocolError != 0 || P.ProtocolStatus == psCantWriteFile)) {
    if (P.ProtocolStatus == psCantWriteFile && P.ProtocolError == 0)
      P.ProtocolError = ecCantWriteFile;
    SendXmodemCancel(P);
    RxEndFile(P, true);
    return false;
  }
  P.FileOfs = 0;
  // Kept in ReplyChar, so that a timeout in rxHandshakeSent repeats the same request.
  X.ReplyChar = XmodemHandshakeChar(P);
  P.Port->PutChar(X.ReplyChar);
  P.BlockNum = 1;
  X.EotCount = X.CanCount = 0;
  P.BlockErrors = 0;
  ArmXTimeout(P, P.HandshakeWait);
  X.CheckBytes = X.Crc ? 4 : 3;
  X.State = rxHandshakeSent;
  return false;
}

// The next block's start, the end of the file or a cancel.
static bool RxWaitBlockStart(TProtocolState& P, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  while (ProtCharReady(P)) {
    if (!P.TimerPending) {
      StartTimer(P);
      if (X.G)
        X.MaxBlockErrors = 0;
    }
    int c = ProtGetChar(P);
    if (c == cSOH || c == cSTX) {
      // The start character sets the length for each block, so a sender may mix 128-byte and 1K
      // blocks in one file.
      X.RxLen = c == cSOH ? 128 : 1024;
      X.RxGot = 0;
      X.CanCount = 0;
      X.EotCount = 0;
      X.ReplyChar = cNAK;
      ArmXTimeout(P, X.BlockWait);
      X.State = rxReadBlock;
      return true;
    }
    if (c == cEOT) {
      X.CanCount = 0;
      // The first EOT is answered with NAK, and a second one confirms the end. A block start or an
      // unknown character in between clears the count.
      if (X.EotCount == 0) {
        X.EotCount = 1;
        P.Port->PutChar(cNAK);
        ArmXTimeout(P, X.BlockWait);
        continue;
      }
      P.ProtocolStatus = psEndFile;
      P.Port->PutChar(cACK);
      RxEndFile(P, false);
      return false;
    }
    if (c == cCAN) {
      if (++X.CanCount >= 3) {
        SendXmodemCancel(P);
        P.ProtocolStatus = psCancelRequested;
        RxEndFile(P, false);
        return false;
      }
      continue;
    }
    P.ProtocolStatus = psProtocolError;
    X.EotCount = X.CanCount = 0;
    ArmXTimeout(P, X.BlockWait);
  }
  if (XTimedOut(P, trigger)) {
    // A 1K-G receiver whose sender sent one block and waits for its ACK
    // (sx -k): that sender wants each block acknowledged, as plain 1K.
    if (X.G && !X.FromBatch && P.BlockNum == 2 && X.EotCount == 0 && X.CanCount == 0) {
      X.G = false;
      X.MaxBlockErrors = 5;
      DeriveType(P);
      X.ReplyChar = cACK;
      P.Port->PutChar(cACK);
      ArmXTimeout(P, X.BlockWait);
      return false;
    }
    // A lone EOT followed by silence may be noise: ask again instead of
    // taking the file as complete.
    if (X.CanCount > 0) {
      P.ProtocolStatus = psCancelRequested;
      RxEndFile(P, false);
      return false;
    }
    if (BlockError(P)) {
      SendXmodemCancel(P);
      P.ProtocolError = ecTooManyErrors;
      RxEndFile(P, false);
      return false;
    }
    P.ProtocolStatus = psTimeout;
    // Picks what to repeat: an unanswered handshake goes out again as it was, but after an ACK a
    // NAK is sent to ask for the block. If that block had in fact been accepted, CheckXmodemBlock
    // recognises the repeat.
    P.Port->PutChar(X.EotCount ? cNAK : X.ReplyChar == cACK && !X.G ? cNAK : X.ReplyChar);
    // Asked again after a lone EOT, the sender must never get an ACK: it
    // would take the file as accepted.
    if (X.EotCount)
      X.ReplyChar = cNAK;
    ArmXTimeout(P, X.BlockWait);
    X.State = rxHandshakeSent;
  }
  return false;
}

// The reply goes out before the data is written, so a write failure is reported to the sender by a
// cancel after the ACK.
static bool RxCheckBlock(TProtocolState& P) {
  TXmodemData& X = Xd(P);
  CheckXmodemBlock(P);
  if (P.ProtocolError == 0 && !(X.G && P.ProtocolStatus != psOK))
    SendReply(P);
  if (P.ProtocolStatus == psOK) {
    // WriteProtocolBlock returns true on failure. A discarded file skips the write but is
    // acknowledged and counted as usual.
    if (!X.Discard && P.WriteProtocolBlock(P, X.Block.data() + 2, X.RxLen)) {
      SendXmodemCancel(P);
      RxEndFile(P, false);
      return false;
    }
    P.FileOfs += X.RxLen;
    ArmXTimeout(P, X.BlockWait);
    X.State = rxWaitBlockStart;
    return ProtCharReady(P);
  }
  // G mode has no way to ask for a block again, so a duplicate or damaged block ends it. On a
  // sequence error the cancel has already been sent by CheckXmodemBlock and is not repeated.
  if (P.ProtocolError != 0 || X.G || P.BlockErrors > X.MaxBlockErrors) {
    if (P.ProtocolError == 0) {
      SendXmodemCancel(P);
      P.ProtocolError = X.G ? ecProtocolError : ecTooManyErrors;
    }
    RxEndFile(P, false);
    return false;
  }
  if (P.ProtocolStatus == psDuplicateBlock) {
    ArmXTimeout(P, X.BlockWait);
    X.State = rxWaitBlockStart;
    return ProtCharReady(P);
  }
  // The NAK is already on its way; rxHandshakeSent waits for the block and repeats ReplyChar if
  // nothing comes.
  ArmXTimeout(P, P.HandshakeWait);
  X.State = rxHandshakeSent;
  return false;
}

bool XmodemReceiveStep(TProtocolState& P, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  switch (X.State) {
  case rxStart:
    return RxStartFile(P);

  case rxHandshakeSent:
    if (ProtCharReady(P)) {
      // The wait that brought these bytes may have run out on this very
      // pass: the block start is waited for afresh.
      ArmXTimeout(P, X.BlockWait);
      X.State = rxWaitBlockStart;
      return true;
    }
    if (XTimedOut(P, trigger)) {
      if (BlockError(P)) {
        SendXmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        P.ProtocolStatus = psProtocolError;
        RxEndFile(P, false);
        return false;
      }
      // The first C and three repeats go unanswered, then the fourth timeout changes to NAK. The
      // error count restarts, so the checksum request gets its own set of tries.
      if (X.ReplyChar == 'C' && P.BlockErrors > 3 && P.BlockNum == 1 && !X.FromBatch) {
        // A sender that never answers "C" may know only the checksum.
        P.BlockErrors = 0;
        X.Crc = false;
        DeriveType(P);
        X.ReplyChar = cNAK;
      }
      P.Port->PutChar(X.ReplyChar);
      ArmXTimeout(P, P.HandshakeWait);
    }
    return false;

  case rxWaitBlockStart:
    return RxWaitBlockStart(P, trigger);

  case rxReadBlock: {
    // Number, complement, data and check.
    const int32_t total = 2 + X.RxLen + (X.Crc ? 2 : 1);
    // RxGot keeps its place between passes, so a block may arrive in pieces. For 128 bytes with
    // CRC, total is 132.
    while (X.RxGot < total && ProtCharReady(P))
      X.Block[size_t(X.RxGot++)] = uint8_t(ProtGetChar(P));
    if (X.RxGot >= total) {
      X.State = rxCheckBlock;
      return true;
    }
    // A block cut short is requested again from its start; the part already read is dropped when
    // the next start character resets RxGot.
    if (XTimedOut(P, trigger)) {
      if (X.G || BlockError(P)) {
        SendXmodemCancel(P);
        P.ProtocolError = ecTooManyErrors;
        RxEndFile(P, false);
        return false;
      }
      P.Port->PutChar(cNAK);
      P.ProtocolStatus = psTimeout;
      ArmXTimeout(P, X.BlockWait);
      X.State = rxWaitBlockStart;
    }
    return false;
  }

  case rxCheckBlock:
    return RxCheckBlock(P);

  default:
    return false;
  }
}

// ---------------------------------------------------------------- entry

int RunXYEntry(plat::TTriggerHandler self, uint16_t msg, uint16_t trigger, int32_t lparam,
               bool (*pass)(TProtocolState& P, uint16_t msg, uint16_t trigger)) {
  plat::TCmComPort* port = plat::TCmComPort::FromHandle(plat::TCmComPort::HandleOfParam(lparam));
  if (!port)
    return 0;
  auto* P = static_cast<TProtocolState*>(port->HandlerData(self));
  if (!P || !XmodemData(*P))
    return 0;
  bool try_only = msg == apwProtocolCancel;
  for (;;) {
    // A cancel message does not wait for the lock, as the thread holding it may be in the middle
    // of a long pass.
    if (try_only) {
      if (!P->Lock.try_lock())
        return 0;
    } else {
      P->Lock.lock();
    }
    // AwaitXYAnswer gives up the lock in the middle of a pass, so holding it does not prove that
    // no pass is running. This flag does, and keeps a second one out.
    if (P->InPass.load()) {
      P->Lock.unlock();
      return 0;
    }
    P->InPass.store(true);
    P->LockOwner.store(std::this_thread::get_id());
    // Clears the value for a data message, so that it cannot match a timer or status trigger in
    // the pass.
    if (msg == plat::kTriggerAvail)
      trigger = 0;
    bool done = pass(*P, msg, trigger);
    P->LockOwner.store(std::thread::id{});
    P->InPass.store(false);
    // A cancel asked for during the pass is taken here, once: the abort it
    // starts may wait for the port's triggers, and asking again would run
    // cancel passes over and over without giving them a chance.
    const bool pending = P->CancelRequested.exchange(false) && !done;
    P->Lock.unlock();
    if (!pending)
      return done ? 1 : 0;
    msg = uint16_t(apwProtocolCancel);
    trigger = 0;
    // The request has been taken out of CancelRequested, so this round waits for the lock; giving
    // up here would lose the cancel.
    try_only = false;
  }
}

// Returns 1 if the transfer ended while the status was shown, 2 if the trigger was the status
// timer's and is used up, and 0 if the pass should go on. A forced display happens in the first
// round of a pass.
int ServeXYStatusTimer(TProtocolState& P, uint16_t trigger, bool first,
                       bool (*done)(TProtocolState& P)) {
  const bool status_due =
      trigger != 0 && trigger == P.StatusTimer && P.Port->TimerTicksRemaining(P.StatusTimer) == 0;
  if (!status_due && !(P.ForceStatus && first))
    return 0;
  if (P.TimerPending)
    P.ElapsedTicks = P.Port->GetClock().Ticks() - P.TimerStart;
  P.ForceStatus = false;
  P.ShowStatusProc(P, psoUpdate);
  // ShowStatusProc may run code that ends the transfer, so the state is checked again before the
  // timer is armed.
  if (done(P))
    return 1;
  P.Port->SetTimerTrigger(P.StatusTimer, P.StatusInterval, true);
  return status_due ? 2 : 0;
}

// Lists the states in which bytes from the far end move things on. txWaitRoom and txDrainBeforeEot
// are left out, as they wait for the output buffer.
bool XmodemAwaitsAnswer(const TXmodemData& X) {
  switch (X.State) {
  case txHandshake:
  case txWaitDrained:
  case txWaitReply:
  case txEotReply:
  case rxHandshakeSent:
  case rxWaitBlockStart:
  case rxReadBlock:
    return true;
  default:
    return false;
  }
}

namespace {
// A block's answer comes within a few hundred microseconds when the far end
// keeps up; longer waits go back to the dispatcher and the triggers.
constexpr int kAnswerWaitUs = 20000;
// A pass that keeps exchanging blocks returns to the dispatcher this often,
// so that its status timer and carrier watch are served.
constexpr int64_t kPassMs = plat::kTickMs;
} // namespace

// Waits briefly for input inside a pass, which saves a trip through the dispatcher for each block.
// Returns false when the pass has used its time or a cancel is pending. The time is checked before
// the wait, so a pass can run over by one wait.
bool AwaitXYAnswer(TProtocolState& P, int64_t pass_start_ms) {
  if (P.Port->GetClock().MonotonicMs() - pass_start_ms >= kPassMs || P.CancelRequested.load())
    return false;
  // The lock is released during the wait if this thread holds it, so that others can reach the
  // protocol. The owner is cleared before unlocking and set after locking, so it does not name a
  // thread that has let go.
  const bool held = P.LockOwner.load() == std::this_thread::get_id();
  if (held) {
    P.LockOwner.store(std::thread::id{});
    P.Lock.unlock();
  }
  const bool got = P.Port->AwaitLine(kAnswerWaitUs);
  if (held) {
    P.Lock.lock();
    P.LockOwner.store(std::this_thread::get_id());
  }
  return got;
}

// Runs passes of an Xmodem machine on its own (not under Ymodem).
static bool XmodemPasses(TProtocolState& P, bool tx, uint16_t msg, uint16_t trigger) {
  TXmodemData& X = Xd(P);
  if (X.State == xsDone)
    return true;
  bool first = true;
  const int64_t pass_start = P.Port->GetClock().MonotonicMs();
  for (;;) {
    // Carrier loss is handled before the cancel, so no CANs are sent into a dead line. If the
    // carrier is still up, the trigger is ignored and the pass goes on.
    if (trigger != 0 && trigger == P.CarrierTrigger && !P.Port->CheckDCD()) {
      P.ProtocolStatus = psAbortNoCarrier;
      P.ForceStatus = true;
      msg = 0;
      if (tx)
        TxFinish(P);
      else
        RxEndFile(P, false);
      return true;
    }
    if (msg == apwProtocolCancel || P.CancelRequested.exchange(false)) {
      SendXmodemCancel(P);
      P.ProtocolStatus = psCancelRequested;
      if (tx)
        TxFinish(P);
      else
        RxEndFile(P, false);
      return true;
    }
    msg = 0;
    // A result of 2 ends the pass as not finished: the trigger belonged to the status timer and no
    // state needs it.
    if (int s = ServeXYStatusTimer(P, trigger, first,
                                   [](TProtocolState& Q) { return Xd(Q).State == xsDone; }))
      return s == 1;
    const uint8_t before = X.State;
    bool again = tx ? XmodemTransmitStep(P, trigger) : XmodemReceiveStep(P, trigger);
    if (X.State == xsDone)
      return true;
    // Bytes already read wait in the read-ahead, where no trigger tells of
    // them: a state that was just entered looks at them now.
    if (!again && X.State != before && ProtCharReady(P))
      again = true;
    if (!again && XmodemAwaitsAnswer(X) && AwaitXYAnswer(P, pass_start))
      again = true;
    if (!again)
      return false;
    // A trigger is served in one round; kept, it could be taken for a fresh event by the next
    // state.
    trigger = 0;
    first = false;
  }
}

// Its own address is the key under which RunXYEntry looks up the protocol in the port's handler
// data, so the handler registered with the port must be this function.
int XmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return RunXYEntry(
      XmodemTransmit, msg, trigger, lparam,
      [](TProtocolState& P, uint16_t m, uint16_t t) { return XmodemPasses(P, true, m, t); });
}

int XmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam) {
  return RunXYEntry(
      XmodemReceive, msg, trigger, lparam,
      [](TProtocolState& P, uint16_t m, uint16_t t) { return XmodemPasses(P, false, m, t); });
}

} // namespace vel
