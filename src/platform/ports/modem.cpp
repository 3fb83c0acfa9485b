/*
 * Turns the replies of a modem into events and counts rings toward an automatic answer. Poll
 * gathers characters into line_ and passes each finished, non-empty line to Line, which compares
 * it with the configured texts, updates the answering state and calls the handlers. AnswerNow
 * notes the time from which Poll measures the answer time-out. Nothing is read until a port is set
 * and open and SetEnabled(true) has been called.
 */
#include "platform/ports/modem.h"

namespace vel::plat {

namespace {
// Rings further apart than this belong to different calls.
constexpr int64_t kRingGapMs = 8000;

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
    ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
    --e;
  return s.substr(b, e - b);
}
} // namespace

TCmModem::TCmModem(TClock* clock) : clock_(clock != nullptr ? clock : &Clock()) {}

std::string TCmModem::ExpandCommand(const std::string& command) {
  std::string out;
  for (size_t i = 0; i < command.size(); ++i) {
    // Both "^M" and "^m" become one carriage return, so "ATA^M" gives four bytes; a "^" before
    // anything else, or at the end, is copied as it stands.
    if (command[i] == '^' && i + 1 < command.size() &&
        (command[i + 1] == 'M' || command[i + 1] == 'm')) {
      out += '\r';
      ++i;
    } else {
      out += command[i];
    }
  }
  return out;
}

void TCmModem::SetEnabled(bool on) {
  enabled_ = on;
  if (!on)
    line_.clear();
}

void TCmModem::AutoAnswer(int rings) {
  auto_rings_ = rings;
  ring_count_ = 0;
}

void TCmModem::Send(const std::string& text) {
  if (port_ != nullptr && port_->IsOpen())
    port_->PutString(text);
}

void TCmModem::AnswerNow() {
  answering_ = true;
  answer_started_ms_ = clock_->MonotonicMs();
  Send(ExpandCommand(AnswerCommand));
}

void TCmModem::CancelCall() {
  const bool was = answering_;
  answering_ = false;
  ring_count_ = 0;
  // A character ends an answer in progress; ATH0 puts the line back on hook.
  Send(was ? "\rATH0\r" : "ATH0\r");
}

void TCmModem::Poll() {
  if (port_ == nullptr || !port_->IsOpen())
    return;
  if (enabled_) {
    for (int c; (c = port_->GetChar()) >= 0;) {
      if (c == '\r' || c == '\n') {
        // A reply ends with CR LF: its LF goes with it, or a caller answered
        // on this reply would find it as the first byte of the call.
        if (c == '\r' && port_->PeekChar() == '\n')
          port_->GetChar();
        // The text is copied and line_ emptied before Line runs, so a handler that changes the
        // modem's state finds no old reply in the buffer.
        const std::string line = Trimmed(line_);
        line_.clear();
        if (!line.empty())
          Line(line);
        if (!enabled_)
          break; // an event took the port over (connected)
      } else if (line_.size() < 255) {
        line_ += static_cast<char>(c);
      }
    }
  }
  if (answering_) {
    if (OnAnswerCount)
      OnAnswerCount();
    // answering_ is tested again because OnAnswerCount may have called CancelCall.
    if (answering_ && clock_->MonotonicMs() - answer_started_ms_ >= AnswerTimeoutSecs * 1000LL) {
      answering_ = false;
      Send("\rATH0\r");
      if (OnAnswerTimedOut)
        OnAnswerTimedOut();
    }
  }
}

void TCmModem::Line(const std::string& line) {
  last_reply_ = line;
  // Only the start has to match, so "CONNECT 9600" counts too; an empty ConnectText would match
  // every line and is ruled out.
  if (!ConnectText.empty() && line.rfind(ConnectText, 0) == 0) {
    answering_ = false;
    ring_count_ = 0;
    if (OnConnected)
      OnConnected();
    return;
  }
  if (line == RingText) {
    const int64_t now = clock_->MonotonicMs();
    // Rings at 20000, 26000 and 32000 ms count 1, 2, 3; one at 41000 comes 9000 ms later and
    // counts as 1 again.
    if (now - last_ring_ms_ > kRingGapMs)
      ring_count_ = 0;
    last_ring_ms_ = now;
    ++ring_count_;
    if (OnCommandProcessed)
      OnCommandProcessed(kRing);
    if (OnRing)
      OnRing();
    // OnRing has already run, so a CancelCall there has zeroed the count and prevents the answer.
    if (!answering_ && auto_rings_ > 0 && ring_count_ >= auto_rings_)
      AnswerNow();
    return;
  }
  if (line == NoCarrierText) {
    if (OnCommandProcessed)
      OnCommandProcessed(kNoCarrier);
    if (answering_) {
      answering_ = false;
      if (OnConnectFailed)
        OnConnectFailed();
    }
    return;
  }
  if (line == OkText) {
    if (OnCommandProcessed)
      OnCommandProcessed(kOk);
    return;
  }
  if (line == ErrorText && OnCommandProcessed)
    OnCommandProcessed(kError);
}

} // namespace vel::plat
