// PclZmodem: the Zmodem protocol.  The wire layer (headers, escaping, data
// subpackets, cancel and attention) and the two state machines that send and
// receive batches of files with crash recovery, the receiver's file
// management options and block-size reduction after errors.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "files/protocols/protocol_state.h"
#include "files/protocols/zmodem_wire.h"

namespace vel {

// After an error the sender keeps at most this much data unacknowledged, so
// that the next error costs little more than that; a clean stretch this long
// lifts the limit again.
constexpr int32_t kZmodemErrorWindow = 16384;
constexpr int64_t kZmodemCleanStretch = 1 << 20;
// How long a sender whose window is on the line waits for a ZACK (beyond
// the line time of its last part) before it starts the stream again at the
// same place.
constexpr int32_t kZmodemWindowWait = 9;
// A receiver waiting for data asks again after 10 s of silence (the sender's
// own wait for an answer is longer), or 1 s after a ZEOF it had to drop.
constexpr int32_t kZmodemResendWait = 182;
constexpr int32_t kZmodemEofRetryWait = 18;
// A line silent this long (2 s) in the middle of a subpacket means the
// sender has stopped and waits for us (the end of its subpacket or its ZEOF
// was lost): it is asked again rather than waited for.
constexpr int32_t kZmodemSilenceWait = 36;
// The same after our ZRPOS, while the stream from before it runs out: half
// a second of silence means the sender has stopped (its answer was lost).
constexpr int32_t kZmodemPosSilenceWait = 9;
// After its ZFIN a receiver waits this long (1.5 s) for the sender's "OO".
constexpr int32_t kZmodemOverAndOutWait = 27;
// The management option (ZF1) without its skip-if-absent bit, and its value
// that asks for a new name when the file exists (beyond the options 0-7).
constexpr uint32_t kZmodemMgmtMask = 0x1F;
constexpr uint32_t kZmodemWriteChange = 8;

// The states of both machines.
enum TZmodemState : uint8_t {
  rzStart,
  rzSendInit,
  rzWaitHeader,
  rzFileInfo,
  rzInitData,
  rzSkipCrLf,
  rzStoreInit,
  rzAcceptFile,
  rzSendPos,
  rzWaitData,
  rzReadData,
  rzWaitEnd,
  rzCheckEnd,
  rzSendFinish,
  rzWaitOO,
  rzAbort,
  rzDrain,
  rzFinish,
  tzStart,
  tzWaitInit,
  tzNextFile,
  tzSendFile,
  tzWaitPos,
  tzStartData,
  tzReadBlock,
  tzSendBlock,
  tzWaitAck,
  tzSendEof,
  tzWaitDrained,
  tzWaitEofReply,
  tzSendFinish,
  tzWaitFinish,
  tzAbort,
  tzClose,
  zsDone
};

struct TZmodemData {
  uint8_t LastFrame = 0;      // last frame type sent or received
  uint8_t Terminator = ZCRCG; // subpacket end to send
  uint8_t RcvFrame = ZRINIT;  // what the receiver sends to start
  uint8_t State = zsDone;
  uint8_t HeaderState = 0; // 0 hunting, 1 after "*", 2 after ZDLE, 3 collecting, 4 complete
  uint8_t HeaderKind = 0;  // ZBIN, ZHEX or ZBIN32 of the header being read or last read
  int HexCount = 0;
  int BinCount = 0;
  int DataPhase = 0; // 0 data, 1 CRC bytes
  bool OptionOverride = false;
  bool Recover = false;
  bool Crc32Header = false; // the last header read was CRC-32
  bool UseCrc32 = true;     // send headers and subpackets with CRC-32
  bool HexPending = false;
  bool HexBad = false; // a character that is no hex digit
  bool ZdlePending = false;
  bool EscapeAll = false;
  bool FlowSeen = false;
  uint32_t ConvOption = 0;
  uint32_t FileMgmt = zfoWriteNewer;
  uint32_t TransOption = 0;
  int32_t FinishRetry = 3;
  int32_t RcvCount = 0; // data bytes of the subpacket in work
  int32_t CanCount = 0;
  uint8_t HexAcc = 0;
  int32_t CrcCount = 0;
  int32_t OCount = 0;
  int32_t FinAnswers = 0; // a sender's repeated ZFINs answered
  int64_t LastPos = 0;
  uint8_t Attention[33] = {};
  bool Use8K = false;
  bool BlockHalved = false;
  int32_t BlocksSince = 0;
  int32_t DataLen = 0;
  int64_t BytesSinceW = 0;
  uint8_t RcvType = 0;
  uint8_t RcvHdr[4] = {};
  uint32_t RcvBufSize = 0;
  uint8_t LastSent = 0;
  uint8_t TransHdr[4] = {};
  std::vector<uint8_t> DataBuf;
  std::vector<uint8_t> WorkBuf;
  size_t WorkLen = 0;

  // C++-only working fields.
  uint8_t HdrBytes[9] = {};
  uint32_t RxCrc = 0;
  uint8_t RxEnd = 0;
  uint8_t SinitFlags = 0;
  bool FileAnnounced = false;
  bool DataSinceSync = false; // data was taken since the last ZRPOS
  int32_t FullBlockLen = 1024;
  int32_t RxMaxBlock = kZmodemMaxSubpacket; // the longest subpacket the receiver takes
  int32_t GrowBackLen = 1024;               // what blocks return to after a reduction
  int64_t LastRposPos = -1;                 // the place of the last ZRPOS of this file
  bool SyncPending = false;                 // after a ZRPOS: the stream waits for the first ZACK
  int64_t AckedPos = 0;                     // the receiver has everything before this
  int32_t Window = 0;                       // unacknowledged bytes allowed (0: no limit)
  int64_t NextAckAsk = 0;                   // where the next ZCRCQ goes
  int64_t CleanSince = 0;                   // the place of the last repositioning
  bool WindowWait = false;                  // the window is full, the time-out armed for it
  bool WindowDrained = false;               // and all of it has gone to the line
  uint32_t FileDateUnix = 0;
  int64_t WriteBase = 0; // append: where the incoming file starts in the local one
  int64_t PassStartMs = 0;
  int32_t SentThisPass = 0;
  int32_t MinBlockLen = 0;   // the smallest block sent in this transfer
  bool AnswerAtOnce = false; // the next ZRINIT or ZSKIP goes without the settling wait
  bool SendInitNow = false;
  bool EofDropped = false; // a ZEOF from before our ZRPOS was dropped
  int64_t PosSentMs = 0;   // when our last ZRPOS went
  std::string RxRelName;   // the received name below the receive directory
  bool FirstRpos = false;  // the next ZRPOS is the file's first (not an error)
  bool GatherOff = false;  // the port's input gathering is off after errors
  bool Escape[256] = {};
};

// ---- set-up ----
int InitZmodem(TProtocolState& P);
void DoneZmodem(TProtocolState& P);
int SetZmodem8KBlocks(TProtocolState& P, bool on);
int SetZmodemFinishRetry(TProtocolState& P, int32_t count);
void PrepareZmodemReceive(TProtocolState& P);
void PrepareZmodemTransmit(TProtocolState& P);
int ZmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam);
int ZmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam);
void ZmodemPrepareWriting(TProtocolState& P);
void ZmodemFinishWriting(TProtocolState& P);

} // namespace vel
