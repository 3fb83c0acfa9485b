/*
 * Connects the main form's protocol component to the rest of the program. SetUpProtocolComponent
 * binds the four handlers, which the component then calls during a transfer. Next-file and accept
 * put the question to a procedure variable and hand its answer back through their reference
 * parameters; status keeps the carrier watched and the session ticking. Code that reaches the form
 * through MainForm() tests MainFormExists() first.
 */
#include "line/window/protocol_events.h"

#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/window/main_window.h"
#include "platform/application.h"

namespace vel {

TProcVar<bool(std::string&)> TransferNextFileProc{[](std::string&) { return false; }};
TProcVar<bool(std::string&)> TransferAcceptProc{[](std::string&) { return false; }};
TProcVar<void(uint16_t)> TransferLogProc{[](uint16_t) {}};
TProcVar<void(TCmCustomProtocol&, uint16_t)> ProtocolPanelProc{[](TCmCustomProtocol&, uint16_t) {}};

void AddProtocolMemoLine(const std::string& text) {
  if (MainFormExists())
    MainForm().Window.AddProtocolLine(text);
}

void SetProtocolBoxCaption(const std::string& caption) {
  if (!MainFormExists())
    return;
  MainForm().Window.ProtBox = caption;
  MainForm().Window.Changed();
}

void CmProtocolProtocolLog(TCmCustomProtocol& CP, uint16_t Log) {
  TransferLogProc(Log);
  if (MainFormExists())
    MainForm().CmProtocolFileEnded(CP, Log);
}

void CmProtocolProtocolNextFile(TCmCustomProtocol&, std::string& FName) {
  // An empty name is how the component learns that nothing is left to send.
  if (!TransferNextFileProc(FName))
    FName.clear();
}

void CmProtocolProtocolAccept(TCmCustomProtocol&, bool& Accept, std::string& FName) {
  Accept = TransferAcceptProc(FName);
}

void CmProtocolProtocolStatus(TCmCustomProtocol& CP, uint16_t Options) {
  const int32_t code = CP.GetProtocolStatus();
  if (code != 0 && code != 4700) // psOK
    LogWrite(lvDebug, "ProtocolStatus: " + CP.GetStatusText(code));
  // The carrier check and the session tick are skipped on the first and last calls; the panel
  // hears of every call.
  if (Options != psoFirst && Options != psoLast) {
    if (!CarrierPresent())
      CarrierLost();
    SessionTickProc();
  }
  ProtocolPanelProc(CP, Options);
}

void SetUpProtocolComponent(TMainForm& form) {
  TCmProtocol& p = form.CmProtocol;
  p.SetComPort(&form.CmComPort);
  p.SetProtocolType(ptZmodem);
  p.SetFileMask("*.*");
  p.SetBlockCheckMethod(bcmCrc32);
  p.SetStatusInterval(30);
  p.SetZmodemSkipNoFile(true);
  p.SetZmodemRecover(true);
  p.OnProtocolLog = CmProtocolProtocolLog;
  p.OnProtocolNextFile = CmProtocolProtocolNextFile;
  p.OnProtocolAccept = CmProtocolProtocolAccept;
  p.OnProtocolStatus = CmProtocolProtocolStatus;
  // The global points into the form, so the form must outlive its use.
  ProtocolComp = &p;
}

} // namespace vel
