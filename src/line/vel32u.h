// vel32u: the main form as the line engine needs it: the serial port, the
// modem and the local console it owns, the line engine (MainEngine: waiting
// for a call, the local session, a caller handed over with -C/-B), and the
// window settings kept in the settings file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "files/appexec.h"
#include "files/pclcomp.h"
#include "foundation/procvar.h"
#include "platform/comport.h"
#include "platform/modem.h"

namespace vel {

class TColorConsole;
class TConsoleBinding;
namespace plat {
class TConsoleView;
}

extern bool PortError;
extern bool EngineStarted;
extern bool WaitDone;
extern bool AnswerShown;
extern std::string WaitStatusText, InitStatusText;

struct TWindowSettings {
  std::string SavedVersion;
  uint8_t ConsoleCharset = 255;
  std::string ConsoleFontName = "Courier New";
  int ConsoleFontSize = 8;
  int ConsoleFontHeight = -10;
  std::string ConsoleFontStyle; // letters B, I, U, S
  std::string ActivePageName;
  bool ShowToolbar = true;
  bool ShowStatusBar = true;
  bool AutoAlign = true;
  std::string Coordinates; // twelve numbers
  std::string MainWindowSize;
};
extern TWindowSettings WindowSettings;
inline constexpr const char* kSettingsKey = "Software\\Veltrin\\Veltrin Settings";
void LoadSettings();
void SaveSettings();

class TMainForm {
public:
  TMainForm();
  ~TMainForm();

  void MainEngine();
  void AutonomousMode();
  void InitButtonClick();
  void AnswerButtonClick();
  void BreakButtonClick();
  void LocalButtonClick();
  void ModemModemRing();
  void ModemAnswerCount();
  void ModemModemIsConnected();
  void ModemAnswerTimedOut();
  void ModemCommandProcessed(int code);
  void StartSession();
  void OpenComPort();
  void SetStatusLightsOff();

  bool InitOK = false;
  std::string StatusText;  // the status label
  std::string ModemResult; // the modem label mResult
  plat::TCmComPort CmComPort;
  plat::TCmModem Modem;
  TAppExec Executer;       // no wait; the door runner prepares it per run
  TCmProtocol CmProtocol;  // ProtocolComp while the form lives

private:
  void OpenLocalConsole();
  void ArmAnswerWindow();

  std::unique_ptr<plat::TConsoleView> view_;
  std::unique_ptr<TColorConsole> console_;
  std::unique_ptr<TConsoleBinding> binding_;
  int modem_hook_ = 0;
  int answer_window_state_ = -1; // virtual modem: -1 unknown, 0 busy, 1 answering
};

TMainForm& MainForm();
bool MainFormExists();
// Draws the transfer panel for a status event of the protocol component
// (the main window's; nothing by default).
extern TProcVar<void(TCmCustomProtocol& CP, uint16_t Options)> ProtocolPanelProc;
void CreateMainForm();
void EndMainForm();

// The session main.  Until the caller's session is built, the default shows
// the logo screen to the caller and hangs up (PlaceholderSessionMain); the
// session's hook installer puts the real one here.
extern TProcVar<void()> SessionMainProc;
void PlaceholderSessionMain();
// The session's hook installer: main() puts it here before ProgramMain, and
// the start-up runs it in its place in the order (after the caller I/O, modem
// and watchdog hooks, before the directory checks).  Nothing by default.
extern TProcVar<void()> SessionInstallerProc;
// Runs SessionInstallerProc, then puts the placeholders below in every place
// it left empty.
void InstallSessionHooks();
// Until the exits are built: the normal exit hangs up and ends the run, the
// abnormal one does the same with exit code 1.
void PlaceholderNormExit();
extern TProcVar<void()> AbnormalExitProc;
// The process's exit code as the exits left it.
extern TProcVar<int()> ExitCodeProc;

} // namespace vel
