// PclXmodem: Xmodem with checksum, CRC-16, 1024-byte blocks and streaming
// (1K-G).  One file each way, as state machines driven by the port
// dispatcher; the Ymodem engine runs the same machines for each file's data.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "files/protocols/protocol_state.h"

namespace vel {

constexpr uint8_t cSOH = 0x01;
constexpr uint8_t cSTX = 0x02;
constexpr uint8_t cEOT = 0x04;
constexpr uint8_t cACK = 0x06;
constexpr uint8_t cBS = 0x08;
constexpr uint8_t cNAK = 0x15;
constexpr uint8_t cCAN = 0x18;
// The message a batch engine drives the Xmodem machines with.
constexpr uint16_t apwBatchDrive = 32261;

enum TXmodemState : uint8_t {
  txStart,
  txHandshake,
  txReadBlock,
  txWaitRoom,
  txSendBlock,
  txWaitDrained,
  txWaitReply,
  txDrainBeforeEot,
  txSendEot,
  txResendEot,
  txEotReply,
  txFinish,
  rxStart,
  rxHandshakeSent,
  rxWaitBlockStart,
  rxReadBlock,
  rxCheckBlock,
  rxSkipped,
  rxEnd,
  xsDone
};

struct TXmodemData {
  bool Crc = false;
  bool OneK = false;
  bool G = false;
  bool Ymodem = false; // of the Ymodem family (type derivation)
  int32_t MaxBlockErrors = 5;
  int32_t BlockWait = 91;
  uint8_t StartChar = cSOH;
  uint8_t ReplyChar = cNAK;
  int32_t EotNaks = 0;
  int32_t EotCount = 0;
  int32_t CanCount = 0;   // receiver: CANs in a row at a block start
  int32_t TxCanCount = 0; // sender: CANs in a row in the replies
  int32_t CheckBytes = 3; // after the start character beyond the data
  uint8_t State = xsDone;
  bool FromBatch = false; // run by Ymodem for one file of a batch
  bool FileEnded = false;
  bool Discard = false; // receiver: the file's blocks are taken and dropped
  int32_t RxLen = 128;  // data bytes of the block being received
  int32_t RxGot = 0;
  std::vector<uint8_t> Block;
  std::vector<uint8_t> Out; // a block as it goes on the line

  // Ymodem part.
  int64_t SavedLen = 0;
  uint32_t RcvDate = 0; // Unix seconds, 0 none
  std::string SavedName;
  std::vector<uint8_t> Header;
  uint8_t YState = 0;
  bool HeaderIs1K = false;
  int64_t AnnouncedLen = 0;
};

// The engine part of a record (created by InitXmodem / InitYmodem).
TXmodemData* XmodemData(TProtocolState& P);

int InitXmodem(TProtocolState& P, bool crc, bool oneK, bool g);
void DoneXmodem(TProtocolState& P);
int SetXmodemCrc(TProtocolState& P, bool on);
int SetXmodem1K(TProtocolState& P, bool on);
int SetXmodemG(TProtocolState& P, bool on);
void SetXmodemBlockWait(TProtocolState& P, int32_t ticks);
// Sets CRC, block size and streaming back to what the record's type selects.
void RestoreXmodemMode(TProtocolState& P);
void PrepareXmodemTransmit(TProtocolState& P);
void PrepareXmodemReceive(TProtocolState& P);
int XmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam);
int XmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam);

// ---- shared with the Ymodem engine ----
// One step of a machine; true to go on at once.
bool XmodemTransmitStep(TProtocolState& P, uint16_t trigger);
bool XmodemReceiveStep(TProtocolState& P, uint16_t trigger);
// Closes the file of a machine stopped in the middle (cancel, carrier).
void XmodemAbandon(TProtocolState& P, bool tx);
bool ResendHandshake(TProtocolState& P);
void SendXmodemCancel(TProtocolState& P);
uint8_t XmodemHandshakeChar(TProtocolState& P);
// Reads a handshake character; true when accepted.
bool ReadXmodemHandshake(TProtocolState& P);
// Reads a reply: 1 ACK, 0 nothing decided yet, -1 NAK or other, -2 cancel.
int ReadXmodemAck(TProtocolState& P);
bool SendXmodemBlock(TProtocolState& P, const uint8_t* data, int32_t len);
// Checks a received block against the expected number (P.BlockNum) and sets
// the reply character and the status.
void CheckXmodemBlock(TProtocolState& P);
void ArmXTimeout(TProtocolState& P, int32_t ticks);
bool XTimedOut(TProtocolState& P, uint16_t trigger);
// A machine waiting on the far end's answer (a handshake, an ACK, the next
// block): true when this state of the Xmodem machine is one.
bool XmodemAwaitsAnswer(const TXmodemData& X);
// Waits a moment for that answer on the line itself, with the record's lock
// released, while the pass that began at pass_start_ms (on the port's clock)
// has time left; true when input waits.  A miss leaves the wait to the
// triggers.
bool AwaitXYAnswer(TProtocolState& P, int64_t pass_start_ms);
// The entry convention: port handle, lock, cancel, carrier and status.
int RunXYEntry(plat::TTriggerHandler self, uint16_t msg, uint16_t trigger, int32_t lparam,
               bool (*pass)(TProtocolState& P, uint16_t msg, uint16_t trigger));
// The status timer at the top of a pass: shows the status when it is due (or
// forced on the first round).  Gives 0 to go on with the pass, 1 when the
// transfer ended meanwhile (done() holds), 2 when this pass ends here.
int ServeXYStatusTimer(TProtocolState& P, uint16_t trigger, bool first,
                       bool (*done)(TProtocolState& P));
// Adds the Xmodem and Ymodem engines to the component's table.
struct TProtocolEngine;
void AddXYmodemEngines(std::map<uint8_t, TProtocolEngine>& engines);

} // namespace vel
