// PclComp: the file-transfer component the rest of the system sees.  It owns
// one protocol state record, sets up the engine of its protocol type, keeps
// the protocol settings, starts a transmit or a receive on its serial port,
// cancels a running transfer and turns the engines' notifications into its
// events on the main thread.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>

#include "files/protocols/protocol_state.h"

namespace vel {

// Offers file transfers over a serial port behind one component, whatever protocol is in use. The
// user binds a port, selects a type, sets options and calls StartTransmit or StartReceive; events
// then report progress and ask for decisions. TProtocolEngine is the seam to the protocols, a set
// of plain functions that work on a TProtocolState. Faults in the set-up are thrown as
// EProtocolError with a numeric code, while those of a running transfer arrive through events.
class EProtocolError : public std::runtime_error {
public:
  EProtocolError(const std::string& what, int code) : std::runtime_error(what), ErrorCode(code) {}
  int ErrorCode;
};
// Derived from EProtocolError, so one handler catches both and can still tell this case by its
// code.
class EPortNotAssigned : public EProtocolError {
public:
  EPortNotAssigned() : EProtocolError("ComPort component not assigned", ecPortNotAssigned) {}
};

// An engine the component can select: set-up and tear-down on the record and
// the (prepare, entry) pairs for receiving and transmitting.
struct TProtocolEngine {
  // Zero means success; any other result becomes the ErrorCode of the exception SetProtocolType
  // throws.
  int (*Setup)(TProtocolState& P, uint8_t type) = nullptr;
  // May stay null when there is nothing to release, as callers test it first.
  void (*Teardown)(TProtocolState& P) = nullptr;
  // Prepare and entry functions go to StartProtocol as a pair, so both of one direction must come
  // from the same engine.
  TPrepareProc PrepareReceive = nullptr;
  plat::TTriggerHandler Receive = nullptr;
  TPrepareProc PrepareTransmit = nullptr;
  plat::TTriggerHandler Transmit = nullptr;
};
// Engines of other units (Xmodem, Ymodem) install themselves here; Zmodem is
// built in.
void RegisterProtocolEngine(uint8_t type, const TProtocolEngine& engine);

class TCmCustomProtocol;
using TProtocolAcceptEvent =
    std::function<void(TCmCustomProtocol& CP, bool& Accept, std::string& FName)>;
using TProtocolErrorEvent = std::function<void(TCmCustomProtocol& CP, int ErrorCode)>;
using TProtocolFinishEvent = std::function<void(TCmCustomProtocol& CP, int ErrorCode)>;
using TProtocolLogEvent = std::function<void(TCmCustomProtocol& CP, uint16_t Log)>;
using TProtocolNextFileEvent = std::function<void(TCmCustomProtocol& CP, std::string& FName)>;
using TProtocolResumeEvent = std::function<void(TCmCustomProtocol& CP, TWriteFailAction& Resume)>;
using TProtocolStatusEvent = std::function<void(TCmCustomProtocol& CP, uint16_t Options)>;

// Lives around one state record, P_, which exists from the constructor to the destructor, so the
// inline accessors use it without a null check. The port is only borrowed.
class TCmCustomProtocol {
public:
  explicit TCmCustomProtocol(plat::TCmComPort* port = nullptr);
  // Stops a running engine and waits until the port's dispatcher has left
  // it, so the bound port must still exist (or be unbound first).
  virtual ~TCmCustomProtocol();
  // A copy would share the record and the window, whose callback holds this object's address, and
  // both would be released twice.
  TCmCustomProtocol(const TCmCustomProtocol&) = delete;
  TCmCustomProtocol& operator=(const TCmCustomProtocol&) = delete;

  // ---- properties ----
  plat::TCmComPort* GetComPort() const { return ComPort_; }
  void SetComPort(plat::TCmComPort* port);
  TProtocolType GetProtocolType() const { return TProtocolType(ProtocolType_); }
  // Tears down the old engine before setting up the new one. If that set-up fails, the component
  // is left with ptNoProtocol and not with its former type.
  void SetProtocolType(TProtocolType type); // throws EProtocolError
  std::string GetDestinationDirectory() const;
  void SetDestinationDirectory(const std::string& dir);
  std::string GetFileMask() const;
  void SetFileMask(const std::string& mask);
  TBlockCheckMethod GetBlockCheckMethod() const;
  // May change the protocol type as well: asking for bcmCrc16 under ptXmodem selects ptXmodemCRC.
  void SetBlockCheckMethod(TBlockCheckMethod method);
  // This and the similar settings below live only in the record; the component has no copy to push
  // again after a change of type.
  int32_t GetHandshakeRetry() const { return P_->HandshakeRetry; }
  void SetHandshakeRetry(int32_t v) { P_->HandshakeRetry = v; }
  int32_t GetHandshakeWait() const { return P_->HandshakeWait; }
  void SetHandshakeWait(int32_t v) { P_->HandshakeWait = v; }
  int32_t GetTransmitTimeout() const { return P_->TransmitTimeout; }
  void SetTransmitTimeout(int32_t v) { P_->TransmitTimeout = v; }
  int32_t GetFinishWait() const { return P_->FinishWait; }
  void SetFinishWait(int32_t v) { P_->FinishWait = v; }
  int32_t GetTurnDelay() const { return P_->TurnDelay; }
  void SetTurnDelay(int32_t v) { P_->TurnDelay = v; }
  int32_t GetOverhead() const { return P_->Overhead; }
  void SetOverhead(int32_t v) { P_->Overhead = v; }
  TWriteFailAction GetWriteFailAction() const { return TWriteFailAction(P_->WriteFailAction); }
  void SetWriteFailAction(TWriteFailAction v) { P_->WriteFailAction = v; }
  bool GetHonorDirectory() const { return P_->Flags & apHonorDirectory; }
  // The four switches share the Flags word, and SetFlag changes a single bit of it without
  // disturbing the rest.
  void SetHonorDirectory(bool on) { SetFlag(apHonorDirectory, on); }
  bool GetIncludeDirectory() const { return P_->Flags & apIncludeDirectory; }
  void SetIncludeDirectory(bool on) { SetFlag(apIncludeDirectory, on); }
  bool GetRTSLowForWrite() const { return P_->Flags & apRTSLowForWrite; }
  void SetRTSLowForWrite(bool on) { SetFlag(apRTSLowForWrite, on); }
  bool GetAbortNoCarrier() const { return P_->Flags & apAbortNoCarrier; }
  void SetAbortNoCarrier(bool on) { SetFlag(apAbortNoCarrier, on); }
  int32_t GetStatusInterval() const { return P_->StatusInterval; }
  void SetStatusInterval(int32_t v) { P_->StatusInterval = v; }
  std::string GetFileName() const;
  void SetFileName(const std::string& name);
  int32_t GetXYmodemBlockWait() const { return XYmodemBlockWait_; }
  // Only stores the value. The record receives it when SetProtocolType next selects an Xmodem or
  // Ymodem type.
  void SetXYmodemBlockWait(int32_t v) { XYmodemBlockWait_ = v; }
  bool GetZmodemOptionOverride() const;
  void SetZmodemOptionOverride(bool on);
  bool GetZmodemSkipNoFile() const;
  void SetZmodemSkipNoFile(bool on);
  TZmodemFileOptions GetZmodemFileOption() const;
  void SetZmodemFileOption(TZmodemFileOptions option);
  bool GetZmodemRecover() const;
  void SetZmodemRecover(bool on);
  bool GetZmodem8K() const;
  void SetZmodem8K(bool on);
  int32_t GetZmodemFinishRetry() const;
  void SetZmodemFinishRetry(int32_t count);
  bool GetUpcaseFileNames() const { return P_->UpcaseFileNames; }
  void SetUpcaseFileNames(bool on) { P_->UpcaseFileNames = on; }

  // Handlers are called from inside WindowProc while the notice is being answered, so a slow one
  // delays the reply. An event left empty is skipped, except that OnProtocolNextFile then falls
  // back to the file mask.
  TProtocolAcceptEvent OnProtocolAccept;
  TProtocolErrorEvent OnProtocolError;
  TProtocolFinishEvent OnProtocolFinish;
  TProtocolLogEvent OnProtocolLog;
  TProtocolNextFileEvent OnProtocolNextFile;
  TProtocolResumeEvent OnProtocolResume;
  TProtocolStatusEvent OnProtocolStatus;

  // ---- transfers ----
  void StartTransmit();
  void StartReceive();
  void CancelProtocol();

  // ---- queries (main thread) ----
  bool GetInProgress() const { return P_->InProgress.load() != 0; }
  int32_t GetProtocolStatus() const;
  std::string GetStatusText(int code) const { return ProtocolStatusText(code); }
  int64_t GetFileLength() const;
  uint32_t GetFileDate() const; // DOS packed
  int64_t GetInitialPosition() const;
  int32_t GetTotalErrors() const;
  int64_t GetBytesRemaining() const;
  int64_t GetBytesTransferred() const;
  int64_t GetElapsedTicks() const;
  int32_t GetBlockLength() const;
  bool GetBatch() const { return P_->Batch; }
  // Gives direct access without taking the lock; the reference is good only as long as the
  // component exists.
  TProtocolState& State() { return *P_; }

protected:
  // An override sees the notice before the event does, and must call the base method if the event
  // is still to fire.
  virtual void DoAccept(bool& accept, std::string& name);
  virtual void DoError(int code);
  virtual void DoFinish(int code);
  virtual void DoLog(uint16_t code);
  virtual void DoNextFile(std::string& name);
  virtual void DoResume(TWriteFailAction& action);
  virtual void DoStatus(uint16_t options);

private:
  plat::LResult WindowProc(uint32_t msg, plat::WParam wp, plat::LParam lp);
  void SetFlag(uint32_t bit, bool on);
  // Asks the record and not ProtocolType_, because the record says whether the Zmodem data may be
  // touched.
  bool IsZmodem() const { return P_->ProtocolType == ptZmodem || P_->ProtocolType == ptZmodem8K; }
  void PushZmodemSettings();
  void Start(bool transmit);

  // True until the first Start has computed the characters per second.
  bool NeedCps_ = true;
  // Entry function of the latest transfer; while it is null, CancelProtocol does nothing.
  plat::TTriggerHandler Entry_ = nullptr;
  bool PushAll_ = false;
  plat::HWnd Window_ = 0;
  plat::TCmComPort* ComPort_ = nullptr;
  // Names the engine to tear down, so it changes only after a set-up has succeeded or failed.
  uint8_t ProtocolType_ = ptNoProtocol;
  int32_t XYmodemBlockWait_ = 91;
  // The Zmodem values from here to ZmodemFinishRetry_ are what the user last asked for;
  // PushZmodemSettings copies them into the record after each Zmodem set-up.
  bool ZmodemOptionOverride_ = false;
  bool ZmodemSkipNoFile_ = false;
  uint8_t ZmodemFileOption_ = zfoWriteNewer;
  bool ZmodemRecover_ = false;
  bool Zmodem8K_ = false;
  int32_t ZmodemFinishRetry_ = 0;
  // Created by InitProtocolData and released by DoneProtocolData in the destructor, once the
  // engine has left it.
  TProtocolState* P_ = nullptr;
};

class TCmProtocol : public TCmCustomProtocol {
public:
  using TCmCustomProtocol::TCmCustomProtocol;
};

// The main window's protocol component.
extern TCmProtocol* ProtocolComp;

} // namespace vel
