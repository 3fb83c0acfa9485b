// PclZmodem's engine helpers: what the receiver, the sender, the wire layer
// and the entry share (time-outs, header positions, the error count and the
// wait for a header), and the two state machines the entry runs.  Only the
// Zmodem unit's own files include this.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>

#include "files/protocols/zmodem.h"
#include "platform/clock.h"

namespace vel::zmodem {

inline TZmodemData& Zd(TProtocolState& P) { return *P.Zm; }
// Time as the port that carries the transfer keeps it.
inline int64_t NowMs(const TProtocolState& P) { return P.Port->GetClock().MonotonicMs(); }

inline void ArmTimeout(TProtocolState& P, int32_t ticks) {
  P.Port->SetTimerTrigger(P.TimeoutTimer, ticks, true);
}
inline bool TimedOut(TProtocolState& P, uint16_t trigger) {
  return trigger != 0 && trigger == P.TimeoutTimer &&
         P.Port->TimerTicksRemaining(P.TimeoutTimer) == 0;
}

inline int64_t HeaderPos(const uint8_t* h) {
  return int64_t(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 |
                 uint32_t(h[3]) << 24);
}
inline void SetPos(uint8_t* h, int64_t pos) {
  uint32_t v = uint32_t(pos);
  h[0] = uint8_t(v);
  h[1] = uint8_t(v >> 8);
  h[2] = uint8_t(v >> 16);
  h[3] = uint8_t(v >> 24);
}

// How long a receiver waits for data before it asks for it again.
inline int32_t DataWait(const TProtocolState& P) {
  return std::min(P.HandshakeWait, kZmodemResendWait);
}

// A state's move: the next pass runs the new state at once.
inline bool MoveTo(TProtocolState& P, uint8_t state) {
  Zd(P).State = state;
  return true;
}

void StartTimer(TProtocolState& P);

// Counts an error against a limit; past it the transfer ends with -6008.
bool CountError(TProtocolState& P, int32_t limit);

// What a waiting state found.
enum class THdr { None, Timeout, Bad, Good, Cancel };
THdr WaitForHeader(TProtocolState& P, uint16_t trigger);

// Where a waiting state goes when no good header comes.
struct TWaitPlan {
  int32_t limit;    // errors (time-outs, bad headers) allowed
  uint8_t cancel;   // the other side cancelled
  uint8_t give_up;  // one error past the limit
  uint8_t on_error; // an error within the limit
};
// The wait of a waiting state.  Empty when a good header came (in RcvType
// and RcvHdr); otherwise what the state returns: false while nothing came,
// true once the plan moved the state after a cancel or an error.
std::optional<bool> AwaitHeader(TProtocolState& P, uint16_t trigger, const TWaitPlan& plan);

// One step of each machine; true when the next one runs in the same pass.
bool RxState(TProtocolState& P, uint16_t trigger);
bool TxState(TProtocolState& P, uint16_t trigger);

} // namespace vel::zmodem
