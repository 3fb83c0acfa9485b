// The outbound telnet client.
#include "line/telnet_client.h"

#include <poll.h>

#include <memory>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "platform/ports/sockets.h"

namespace vel {

namespace {

uint8_t OptionBit(uint8_t option) {
  switch (option) {
  case kOptBinary:
    return toBinary;
  case kOptEcho:
    return toEcho;
  case kOptTerminalType:
    return toTerminalType;
  default:
    return 0;
  }
}

} // namespace

// ---- the interpreter ----

void TTelnetInterpreter::Reset() {
  LocalOptions = RemoteOptions = 0;
  text_.clear();
  seq_.clear();
  in_sb_iac_ = overflow_ = false;
}

void TTelnetInterpreter::Flush() {
  if (!text_.empty() && ToCaller)
    ToCaller(text_);
  text_.clear();
}

void TTelnetInterpreter::Send(std::initializer_list<uint8_t> bytes) {
  if (ToRemote)
    ToRemote(std::string(bytes.begin(), bytes.end()));
}

void TTelnetInterpreter::Feed(const uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    const uint8_t b = data[i];
    if (!seq_.empty()) {
      Command(b);
      ++i;
    } else if (b == kTelnetIac) {
      seq_.assign(1, static_cast<char>(b));
      ++i;
    } else if (b == 0) {
      ++i;
    } else {
      // Text up to the next command or NUL is taken as one run.
      std::size_t end = i + 1;
      while (end < size && data[end] != kTelnetIac && data[end] != 0)
        ++end;
      text_.append(reinterpret_cast<const char*>(data + i), end - i);
      i = end;
    }
  }
  Flush();
}

void TTelnetInterpreter::Command(uint8_t b) {
  if (seq_.size() >= 2 && static_cast<uint8_t>(seq_[1]) == kTelnetSb) {
    // Inside a subnegotiation IAC IAC is a data byte 255 and IAC SE ends it.
    if (in_sb_iac_) {
      in_sb_iac_ = false;
      if (b == kTelnetSe) {
        if (!overflow_)
          Subnegotiation();
        seq_.clear();
        overflow_ = false;
        return;
      }
      if (b != kTelnetIac) { // not a subnegotiation after all: dropped
        seq_.clear();
        overflow_ = false;
        return;
      }
    } else if (b == kTelnetIac && seq_.size() >= 3) {
      in_sb_iac_ = true;
      return;
    }
    // IAC SB option ... IAC SE must fit the collector.
    if (seq_.size() + 2 >= kCollector)
      overflow_ = true;
    if (!overflow_)
      seq_ += static_cast<char>(b);
    return;
  }
  seq_ += static_cast<char>(b);
  const uint8_t cmd = static_cast<uint8_t>(seq_[1]);
  switch (cmd) {
  case kTelnetIac:
    text_ += static_cast<char>(kTelnetIac);
    break;
  case kTelnetDo:
  case kTelnetDont:
  case kTelnetWill:
  case kTelnetWont:
    if (seq_.size() < 3)
      return;
    Negotiate(cmd, static_cast<uint8_t>(seq_[2]));
    break;
  case kTelnetSb:
    return;
  case kTelnetEl:
    Flush();
    if (ClearEol)
      ClearEol();
    break;
  case kTelnetEc:
    text_ += " \b";
    break;
  case kTelnetAyt:
    if (ToRemote)
      ToRemote("[yes]");
    break;
  default: // GA, NOP and the rest change nothing here
    break;
  }
  seq_.clear();
}

// Answers only what changes a state (no answer loops); options other than
// BINARY, ECHO and TERMINAL-TYPE are refused.  Of the remote side only
// BINARY and ECHO are wanted.
void TTelnetInterpreter::Negotiate(uint8_t command, uint8_t option) {
  const uint8_t bit = OptionBit(option);
  switch (command) {
  case kTelnetDo:
    if (bit == 0) {
      Send({kTelnetIac, kTelnetWont, option});
    } else if ((LocalOptions & bit) == 0) {
      LocalOptions |= bit;
      Send({kTelnetIac, kTelnetWill, option});
    }
    break;
  case kTelnetDont:
    if (bit != 0 && (LocalOptions & bit) != 0) {
      LocalOptions &= static_cast<uint8_t>(~bit);
      Send({kTelnetIac, kTelnetWont, option});
    }
    break;
  case kTelnetWill:
    if (option != kOptBinary && option != kOptEcho) {
      Send({kTelnetIac, kTelnetDont, option});
    } else if ((RemoteOptions & bit) == 0) {
      RemoteOptions |= bit;
      Send({kTelnetIac, kTelnetDo, option});
    }
    break;
  case kTelnetWont:
    if (bit != 0 && (RemoteOptions & bit) != 0) {
      RemoteOptions &= static_cast<uint8_t>(~bit);
      Send({kTelnetIac, kTelnetDont, option});
    }
    break;
  }
}

// seq_: IAC SB option and the bytes before IAC SE.  Only a SEND of an
// option this end agreed to is answered.
void TTelnetInterpreter::Subnegotiation() {
  if (seq_.size() < 4 || static_cast<uint8_t>(seq_[3]) != 1)
    return;
  const uint8_t option = static_cast<uint8_t>(seq_[2]);
  const uint8_t bit = OptionBit(option);
  if (bit == 0 || ((LocalOptions | RemoteOptions) & bit) == 0)
    return;
  std::string answer;
  if (option == kOptTerminalType) {
    answer = std::string("\xFF\xFA\x18\x00", 4) + "nvt";
  } else {
    answer = seq_;
    answer[3] = 0;
    // A data byte 255 goes out doubled again.
    answer = answer.substr(0, 3) + ReplaceAll(answer.substr(3), "\xFF", std::string("\xFF\xFF"));
  }
  answer += "\xFF\xF0";
  if (ToRemote)
    ToRemote(answer);
}

// ---- the connection ----

bool TelnetFinished = false;

namespace {

std::unique_ptr<plat::tSockClient> TelnetClient;
TTelnetInterpreter Interpreter;
std::string RemoteText; // the remote address, kept for the closing lines

std::string L(const char* key) { return GetPrompt(LangPromptSlot(key)); }

void SendRaw(std::string_view bytes) {
  if (!TelnetClient)
    return;
  TelnetClient->Socket.Write(bytes);
  if (TelnetClient->Socket.LastError != plat::seOk)
    TelnetFinished = true;
}

void RepaintLocal() { ConsoleShowCursor(); }

} // namespace

const TTelnetInterpreter& TelnetState() { return Interpreter; }

void TelnetConnect(const std::string& host, const std::string& service) {
  TelnetFinished = false;
  TelnetClient = std::make_unique<plat::tSockClient>();
  TelnetClient->Host = host;
  TelnetClient->Service = service;
  TelnetClient->Socket.Waiting = [] { SessionTick(); };
  Interpreter.Reset();
  Interpreter.ToCaller = [](std::string_view text) {
    HookTable.HookWriteStr(std::string(text), ofRaw);
  };
  Interpreter.ClearEol = [] { HookTable.HookWriteStr(HookTable.HookClearEolCode(), ofRaw); };
  Interpreter.ToRemote = SendRaw;
  // The host is outside text: nothing in it is expanded.
  HookTable.HookWriteStr(L("TELNET_TRYING"), 7);
  HookTable.HookWriteStr(host + " ... ", ofRaw);
  RepaintLocal();
  TelnetClient->Open();
  const uint8_t error = TelnetClient->Socket.LastError;
  if (error == plat::seResolve) {
    LogWrite(lvCall, ReplaceAll(GetMessageText(401), "%1", host));
    HookTable.HookPressEnter("|" + L("UNABLE_TO_RESOLVE"));
  } else if (error != plat::seOk || !TelnetClient->GetConnected()) {
    LogWrite(lvCall, ReplaceAll(GetMessageText(402), "%1", host));
    HookTable.HookPressEnter("|" + L("CANNOT_CONNECT"));
  } else {
    RemoteText = TelnetClient->Socket.RemoteAddrStr();
    HookTable.HookWriteLine(L("TELNET_CONNECTED") + RemoteText, 7);
    LogWrite(lvCall, ReplaceAll(GetMessageText(399), "%1", host + " [" + RemoteText) + "]");
    return;
  }
  TelnetFinished = true;
  TelnetClient.reset();
}

void TelnetWait(int ms) {
  if (!TelnetClient || TelnetClient->Socket.Handle < 0 || TelnetClient->Socket.DataReady()) {
    if (!TelnetClient)
      plat::DosSleep(ms);
    return;
  }
  pollfd p{TelnetClient->Socket.Handle, POLLIN, 0};
  poll(&p, 1, ms);
}

bool TelnetDataReady() { return TelnetClient && TelnetClient->Socket.DataReady(); }

void TelnetReceive() {
  if (!TelnetClient) {
    TelnetFinished = true;
    return;
  }
  // What is waiting is taken in one piece: each piece costs a pass through
  // the interpreter and a write to the caller's line.
  static uint8_t buf[16384];
  std::size_t n = 0;
  TelnetClient->Socket.Read(buf, sizeof buf, n);
  // A clean close by the remote side ends the relay as an error does.
  if (TelnetClient->Socket.LastError != plat::seOk || !TelnetClient->GetConnected())
    TelnetFinished = true;
  Interpreter.Feed(buf, n);
}

void TelnetSendKey(char key) {
  const bool echo = (Interpreter.LocalOptions & toEcho) != 0;
  if (key == '\r') {
    // In binary mode a CR is a data byte like any other, and a LF after it
    // would be a second line end; an NVT line end is CR LF.
    SendRaw((Interpreter.LocalOptions & toBinary) != 0 ? std::string_view("\r")
                                                       : std::string_view("\r\n"));
    if (echo)
      HookTable.HookWriteLine("", 0);
    return;
  }
  // A data byte 255 would start a command.
  SendRaw(static_cast<uint8_t>(key) == kTelnetIac ? std::string_view("\xFF\xFF", 2)
                                                  : std::string_view(&key, 1));
  if (echo)
    HookTable.HookWriteStr(std::string(1, key), ofRaw);
}

void TelnetDisconnect() {
  if (!TelnetClient)
    return;
  LogWrite(lvCall, ReplaceAll(GetMessageText(400), "%1", RemoteText));
  HookTable.HookPressEnter("|" + L("TELNET_CONNECTION") + RemoteText + L("TELNET_CLOSED"));
  TelnetClient->Close();
  TelnetClient.reset();
}

} // namespace vel
