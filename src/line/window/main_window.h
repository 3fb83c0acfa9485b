// vel32u: the main form as the line engine needs it: the serial port, the
// modem and the local console it owns, the line engine (MainEngine: waiting
// for a call, the local session, a caller handed over with -C/-B), and the
// window settings kept in the settings file.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "files/program_launcher.h"
#include "files/protocols/protocol_component.h"
#include "foundation/helpers/procedure_variable.h"
#include "line/hooks.h" // SessionMainProc, SessionInstallerProc and the exits
#include "line/window/window_parts.h"
#include "platform/ports/com_port.h"
#include "platform/ports/modem.h"

namespace vel {

class TColorConsole;
class TConsoleBinding;
class TCmCustomProtocol;
namespace plat {
class TConsoleView;
class TViewDialogHost;
} // namespace plat

extern bool PortError;
// The exit code of a line that could not be opened (kExitPort), else 0: the
// node ends without a call, and its loop must not start it again and again.
extern int LineStartFailure;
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

  // ---- the sysop's window (main_window_sysop.cpp)
  void misInit(bool on) { Window.SetEnabled(cgInit, on); }
  void misLocal(bool on) { Window.SetEnabled(cgLocal, on); }
  void misSendFile(bool on) { Window.SetEnabled(cgSendFile, on); }
  void misBugEmu(bool on) { Window.SetEnabled(cgBugEmu, on); }
  void misChat(bool on) { Window.SetEnabled(cgChat, on); }
  void misExit(bool on) { Window.SetEnabled(cgExit, on); }
  void misFont(bool on) { Window.SetEnabled(cgFont, on); }
  void misLockout(bool on) { Window.SetEnabled(cgLockout, on); }
  void misShowFile(bool on) { Window.SetEnabled(cgShowFile, on); }
  void misHelp(bool on) { Window.SetEnabled(cgHelp, on); }
  void misUserInfo(bool on) { Window.SetEnabled(cgUserInfo, on); }
  void misEditUser(bool on) { Window.SetEnabled(cgEditUser, on); }
  void misSecurity(bool on) { Window.SetEnabled(cgSecurity, on); }
  void misTagList(bool on) { Window.SetEnabled(cgTagList, on); }
  void misAnswer(bool on) { Window.SetEnabled(cgAnswer, on); }
  void misBreak(bool on) { Window.SetEnabled(cgBreak, on); }
  void EnableWorkControls(bool on); // send file, line noise, chat, font, lockout, show file
  void ExitButtonClick();
  bool FormCloseQuery();
  void BugEmuButtonClick();
  void LockoutButtonClick();
  void ChatButtonClick();
  void HelpButtonClick();
  void UserInfoButtonClick();
  void EditUserButtonClick();
  void SecurityButtonClick();
  void TagListButtonClick();
  void SendFileButtonClick();
  // Sends the named files with the caller's tag list set aside meanwhile.
  void ManualSend(const std::vector<std::string>& files);
  void ShowFileButtonClick();
  void FontButtonClick();
  void Button2Click();
  void Showtoolbar1Click();
  void Showstatusbar1Click();
  void Autoalignwindow1Click();
  void Alignwindow1Click();
  void FormResize();
  void Commandline1Click();
  void About1Click();
  void LogException(const std::exception& e);
  void CmProtocolProtocolStatus(TCmCustomProtocol& CP, uint16_t Options);
  // A file's result is booked (the log code of the component).
  void CmProtocolFileEnded(TCmCustomProtocol& CP, uint16_t LogCode);
  // The panel's texts and what it reads of files on disk.
  void BindPanelFiles();
  void RunCommand(TMainCommand c);
  bool HandleWindowKey(const plat::TKey& k);
  void ShowWaitPage(bool on);
  TMainWindow Window;
  TTransferPanel Panel;
  bool LogShowsDebug = false; // "&" lines on the log page

  bool InitOK = false;
  std::string StatusText;  // the status label
  std::string ModemResult; // the modem label mResult
  plat::TCmComPort CmComPort;
  plat::TCmModem Modem;
  TAppExec Executer;      // no wait; the door runner prepares it per run
  TCmProtocol CmProtocol; // ProtocolComp while the form lives

private:
  void AttachWindow();
  void DetachWindow();
  void FillWaitPage();
  void DrawWindow();
  void LayoutWindow();
  std::unique_ptr<plat::TViewDialogHost> dialog_host_;
  int window_hook_ = 0;
  int layout_cols_ = 0, layout_rows_ = 0;
  TCmCustomProtocol* panel_protocol_ = nullptr;
  bool window_dirty_ = true;
  void OpenLocalConsole();
  void ArmAnswerWindow();

  std::unique_ptr<plat::TConsoleView> view_;
  std::unique_ptr<TColorConsole> console_;
  std::unique_ptr<TConsoleBinding> binding_;
  int modem_hook_ = 0;
  int answer_window_state_ = -1; // virtual modem: -1 unknown, 0 busy, 1 answering
  uint64_t lamp_bytes_in_ = 0, lamp_bytes_out_ = 0; // the port's counts at the last drawing
  int64_t lamp_rx_at_ = INT64_MIN / 2, lamp_tx_at_ = INT64_MIN / 2; // when they last moved
};

// The transfer panel's status handler: the protocol component's status
// event reaches it (the main form binds it).
extern TProcVar<void(TCmCustomProtocol& CP, uint16_t Options)> ProtocolPanelProc;

TMainForm& MainForm();
bool MainFormExists();
void CreateMainForm();
void EndMainForm();

// The default of SessionMainProc (line/hooks.h): shows the logo screen to the
// caller and hangs up.
void PlaceholderSessionMain();
// Runs SessionInstallerProc, then puts the placeholders below in every place
// it left empty.
void InstallSessionHooks();
// Until the exits are built: the normal exit hangs up and ends the run (the
// abnormal one, AbnormalExitProc, does the same with exit code 1).
void PlaceholderNormExit();

} // namespace vel
