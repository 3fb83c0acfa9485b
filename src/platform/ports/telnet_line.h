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
  // The most the line reads from the caller at once.
  static constexpr size_t kReceiveMax = 32768;
  // What may wait for the caller before the line stops reading them: more
  // than one write of the node's output becomes escaped (at most twice its
  // 32 KB), so only answers to negotiation the caller does not read back
  // (an option storm) ever reach it.  Their input then waits in the kernel.
  static constexpr size_t kPeerBacklog = 128 * 1024;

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

  // False while the caller's input must wait for ToPeer() to go.
  bool MayReceive() const { return to_peer_.size() < kPeerBacklog; }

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
// through the filter, taken only while the line would read it (the caller
// reads the answers back when the line stops).  Returns 0 when the data
// handed on never outgrew what came in, sending it back at most doubled it
// and the answers to a piece never outgrew the piece (with the two bytes of
// a request the piece before began); 1, 2 or 3 when one of them failed.
int FuzzTelnetInput(const uint8_t* data, size_t size);

} // namespace vel::plat
