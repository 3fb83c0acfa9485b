// The telnet server side of a TCP line (the virtual modem's online data
// path): options negotiated with libtelnet, IAC commands taken out of the
// caller's input and 0xFF doubled in what goes to the caller, CR LF and CR
// NUL read as one CR, and BINARY both ways so that a transfer's bytes pass
// unchanged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct telnet_t;
union telnet_event_t;

namespace vel::plat {

class TTelnetLine {
public:
  TTelnetLine();
  ~TTelnetLine();
  TTelnetLine(const TTelnetLine&) = delete;
  TTelnetLine& operator=(const TTelnetLine&) = delete;

  // The offer made at connect: WILL ECHO and WILL SUPPRESS-GO-AHEAD, so that
  // a stock client goes to character mode and stops echoing by itself.
  void Start();
  // Bytes from the caller: their data goes to ToNode(), the answers to their
  // negotiation to ToPeer().
  void Receive(const uint8_t* data, size_t n);
  // Bytes for the caller, escaped onto ToPeer().
  void Send(const uint8_t* data, size_t n);
  // Asks for BINARY both ways (on) or back to the network virtual terminal.
  void RequestBinary(bool on);

  bool BinaryIn() const { return binary_in_; }   // the caller sends binary
  bool BinaryOut() const { return binary_out_; } // we send binary
  bool Echoing() const { return echo_; }

  std::string& ToNode() { return to_node_; }
  std::string& ToPeer() { return to_peer_; }

private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void Event(telnet_event_t& ev);
  void Data(const char* p, size_t n);
  void NewParser();

  telnet_t* telnet_ = nullptr;
  std::string to_node_, to_peer_;
  bool binary_in_ = false, binary_out_ = false, echo_ = false;
  bool after_cr_in_ = false;  // the caller's last data byte was CR
  bool after_cr_out_ = false; // our last byte out was a CR not yet followed
  bool compress_started_ = false;
};

// A libFuzzer entry: the caller's input, cut into pieces by its own bytes,
// through the filter.  Returns 0 when the data handed on never outgrew what
// came in and sending it back at most doubled it; 1 or 2 when one of them
// failed.
int FuzzTelnetInput(const uint8_t* data, size_t size);

} // namespace vel::plat
