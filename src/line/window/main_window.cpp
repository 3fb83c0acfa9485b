// Unit vel32u.
#include "line/window/main_window.h"

#include <cerrno>
#include <sstream>

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/line_signals.h"
#include "line/modem_replies.h"
#include "line/multiline/last_callers.h"
#include "line/startup.h"
#include "line/terminal/console.h"
#include "line/window/protocol_events.h"
#include "platform/application.h"
#include "platform/ports/port_devices.h"
#include "platform/registry.h"
#include "platform/screen/console_view.h"
#include "platform/screen/dialogs.h"
#include "platform/sound.h"
#include "platform/text_conversion.h"

namespace vel {

bool PortError = false;
bool EngineStarted = false;
bool WaitDone = false;
bool AnswerShown = false;
std::string WaitStatusText, InitStatusText;
TWindowSettings WindowSettings;

namespace {
std::unique_ptr<TMainForm> g_form;
int g_exit_code = 0;

plat::TApplication& App() { return plat::Application(); }

// The line is the process's own standard input or output, read the way the
// port opener reads it; a malformed value is no such line.
bool StdioIsLine(int port) {
  const char* spec = std::getenv(("VELTRIN_PORT" + std::to_string(port)).c_str());
  if (spec == nullptr)
    return false;
  try {
    const plat::TPortTarget t = plat::ParsePortSpec(spec);
    return t.Kind == plat::TPortSpecKind::Descriptor && (t.Fd == 0 || t.Fd == 1);
  } catch (const plat::EComPortError&) {
    return false;
  }
}
} // namespace

TProcVar<void()> SessionMainProc{PlaceholderSessionMain};
TProcVar<void()> AbnormalExitProc{[] {
  g_exit_code = 1;
  PlaceholderNormExit();
}};
TProcVar<void(int code)> FatalExitProc{[](int code) {
  g_exit_code = code;
  PlaceholderNormExit();
}};
TProcVar<int()> ExitCodeProc{[] { return g_exit_code; }};
int LineStartFailure = 0;

TMainForm& MainForm() { return *g_form; }
bool MainFormExists() { return g_form != nullptr; }
void CreateMainForm() { g_form = std::make_unique<TMainForm>(); }
void EndMainForm() {
  if (g_form != nullptr && g_form->CmComPort.IsOpen())
    g_form->CmComPort.Close();
  BindComPort(nullptr);
  ProtocolComp = nullptr;
  g_form.reset();
}

TMainForm::TMainForm() {
  Modem.OnRing = [this] { ModemModemRing(); };
  Modem.OnAnswerCount = [this] { ModemAnswerCount(); };
  Modem.OnConnected = [this] { ModemModemIsConnected(); };
  Modem.OnAnswerTimedOut = [this] { ModemAnswerTimedOut(); };
  Modem.OnConnectFailed = [this] { BreakButtonClick(); };
  Modem.OnCommandProcessed = [this](int code) { ModemCommandProcessed(code); };
  modem_hook_ = App().AddUpdateHook([this] { Modem.Poll(); });
  // The user controls wait for the caller's logon.
  misUserInfo(false);
  misTagList(false);
  misEditUser(false);
  misSecurity(false);
  SetUpProtocolComponent(*this);
  BindPanelFiles();
}

TMainForm::~TMainForm() {
  App().RemoveUpdateHook(modem_hook_);
  DetachWindow();
  SetLocalConsole(nullptr);
  binding_.reset();
  console_.reset();
  view_.reset();
}

void TMainForm::OpenLocalConsole() {
  view_ = plat::CreateConsoleView(StdioIsLine(MainConfig.PORT));
  console_ = std::make_unique<TColorConsole>();
  console_->SetView(view_.get());
  binding_ = std::make_unique<TConsoleBinding>(*console_, App());
  SetLocalConsole(console_.get());
  AttachWindow();
}

void TMainForm::OpenComPort() {
  bool waited = false;
  while (!App().Terminated()) {
    try {
      CmComPort.SetComNumber(MainConfig.PORT);
      CmComPort.SetBaud(MainConfig.BAUDRATE);
      CmComPort.SetHWFlowOptions(MainConfig.HARDWARE_FLOW != 0, MainConfig.HARDWARE_FLOW != 0);
      CmComPort.SetSWFlowOptions(MainConfig.SOFTWARE_FLOW != 0, MainConfig.SOFTWARE_FLOW != 0);
      CmComPort.Open();
      if (waited)
        LogWrite(lvSystem, "Port: the address has come");
      return;
    } catch (const plat::EComPortError& e) {
      // A line bound to one address of the machine that is not there yet (a
      // network still coming up at boot) waits for it, as long as it takes.
      if (e.Error != EADDRNOTAVAIL) {
        LogWrite(lvError, std::string("Port: ") + e.what());
        PortError = true;
        return;
      }
      if (!waited)
        LogWrite(lvError, std::string("Port: ") + e.what() + "; waiting for the address");
      waited = true;
      App().HandleMessage(plat::kIdleWaitMs);
    } catch (const std::exception& e) {
      LogWrite(lvError, std::string("Port: ") + e.what());
      PortError = true;
      return;
    }
  }
}

void TMainForm::SetStatusLightsOff() {}

void TMainForm::MainEngine() {
  if (EngineStarted)
    return;
  EngineStarted = true;
  BindComPort(&CmComPort);
  if (!HookSysopKey.Installed())
    HookSysopKey = [](uint8_t) { return true; };
  OpenLocalConsole();
  App().ProcessMessages();

  if (!CallerOnline && !LocalMode) {
    OpenComPort();
    EnableWorkControls(false);
    // (A node stopped while it waited for its address has no line to set up.)
    if (!App().Terminated())
      AutonomousMode();
    if (!App().Terminated()) {
      if (CallerOnline || LocalMode) {
        if (LocalMode) {
          CmComPort.Close();
          SetStatusLightsOff();
        }
        EnableWorkControls(true);
        StartSession();
      } else {
        HookTable.HookNormExit();
      }
    }
  } else if (LocalMode) {
    SetStatusLightsOff();
    StartSession();
  } else {
    OpenComPort();
    if (PortError) {
      LogWrite(lvError, GetMessageText(13));
      LineStartFailure = kExitPort;
      HookTable.HookNormExit();
      SetStatusLightsOff();
      SaveSettings();
      CmComPort.Close();
      return;
    }
    if (!CmComPort.IsOpen()) {
      PortError = true;
      LineStartFailure = kExitPort;
      HookTable.HookNormExit();
      return;
    }
    if (PortCarrier()) {
      // The start string is for a modem; a caller handed over on a socket or
      // descriptor would get it as text.  The line settles all the same.
      if (PortHasModem())
        PortPutString(ModemStartString + "\r");
      plat::TClock& clock = plat::Clock();
      int64_t end = clock.MonotonicMs() + 2000;
      while (clock.MonotonicMs() < end) {
        if (PortCharReady()) {
          PortGetChar();
          end = clock.MonotonicMs() + 2000;
          continue;
        }
        App().HandleMessage();
      }
    }
    SetConnectSpeed(ConnectBaud);
    LogWrite(lvCaller, GetMessageText(10) + " Com" + NumToStr(MainConfig.PORT) +
                           ", Baud: " + NumToStr(GetConnectSpeed()) + "...");
    if (PortCarrier()) {
      StartSession();
    } else {
      LogWrite(lvError, GetMessageText(147));
      plat::Clock().SleepMs(1500);
      if (MainConfig.SOUND != 0) {
        plat::StopSound();
        plat::PlaySound(MainConfig.PATH.str() + "ncarrier.wav", plat::sndFileName | plat::sndAsync);
      }
      HookTable.HookNormExit();
    }
  }
  SetStatusLightsOff();
  SaveSettings();
  if (CmComPort.IsOpen())
    CmComPort.Close();
  App().Terminate();
}

void TMainForm::AutonomousMode() {
  WaitStatusText = GetMessageText(15);
  InitStatusText = GetMessageText(11);
  ShowWaitPage(true);
  FillWaitPage();
  Modem.SetPort(&CmComPort);
  Modem.AnswerTimeoutSecs = MainConfig.CDTIME;
  Modem.ConnectText = MainConfig.MODEM_CONNECT.str();
  Modem.RingText = MainConfig.MODEM_RING.str();
  Modem.NoCarrierText = MainConfig.MODEM_NOCARRIER.str();
  Modem.OkText = MainConfig.MODEM_OK.str();
  std::string answer = MainConfig.ANSWERSTRING.str();
  std::string cmd;
  for (char c : answer)
    cmd += c == '|' ? std::string("^M") : std::string(1, c);
  Modem.AnswerCommand = cmd;

  InitButtonClick();
  if (!InitOK) {
    LogWrite(lvError, GetMessageText(13));
    LineStartFailure = kExitPort;
    HookTable.HookNormExit();
    return;
  }
  StatusText = WaitStatusText + "..";
  LogWrite(lvSystem, GetMessageText(15));
  SetAppTitle("waiting for call");
  WaitDone = false;
  while (!WaitDone && !App().Terminated()) {
    ArmAnswerWindow();
    // Rings and replies wake the loop as they come (the port wakes the
    // application on input); the answer windows change by the minute.  So a
    // node waiting for a call sleeps up to a second; only an answer in
    // progress, with its time-out, is watched every tick.
    App().HandleMessage(Modem.IsAnswering() ? int(plat::kTickMs) : plat::kIdleWaitMs);
  }
  if (!App().Terminated())
    ShowWaitPage(false);
}

// The virtual modem listens only inside the ANSWER windows: outside them it
// is kept off hook, so callers go to another node instead of ringing here.
void TMainForm::ArmAnswerWindow() {
  if (CmComPort.Backend() != plat::TPortBackend::VirtualModem || Modem.IsAnswering())
    return;
  const int open = InAnyTimeWindow(MainConfig.ANSWER) ? 1 : 0;
  if (open == answer_window_state_)
    return;
  answer_window_state_ = open;
  CmComPort.PutString(open ? "ATH0\r" : "ATH1\r");
}

void TMainForm::InitButtonClick() {
  misInit(false);
  misAnswer(false);
  misBreak(false);
  InitOK = false;
  Modem.SetEnabled(false);
  PortError = false;
  // A virtual modem's port is the line's listener, open since the engine
  // started: closing it would turn away the callers already connected (told
  // that all lines are busy) and leave the port closed until it opened again.
  // Its modem is reset by the initialisation string alone.
  const bool keep = CmComPort.IsOpen() && CmComPort.Backend() == plat::TPortBackend::VirtualModem;
  if (!keep) {
    if (CmComPort.IsOpen())
      CmComPort.Close();
    OpenComPort();
  }
  if (PortError) {
    ModemResult = "Unable to open COM" + NumToStr(MainConfig.PORT);
    misInit(true);
    return;
  }
  for (int i = 1; i <= MainConfig.INIT_TRYES; ++i) {
    StatusText =
        InitStatusText + ", " + NumToStr(MainConfig.BAUDRATE) + " bps.. [" + NumToStr(i) + "]";
    SendModemString(MainConfig.INITSTRING.str());
    const int r = WaitModemResult(2, 180, [] {
      App().HandleMessage();
      return !App().Terminated();
    });
    ModemResult = LastModemReply;
    if (r == mrOk || r == mrRing) {
      InitOK = true;
      break;
    }
  }
  if (!InitOK)
    ModemResult = "Unable to initialize the modem";
  Modem.SetEnabled(true);
  StatusText = WaitStatusText + "..";
  AnswerShown = false;
  Modem.AutoAnswer(MainConfig.RINGS);
  misAnswer(true);
  misBreak(true);
  misInit(true);
}

void TMainForm::AnswerButtonClick() {
  StatusText = "Answering ...";
  if (!Modem.IsAnswering()) {
    // No second answer, and no initialisation, while the modem answers.
    misAnswer(false);
    misInit(false);
    Modem.CancelCall();
    Modem.AnswerNow();
  }
}

void TMainForm::BreakButtonClick() {
  if (Modem.IsAnswering()) {
    Modem.CancelCall();
    AnswerShown = false;
    Modem.AutoAnswer(MainConfig.RINGS);
  }
  StatusText = WaitStatusText + "..";
  misAnswer(true);
  misInit(true);
}

void TMainForm::LocalButtonClick() {
  LocalMode = true;
  Modem.SetEnabled(false);
  WaitDone = true;
}

void TMainForm::ModemModemRing() {
  ModemResult = Modem.RingText;
  if (!InAnyTimeWindow(MainConfig.ANSWER)) {
    Modem.CancelCall();
    Modem.AutoAnswer(2);
  }
}

void TMainForm::ModemAnswerCount() {
  if (Modem.IsAnswering() && !AnswerShown) {
    StatusText = "Answering ...";
    AnswerShown = true;
  }
}

void TMainForm::ModemModemIsConnected() {
  CallerOnline = true;
  SetConnectSpeed(ConnectSpeedOf(Modem.LastReply(), Modem.ConnectText));
  Modem.SetEnabled(false);
  WaitDone = true;
  // The connect is read in the wait's update step, just before the wait
  // sleeps: the wake-up ends that sleep at once, so the session starts now
  // rather than a tick later.
  App().Wake();
}

void TMainForm::ModemAnswerTimedOut() {
  ModemResult = Modem.NoCarrierText;
  misAnswer(true);
  misInit(true);
}

void TMainForm::ModemCommandProcessed(int code) {
  switch (code) {
  case plat::TCmModem::kOk:
    ModemResult = Modem.OkText;
    break;
  case plat::TCmModem::kNoCarrier:
    ModemResult = Modem.NoCarrierText;
    break;
  case plat::TCmModem::kError:
    ModemResult = Modem.ErrorText;
    break;
  case plat::TCmModem::kRing:
    ModemResult = Modem.RingText;
    break;
  case plat::TCmModem::kCleared:
    ModemResult.clear();
  }
}

void TMainForm::StartSession() {
  // The line has its call: nothing may initialise, answer or break it now.
  misInit(false);
  misLocal(false);
  misAnswer(false);
  misBreak(false);
  Window.InCall = true;
  Window.Changed();
  SetCallInProgress(true);
  SessionMainProc();
  SetCallInProgress(false);
}

// ---- placeholders until the caller's session is built ----

void PlaceholderSessionMain() {
  LogWrite(lvSystem,
           "The session main is not present yet: showing the logo and hanging up (speed " +
               NumToStr(GetConnectSpeed()) + ")");
  SessionStartTime = SessionNow();
  ShowScreenFile(MainConfig.LOGO.str());
  CallerOutput().FlushUnbuffered();
  // What the caller's terminal sent before the screen (its own greeting) is
  // no key.
  PortFlushInput();
  SetInputSources(true, !LocalMode);
  const bool sysop_terminal = dynamic_cast<plat::THeadlessConsoleView*>(
                                  LocalConsole() ? LocalConsole()->View() : nullptr) == nullptr;
  if (!LocalMode || sysop_terminal) {
    // A key from the caller (or the sysop) ends the call; the watchdog ends
    // it on carrier loss meanwhile.
    plat::TClock& clock = plat::Clock();
    const int64_t end = clock.MonotonicMs() + 120000;
    while (!App().Terminated() && !KeyAvailable() && clock.MonotonicMs() < end) {
      SessionTick();
      App().HandleMessage();
    }
  }
  if (!App().Terminated())
    HookTable.HookNormExit();
}

void PlaceholderNormExit() {
  static bool done = false;
  if (done)
    return;
  done = true;
  if (!LocalMode && PortIsOpen()) {
    ComPort->WaitOutputEmpty(2000);
    HangUp();
  }
  LogWrite(lvExit, "The exits are not present yet: the line hangs up");
  if (RunFlagOwned)
    DeleteNodeFlag("vel_run");
  App().Terminate();
}

TProcVar<void()> SessionInstallerProc{[] {}};

void InstallSessionHooks() {
  SessionInstallerProc();
  if (!HookTable.HookNormExit.Installed())
    HookTable.HookNormExit = PlaceholderNormExit;
}

// ---- window settings ----

void LoadSettings() {
  plat::TRegistry reg;
  WindowSettings = TWindowSettings{};
  if (!reg.OpenKey(kSettingsKey, false))
    return;
  TWindowSettings& s = WindowSettings;
  if (auto v = reg.ReadString("Version"))
    s.SavedVersion = v->substr(0, 50);
  if (auto v = reg.ReadInteger("FontCharset"))
    s.ConsoleCharset = static_cast<uint8_t>(*v);
  if (auto v = reg.ReadString("FontName"))
    s.ConsoleFontName = *v;
  if (auto v = reg.ReadInteger("FontSize"))
    s.ConsoleFontSize = *v;
  if (auto v = reg.ReadInteger("FontHeight"))
    s.ConsoleFontHeight = *v;
  if (auto v = reg.ReadString("FontStyle")) {
    s.ConsoleFontStyle.clear();
    for (char c : std::string("BIUS"))
      if (v->find(c) != std::string::npos)
        s.ConsoleFontStyle += c;
  }
  s.ActivePageName = reg.ReadString("ActivePage").value_or("").substr(0, 50);
  s.ShowToolbar = reg.ReadString("Toolbar").value_or("1") == "1";
  s.ShowStatusBar = reg.ReadString("Statusbar").value_or("1") == "1";
  s.AutoAlign = reg.ReadString("Autoalign").value_or("1") == "1";
  if (auto v = reg.ReadString("Windows.Coordinates"))
    s.Coordinates = *v;
  if (auto v = reg.ReadString("MainWindow.Size"))
    s.MainWindowSize = *v;
  reg.CloseKey();
}

void SaveSettings() {
  plat::TRegistry reg;
  if (!reg.OpenKey(kSettingsKey, true))
    return;
  const TWindowSettings& s = WindowSettings;
  reg.WriteInteger("FontCharset", s.ConsoleCharset);
  reg.WriteString("FontName", s.ConsoleFontName);
  reg.WriteInteger("FontSize", s.ConsoleFontSize);
  reg.WriteInteger("FontHeight", s.ConsoleFontHeight);
  reg.WriteString("FontStyle", s.ConsoleFontStyle);
  reg.WriteString("Version", VersionBanner);
  reg.WriteString("Windows.Coordinates",
                  s.Coordinates.empty() ? "0 ,0 ,0 ,0 ,0 ,0 ,0 ,0 ,0 ,0 ,0 ,0" : s.Coordinates);
  reg.WriteString("MainWindow.Size", s.MainWindowSize.empty() ? "80 ,25" : s.MainWindowSize);
  reg.WriteString("ActivePage", s.ActivePageName == "Log" ? "Log" : "Main");
  reg.WriteString("Toolbar", s.ShowToolbar ? "1" : "0");
  reg.WriteString("Statusbar", s.ShowStatusBar ? "1" : "0");
  reg.WriteString("Autoalign", s.AutoAlign ? "1" : "0");
  reg.CloseKey();
}

} // namespace vel
