#include "platform/ports/telnet_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <libtelnet.h>

namespace vel::plat {

namespace {

constexpr uint8_t kIac = 255;
constexpr uint8_t kSe = 240;

// What the line does: it echoes, it never sends go-ahead, and it takes and
// gives binary.  libtelnet refuses every other option.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

} // namespace

TTelnetLine::TTelnetLine() { NewParser(); }

TTelnetLine::~TTelnetLine() {
  if (telnet_ != nullptr)
    telnet_free(telnet_);
}

void TTelnetLine::NewParser() {
  if (telnet_ != nullptr)
    telnet_free(telnet_);
  telnet_ = telnet_init(kOptions, &TTelnetLine::OnEvent, 0, this);
  if (telnet_ == nullptr)
    std::abort(); // out of memory
}

void TTelnetLine::Start() {
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
}

void TTelnetLine::RequestBinary(bool on) {
  telnet_negotiate(telnet_, on ? TELNET_WILL : TELNET_WONT, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, on ? TELNET_DO : TELNET_DONT, TELNET_TELOPT_BINARY);
}

void TTelnetLine::Receive(const uint8_t* data, size_t n) {
  // libtelnet starts inflating the input on a client's "IAC SB COMPRESS2 IAC
  // SE" whether or not that was negotiated (a server never offers it).  The
  // input is therefore handed over in pieces that end at an SE byte, and a
  // parser that took the bait is replaced before the next piece, so what
  // follows is read as the plain bytes it is.
  size_t start = 0;
  while (start < n) {
    const void* se = std::memchr(data + start, kSe, n - start);
    const size_t end = se ? static_cast<size_t>(static_cast<const uint8_t*>(se) - data) + 1 : n;
    telnet_recv(telnet_, reinterpret_cast<const char*>(data + start), end - start);
    if (compress_started_) {
      compress_started_ = false;
      NewParser();
    }
    start = end;
  }
}

void TTelnetLine::Send(const uint8_t* data, size_t n) {
  to_peer_.reserve(to_peer_.size() + n + n / 8 + 2);
  // The next IAC and the next CR, each looked for once: a screen has a CR
  // every line, an IAC hardly ever.
  const auto next = [&](uint8_t c, size_t from) {
    const void* at = from < n ? std::memchr(data + from, c, n - from) : nullptr;
    return at != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(at) - data) : n;
  };
  size_t next_iac = next(kIac, 0), next_cr = binary_out_ ? n : next('\r', 0);
  size_t i = 0;
  while (i < n) {
    // Bytes that need no escape go in runs: a relayed stream is mostly such.
    if (!after_cr_out_) {
      if (next_iac < i)
        next_iac = next(kIac, i);
      if (next_cr < i)
        next_cr = binary_out_ ? n : next('\r', i);
      const size_t j = std::min(next_iac, next_cr);
      to_peer_.append(reinterpret_cast<const char*>(data + i), j - i);
      if (j == n)
        break;
      i = j;
    }
    const uint8_t c = data[i++];
    if (!binary_out_) {
      // A CR that is no end of line goes as CR NUL.
      if (after_cr_out_ && c != '\n')
        to_peer_ += '\0';
      after_cr_out_ = c == '\r';
    }
    to_peer_ += static_cast<char>(c);
    if (c == kIac)
      to_peer_ += static_cast<char>(kIac);
  }
}

void TTelnetLine::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  static_cast<TTelnetLine*>(self)->Event(*event);
}

void TTelnetLine::Event(telnet_event_t& ev) {
  switch (ev.type) {
  case TELNET_EV_DATA:
    Data(ev.data.buffer, ev.data.size);
    break;
  case TELNET_EV_SEND:
    to_peer_.append(ev.data.buffer, ev.data.size);
    break;
  case TELNET_EV_WILL:
  case TELNET_EV_WONT:
    if (ev.neg.telopt == TELNET_TELOPT_BINARY) {
      binary_in_ = ev.type == TELNET_EV_WILL;
      after_cr_in_ = false;
    }
    break;
  case TELNET_EV_DO:
  case TELNET_EV_DONT:
    if (ev.neg.telopt == TELNET_TELOPT_BINARY) {
      binary_out_ = ev.type == TELNET_EV_DO;
      after_cr_out_ = false;
    } else if (ev.neg.telopt == TELNET_TELOPT_ECHO) {
      echo_ = ev.type == TELNET_EV_DO;
    }
    break;
  case TELNET_EV_COMPRESS:
    if (ev.compress.state != 0)
      compress_started_ = true;
    break;
  default:
    // Commands (interrupt, break, are-you-there...), subnegotiations of
    // refused options and malformed sequences: none of it is the caller's
    // text.
    break;
  }
}

void TTelnetLine::Data(const char* p, size_t n) {
  if (binary_in_) {
    to_node_.append(p, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    // A client ends a line with CR LF or CR NUL: that is one Enter.
    if (after_cr_in_) {
      after_cr_in_ = false;
      if (c == '\n' || c == '\0')
        continue;
    }
    after_cr_in_ = c == '\r';
    to_node_ += c;
  }
}

int FuzzTelnetInput(const uint8_t* data, size_t size) {
  TTelnetLine line;
  line.Start();
  size_t given = 0;
  size_t at = 0;
  while (at < size) {
    // Each piece's first byte sets its length and may switch BINARY, so the
    // pieces fall across every kind of sequence.
    const uint8_t head = data[at++];
    if (head >= 0xF8)
      line.RequestBinary(head & 1);
    const size_t k = std::min<size_t>(size - at, (head & 0x3F) + 1);
    if (!line.MayReceive())
      line.ToPeer().clear(); // the caller read the answers back
    const size_t answered = line.ToPeer().size();
    line.Receive(data + at, k);
    given += k;
    at += k;
    if (line.ToNode().size() > given)
      return 1; // the filter made up input
    // A request is answered with as many bytes as it has, and up to two of
    // them may have come with the piece before.
    if (line.ToPeer().size() - answered > k + 2)
      return 3; // answers outgrew what asked for them: the line's bound would not hold
  }
  const std::string node = line.ToNode();
  line.ToPeer().clear();
  line.Send(reinterpret_cast<const uint8_t*>(node.data()), node.size());
  if (line.ToPeer().size() > 2 * node.size())
    return 2;
  return 0;
}

} // namespace vel::plat
