// TCmModem: the modem on a serial port as the line engine drives it: result
// texts read off the port, rings counted, automatic answering after N rings,
// the answer time-out, and events for each outcome.  It works on the main
// thread: Poll (run from the application's update step) reads what the port
// received while processing is enabled.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ports/com_port.h"

namespace vel::plat {

class TCmModem {
public:
  explicit TCmModem(TClock* clock = nullptr);

  void SetPort(TCmComPort* port) { port_ = port; }
  TCmComPort* Port() const { return port_; }

  // Result texts and the answer command ("^M" stands for a carriage return).
  std::string ConnectText = "CONNECT";
  std::string RingText = "RING";
  std::string NoCarrierText = "NO CARRIER";
  std::string OkText = "OK";
  std::string ErrorText = "ERROR";
  std::string AnswerCommand = "ATA^M";
  int32_t AnswerTimeoutSecs = 60;

  // While disabled the modem leaves the port's input alone.
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }

  void AutoAnswer(int rings); // 0: never answers by itself
  int AutoAnswerRings() const { return auto_rings_; }
  int RingCount() const { return ring_count_; }
  bool IsAnswering() const { return answering_; }
  void AnswerNow();
  // Ends a ringing or answering call without taking it.
  void CancelCall();
  const std::string& LastReply() const { return last_reply_; }

  // Reads and handles what the port received; checks the answer time-out.
  void Poll();

  // Codes of OnCommandProcessed.
  static constexpr int kOk = 0, kNoCarrier = 4, kError = 6, kCleared = 10, kRing = 15;

  std::function<void()> OnRing;
  std::function<void()> OnAnswerCount; // each poll while answering
  std::function<void()> OnConnected;
  std::function<void()> OnAnswerTimedOut;
  std::function<void()> OnConnectFailed;
  std::function<void(int code)> OnCommandProcessed;

  // The command with "^M" turned into carriage returns.
  static std::string ExpandCommand(const std::string& command);

private:
  void Line(const std::string& line);
  void Send(const std::string& text);

  TClock* clock_;
  TCmComPort* port_ = nullptr;
  bool enabled_ = false;
  bool answering_ = false;
  int auto_rings_ = 0;
  int ring_count_ = 0;
  int64_t last_ring_ms_ = 0;
  int64_t answer_started_ms_ = 0;
  std::string line_;
  std::string last_reply_;
};

} // namespace vel::plat
