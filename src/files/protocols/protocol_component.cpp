// Unit PclComp.
#include "files/protocols/protocol_component.h"

#include <cstring>
#include <map>

#include "files/protocols/ymodem.h"
#include "files/protocols/zmodem.h"

namespace vel {

// Connects the protocol engines, which run on the port's dispatcher thread, with the component's
// callers. A table maps each protocol type to its functions; SetProtocolType runs the set-up and
// tear-down found there, and Start hands the matching prepare and entry functions to
// StartProtocol. During a transfer the engine reports through a message window, whose WindowProc
// calls the Do methods and gives their answers back. Both sides share the state record P_, so the
// queries on transfer progress take its lock. The Zmodem settings are kept in the component as
// well, because the record has a place for them only while a Zmodem engine is set up.
TCmProtocol* ProtocolComp = nullptr;

namespace {

std::map<uint8_t, TProtocolEngine>& Engines() {
  // Built on the first call, so an engine may be registered during static initialisation, whatever
  // order the units are initialised in.
  static std::map<uint8_t, TProtocolEngine> engines = [] {
    std::map<uint8_t, TProtocolEngine> m;
    TProtocolEngine z;
    z.Setup = [](TProtocolState& P, uint8_t type) {
      P.ProtocolType = type;
      return InitZmodem(P);
    };
    z.Teardown = DoneZmodem;
    z.PrepareReceive = PrepareZmodemReceive;
    z.Receive = ZmodemReceive;
    z.PrepareTransmit = PrepareZmodemTransmit;
    z.Transmit = ZmodemTransmit;
    // Both types share one engine; SetProtocolType makes the difference by forcing 8K blocks for
    // the second.
    m[ptZmodem] = z;
    m[ptZmodem8K] = z;
    // The map is passed in because calling Engines() here would re-enter the initialisation of the
    // static it is building.
    AddXYmodemEngines(m);
    return m;
  }();
  return engines;
}

const TProtocolEngine* EngineOf(uint8_t type) {
  auto it = Engines().find(type);
  // The pointer stays valid when more engines are registered, since inserting into a std::map does
  // not move its nodes.
  return it == Engines().end() ? nullptr : &it->second;
}

} // namespace

void RegisterProtocolEngine(uint8_t type, const TProtocolEngine& engine) {
  // A type already present has its whole entry replaced, the built-in Zmodem included.
  Engines()[type] = engine;
}

TCmCustomProtocol::TCmCustomProtocol(plat::TCmComPort* port) : ComPort_(port) {
  InitProtocolData(P_, nullptr, 0);
  P_->Port = port;
  P_->Flags = 0;
  Window_ = plat::Application().CreateMessageWindow(
      [this](uint32_t msg, plat::WParam wp, plat::LParam lp) { return WindowProc(msg, wp, lp); });
  if (Window_ == 0)
    throw EProtocolError("Cannot create the protocol message window", ecInternalError);
  // Gives the record the window its notices go to, so it has to come before any transfer.
  SetMessageWindow(*P_, Window_);
}

TCmCustomProtocol::~TCmCustomProtocol() {
  // The engine may still be inside a pass on the port's dispatcher thread,
  // waiting on a notice or finishing after its last status: it is stopped
  // and left before the record goes.  With the window gone, a notice it
  // waits on fails at once.
  plat::Application().DestroyMessageWindow(Window_);
  if (plat::TTriggerHandler h = P_->StateHandler; h && P_->Port) {
    P_->CancelRequested.store(true);
    P_->Port->WithdrawHandler(h);
    P_->Port->WaitHandlerIdle(h);
    // Taken only after WaitHandlerIdle has returned: waiting with the lock held could block a
    // handler that needs it to finish.
    std::lock_guard<std::mutex> g(P_->Lock);
    StopProtocol(*P_);
  }
  // Tear-down still works on the record, so it comes before DoneProtocolData.
  if (const TProtocolEngine* e = EngineOf(ProtocolType_); e && e->Teardown)
    e->Teardown(*P_);
  DoneProtocolData(P_);
  if (ProtocolComp == this)
    ProtocolComp = nullptr;
}

void TCmCustomProtocol::SetComPort(plat::TCmComPort* port) {
  // Kept in two places: Start checks and uses ComPort_, while the destructor goes by the record's
  // port.
  ComPort_ = port;
  P_->Port = port;
}

void TCmCustomProtocol::SetProtocolType(TProtocolType type) {
  if (type == ProtocolType_)
    return;
  // Looked up before the tear-down, so an unknown type throws with the current engine still in
  // place.
  const TProtocolEngine* next = type == ptNoProtocol ? nullptr : EngineOf(type);
  if (type != ptNoProtocol && !next)
    throw EProtocolError("Protocol engine not present yet", ecProtocolNotSupported);
  if (const TProtocolEngine* cur = EngineOf(ProtocolType_); cur && cur->Teardown)
    cur->Teardown(*P_);
  PushAll_ = true;
  if (next) {
    int rc = next->Setup(*P_, type);
    if (rc != 0) {
      // The old engine is torn down already: naming it still would drive it.
      P_->ProtocolType = ptNoProtocol;
      ProtocolType_ = ptNoProtocol;
      throw EProtocolError("Protocol set-up failed", rc);
    }
    P_->ProtocolType = type;
    if (type == ptZmodem || type == ptZmodem8K) {
      PushZmodemSettings();
      // Must follow PushZmodemSettings, which has just applied the stored Zmodem8K_ and may have
      // turned the large blocks off.
      if (type == ptZmodem8K)
        SetZmodem8KBlocks(*P_, true);
    } else if (type >= ptXmodem && type <= ptYmodemG) {
      SetXmodemBlockWait(*P_, XYmodemBlockWait_);
    }
  } else {
    P_->ProtocolType = ptNoProtocol;
  }
  ProtocolType_ = type;
}

void TCmCustomProtocol::PushZmodemSettings() {
  // Needs the Zmodem part of the record, so it is called only after a successful Zmodem set-up.
  TZmodemData& Z = *P_->Zm;
  Z.OptionOverride = ZmodemOptionOverride_;
  // One byte holds both settings: bit 7 is the skip flag and the low seven bits are the file
  // option. An option value of 3 with the flag set gives 0x83.
  Z.FileMgmt = (ZmodemSkipNoFile_ ? 0x80u : 0u) | (ZmodemFileOption_ & 0x7Fu);
  Z.Recover = ZmodemRecover_;
  SetZmodem8KBlocks(*P_, Zmodem8K_);
  Z.FinishRetry = ZmodemFinishRetry_;
}

std::string TCmCustomProtocol::GetDestinationDirectory() const { return P_->DestDir; }
void TCmCustomProtocol::SetDestinationDirectory(const std::string& dir) {
  P_->DestDir = dir.substr(0, 255);
}
std::string TCmCustomProtocol::GetFileMask() const { return P_->SearchMask; }
void TCmCustomProtocol::SetFileMask(const std::string& mask) {
  P_->SearchMask = mask.substr(0, 255);
}

TBlockCheckMethod TCmCustomProtocol::GetBlockCheckMethod() const {
  return TBlockCheckMethod(P_->BlockCheckMethod);
}

void TCmCustomProtocol::SetBlockCheckMethod(TBlockCheckMethod method) {
  // A running transfer keeps its method; the request is dropped without an error.
  if (method == P_->BlockCheckMethod || GetInProgress())
    return;
  // For Xmodem the check method is part of the protocol type, so changing it means switching
  // engines. Zmodem keeps its type and changes the record; for the other types the call does
  // nothing.
  switch (ProtocolType_) {
  case ptXmodem:
    if (method == bcmCrc16)
      SetProtocolType(ptXmodemCRC);
    break;
  case ptXmodemCRC:
    if (method == bcmChecksum)
      SetProtocolType(ptXmodem);
    break;
  case ptZmodem:
  case ptZmodem8K:
    if (method == bcmCrc16 || method == bcmCrc32) {
      P_->BlockCheckMethod = method;
      P_->Zm->UseCrc32 = method == bcmCrc32;
    }
    break;
  default:
    break;
  }
}

void TCmCustomProtocol::SetFlag(uint32_t bit, bool on) {
  if (on)
    P_->Flags |= bit;
  else
    P_->Flags &= ~bit;
}

std::string TCmCustomProtocol::GetFileName() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->PathName;
}

void TCmCustomProtocol::SetFileName(const std::string& name) {
  // While a file is open the new name is ignored, so the record goes on naming that file.
  if (P_->FileOpen)
    return;
  SetReceiveFileName(*P_, name);
}

bool TCmCustomProtocol::GetZmodemOptionOverride() const {
  // With Zmodem active the record answers, otherwise the stored copy. The setters write the copy
  // first and then the record if there is one, so a value set under another protocol is applied at
  // the next switch to Zmodem.
  return IsZmodem() ? P_->Zm->OptionOverride : ZmodemOptionOverride_;
}
void TCmCustomProtocol::SetZmodemOptionOverride(bool on) {
  ZmodemOptionOverride_ = on;
  if (IsZmodem())
    P_->Zm->OptionOverride = on;
}
bool TCmCustomProtocol::GetZmodemSkipNoFile() const {
  return IsZmodem() ? (P_->Zm->FileMgmt & 0x80) != 0 : ZmodemSkipNoFile_;
}
void TCmCustomProtocol::SetZmodemSkipNoFile(bool on) {
  ZmodemSkipNoFile_ = on;
  if (IsZmodem())
    P_->Zm->FileMgmt = (P_->Zm->FileMgmt & 0x7F) | (on ? 0x80 : 0);
}
TZmodemFileOptions TCmCustomProtocol::GetZmodemFileOption() const {
  return TZmodemFileOptions(IsZmodem() ? (P_->Zm->FileMgmt & 0x7F) : ZmodemFileOption_);
}
void TCmCustomProtocol::SetZmodemFileOption(TZmodemFileOptions option) {
  // This option is refused silently and the previous one stays.
  if (option == zfoWriteCrc)
    return;
  ZmodemFileOption_ = option;
  if (IsZmodem())
    P_->Zm->FileMgmt = (P_->Zm->FileMgmt & 0x80) | (option & 0x7F);
}
bool TCmCustomProtocol::GetZmodemRecover() const {
  return IsZmodem() ? P_->Zm->Recover : ZmodemRecover_;
}
void TCmCustomProtocol::SetZmodemRecover(bool on) {
  ZmodemRecover_ = on;
  if (IsZmodem())
    P_->Zm->Recover = on;
}
bool TCmCustomProtocol::GetZmodem8K() const { return IsZmodem() ? P_->Zm->Use8K : Zmodem8K_; }
void TCmCustomProtocol::SetZmodem8K(bool on) {
  Zmodem8K_ = on;
  if (IsZmodem()) {
    // The stored wish is already updated at this point, so it remains even when the call below
    // fails and throws.
    int rc = SetZmodem8KBlocks(*P_, on);
    if (rc != 0)
      throw EProtocolError("Zmodem buffers", rc);
  }
}
int32_t TCmCustomProtocol::GetZmodemFinishRetry() const {
  return IsZmodem() ? P_->Zm->FinishRetry : ZmodemFinishRetry_;
}
void TCmCustomProtocol::SetZmodemFinishRetry(int32_t count) {
  ZmodemFinishRetry_ = count;
  // The qualified name is needed because this method hides the free function of the same name.
  if (IsZmodem())
    vel::SetZmodemFinishRetry(*P_, count);
}

// ---- transfers ----

void TCmCustomProtocol::Start(bool transmit) {
  // No protocol means a silent return, whereas a missing port throws.
  if (ProtocolType_ == ptNoProtocol)
    return;
  if (!ComPort_)
    throw EPortNotAssigned();
  SetProtocolPort(*P_, ComPort_);
  // The rate is worked out once, at the first start, from the baud rate the port has then.
  if (NeedCps_) {
    ComputeCharsPerSecond(*P_, ComPort_->Baud());
    NeedCps_ = false;
  }
  const TProtocolEngine* e = EngineOf(ProtocolType_);
  if (!e)
    return;
  Entry_ = transmit ? e->Transmit : e->Receive;
  StartProtocol(*P_, ProtocolType_, Entry_, transmit ? e->PrepareTransmit : e->PrepareReceive);
}

void TCmCustomProtocol::StartTransmit() { Start(true); }
void TCmCustomProtocol::StartReceive() { Start(false); }

void TCmCustomProtocol::CancelProtocol() {
  // This only asks for the cancel and does not wait for the engine to stop.
  if (Entry_ && GetInProgress())
    RequestProtocolCancel(*P_);
}

// ---- queries ----

int32_t TCmCustomProtocol::GetProtocolStatus() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->ProtocolStatus;
}
int64_t TCmCustomProtocol::GetFileLength() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->SrcFileLen;
}
uint32_t TCmCustomProtocol::GetFileDate() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->SrcFileDate;
}
int64_t TCmCustomProtocol::GetInitialPosition() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->InitFilePos;
}
int32_t TCmCustomProtocol::GetTotalErrors() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->TotalErrors;
}
int64_t TCmCustomProtocol::GetBytesRemaining() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return CalcBytesRemaining(*P_);
}
int64_t TCmCustomProtocol::GetBytesTransferred() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return CalcBytesTransferred(*P_);
}
int64_t TCmCustomProtocol::GetElapsedTicks() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  return P_->ElapsedTicks;
}
int32_t TCmCustomProtocol::GetBlockLength() const {
  std::lock_guard<std::mutex> g(P_->Lock);
  // During a transfer the size of the latest block is reported, once there is one; otherwise the
  // configured length.
  if (GetInProgress() && P_->LastBlockSize != 0)
    return P_->LastBlockSize;
  return P_->BlockLen;
}

// ---- events ----

void TCmCustomProtocol::DoAccept(bool& accept, std::string& name) {
  if (OnProtocolAccept)
    OnProtocolAccept(*this, accept, name);
}
void TCmCustomProtocol::DoError(int code) {
  if (OnProtocolError)
    OnProtocolError(*this, code);
}
void TCmCustomProtocol::DoFinish(int code) {
  if (OnProtocolFinish)
    OnProtocolFinish(*this, code);
}
void TCmCustomProtocol::DoLog(uint16_t code) {
  if (OnProtocolLog)
    OnProtocolLog(*this, code);
}
// A handler replaces the search by mask entirely. A name left empty makes WindowProc answer 0,
// which means no file.
void TCmCustomProtocol::DoNextFile(std::string& name) {
  if (OnProtocolNextFile)
    OnProtocolNextFile(*this, name);
  else
    NextFileByMask(*P_, name);
}
void TCmCustomProtocol::DoResume(TWriteFailAction& action) {
  if (OnProtocolResume)
    OnProtocolResume(*this, action);
}
void TCmCustomProtocol::DoStatus(uint16_t options) {
  if (OnProtocolStatus)
    OnProtocolStatus(*this, options);
}

plat::LResult TCmCustomProtocol::WindowProc(uint32_t msg, plat::WParam wp, plat::LParam lp) {
  switch (msg) {
  case apwProtocolStatus:
    DoStatus(uint16_t(wp));
    return 0;
  case apwProtocolLog:
    DoLog(uint16_t(wp));
    return 0;
  case apwProtocolNextFile: {
    std::string name;
    DoNextFile(name);
    if (name.empty())
      return 0;
    char* buf = reinterpret_cast<char*>(lp);
    // The sender's buffer must hold 256 bytes. At most 255 are copied after clearing, so a
    // terminating zero always remains.
    std::memset(buf, 0, 256);
    std::memcpy(buf, name.data(), std::min<size_t>(name.size(), 255));
    return 1;
  }
  case apwProtocolAccept: {
    char* buf = reinterpret_cast<char*>(lp);
    // Bounded at 255, so a name without a terminator is not read past the buffer.
    std::string name(buf, strnlen(buf, 255));
    bool accept = true;
    DoAccept(accept, name);
    if (!accept)
      return 0;
    // An empty name from the handler leaves the proposed one in place; any other overwrites it for
    // the sender.
    if (!name.empty()) {
      std::memset(buf, 0, 256);
      std::memcpy(buf, name.data(), std::min<size_t>(name.size(), 255));
    }
    return 1;
  }
  case apwProtocolFinish:
    // Narrowing through intptr_t gives a negative code its sign back.
    DoFinish(int(intptr_t(wp)));
    return 0;
  case apwProtocolResume: {
    // The message brings the proposed action, which stands if no handler changes it, and the
    // result carries the decision back.
    TWriteFailAction action = TWriteFailAction(wp);
    DoResume(action);
    return action;
  }
  case apwProtocolError:
    DoError(int(intptr_t(wp)));
    return 0;
  default:
    return 0;
  }
}

} // namespace vel
