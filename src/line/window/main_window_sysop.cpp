// Unit vel32u.
// The main form's sysop side: the window's bars and pages on the terminal,
// its keys and menus, the handlers of the buttons and menu items, the
// transfer panel, and the application's exception handler.
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <set>

#include "files/protocols/protocol_component.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/hooks.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/line_signals.h"
#include "line/multiline/chat.h"
#include "line/multiline/last_callers.h"
#include "line/startup.h"
#include "line/terminal/console.h"
#include "line/window/main_window.h"
#include "line/window/sysop_controls.h"
#include "line/window/sysop_dialogs.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/screen/console_view_ncurses.h"
#include "platform/screen/dialogs.h"
#include "platform/text_conversion.h"

// Ties the main form to the sysop's terminal. Hooks for log lines, status text, titles and
// transfer events feed the window's state, and an update hook redraws it when something has
// changed. Keys arrive through the view's key filter, are turned into commands, and RunCommand
// passes them to the handlers. Changes to what is shown set window_dirty_ and DrawWindow clears
// it, so state may change often without a redraw each time. The view must exist before
// AttachWindow runs, and DetachWindow must run before the view or the form goes, because the hooks
// hold a pointer to the form.
extern char** environ;

namespace vel {

namespace {

plat::TApplication& App() { return plat::Application(); }

// Logs once that a service of a part not built yet was asked for.
void NotPresentOnce(const std::string& what) {
  // One set serves all the default services for the life of the process, keyed by the text.
  static std::set<std::string> told;
  // insert reports true only for a text not yet in the set, so a service asked for repeatedly
  // fills one log line.
  if (told.insert(what).second)
    LogWrite(lvError, "Service not present yet: " + what);
}

// Page panes over the console and the dialogs above them.
constexpr int kTopPane = 1, kBottomPane = 2, kPagePane = 3;

std::string CurrentDir() {
  char buf[4096];
  // getcwd gives null when it fails or the path does not fit; the empty string then tells
  // TDirKeeper that there is nothing to go back to.
  return getcwd(buf, sizeof buf) ? buf : "";
}

// The picker may change directory: the node's directory comes back.
struct TDirKeeper {
  // Read when the object is made, so it must be declared before the picker runs and in a block
  // that ends right after it.
  std::string dir = CurrentDir();
  ~TDirKeeper() {
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      // Nothing more to do: the next file opened reports it.
    }
  }
};

} // namespace

// Each service starts with something callable, so the callers need no test for an empty one.
// RefreshCallerStatus and CallerLabels stay silent, the latter because DrawWindow asks for it at
// every update.
TSysopServices::TSysopServices()
    : Lockout([] { NotPresentOnce("Lockout"); }),
      IncreaseTime([] { NotPresentOnce("Increase time"); }),
      DecreaseTime([] { NotPresentOnce("Decrease time"); }),
      IncreaseLimit([] { NotPresentOnce("Increase files"); }),
      DecreaseLimit([] { NotPresentOnce("Decrease files"); }),
      ShowFile([](const std::string&) { NotPresentOnce("Show file"); }), RefreshCallerStatus([] {}),
      CallerLabels([] { return std::pair<std::string, std::string>{}; }) {}
TSysopServices SysopServices;

TProcVar<bool()> ManualSendTransfer{[] {
  NotPresentOnce("The transfer of a manual send");
  return false;
}};
// Until real names are installed the number stands in: type 3 is shown as "protocol 3".
TProcVar<std::string(int)> ProtocolNameProc{[](int type) {
  NotPresentOnce("Protocol names");
  return "protocol " + std::to_string(type);
}};
TProcVar<int64_t()> BatchDoneBytes{[] { return int64_t{0}; }};
TProcVar<bool()> TransferReceiving{[] { return TransferDirection == 1; }};
// True only while TagList holds the sysop's files instead of the caller's; the restore step in
// ManualSend clears it.
bool ManualSendActive = false;

// ---- the window on the terminal

void TMainForm::AttachWindow() {
  // The hooks that only keep state come first and are set for a headless line too. What needs a
  // drawn terminal (dialog host, key filter, draw hook) comes after the early return below.
  plat::TDialogColours& dc = plat::DialogColours();
  const TMainConfig& m = MainConfig;
  dc.Frame = m.DLG_FRAME, dc.Title = m.DLG_TITLE, dc.Input = m.DLG_INPUT;
  dc.Scroller = m.DLG_SCROLLER, dc.Button = m.DLG_BUTTON, dc.Text = m.DLG_TEXT;
  dc.AlertFrame = m.ALERT_FRAME, dc.AlertText = m.ALERT_TEXT;
  Window.Localize([](int n) { return GetMessageText(n); });
  Window.ShowToolbar = WindowSettings.ShowToolbar;
  Window.ShowStatusBar = WindowSettings.ShowStatusBar;
  Window.AutoAlign = WindowSettings.AutoAlign;
  LogShowsDebug = MainConfig.LOGEVENTS.str().find('&') != std::string::npos;
  Window.OnChange = [this] { window_dirty_ = true; };
  LogViewHook = [this](const std::string& line) {
    // Only the log page leaves these lines out. The test for an empty line must come first, as
    // line[0] is read next.
    if (!line.empty() && line[0] == '&' && !LogShowsDebug)
      return;
    Window.AddLogLine(line);
  };
  StatusLineHook = [this](const std::string& text) {
    // Callers may set the same text again and again; only a different one costs a redraw.
    if (text != Window.Label2) {
      Window.Label2 = text;
      window_dirty_ = true;
    }
  };
  ProtocolPanelProc = [this](TCmCustomProtocol& cp, uint16_t options) {
    CmProtocolProtocolStatus(cp, options);
  };
  App().OnException = [this](const std::exception& e) { LogException(e); };
  // What the line is doing: the application's title, the status bar's, and
  // the sysop's terminal window's (never the caller's line).
  AppTitleHook = [this](const std::string& title, const std::string&) {
    App().SetTitle(title);
    // The window keeps the title in OEM characters, so the comparison needs the converted text.
    // Comparing the UTF-8 form would find a difference at every call for a title with accented
    // letters.
    const std::string shown = plat::Utf8ToOem(title);
    if (shown != Window.Title) {
      Window.Title = shown;
      window_dirty_ = true;
    }
    SetConsoleTitleStr(title);
  };
  if (dynamic_cast<plat::TNcursesConsoleView*>(view_.get()) == nullptr)
    return; // headless: the same state, nothing drawn
  view_->SetBlinking(MainConfig.BLINKING != 0);
  ConsoleTitleHandler = [this](std::string_view title) { view_->SetTitle(std::string(title)); };
  dialog_host_ = std::make_unique<plat::TViewDialogHost>(*view_, [] {
    App().HandleMessage();
    // The watchdog does not run under a sysop's dialog: a hang-up (the
    // sysop's terminal closed) or a termination request cancels it, so that
    // the call is ended at once instead of the node waiting for ever.
    return !App().Terminated() && !HangUpSignalled() && PendingTermination() == 0;
  });
  // The host is lent as a plain pointer while the form keeps owning it, so DetachWindow has to
  // withdraw it before destroying it.
  plat::SetDialogHost(dialog_host_.get());
  view_->KeyFilter = [this](const plat::TKey& k) { return HandleWindowKey(k); };
  // Placed before the draw hook is added, so that the first drawing already finds the bars and the
  // console in position.
  LayoutWindow();
  window_hook_ = App().AddUpdateHook([this] { DrawWindow(); });
}

void TMainForm::DetachWindow() {
  // Undoes AttachWindow, and can also run when nothing was attached or the line is headless: the
  // hook number is then 0 and the dialog host null. A hook left installed here would call into a
  // destroyed form.
  if (window_hook_ != 0)
    App().RemoveUpdateHook(window_hook_);
  window_hook_ = 0;
  // Withdrawn only if it is still this form's host; one that somebody else has set since stays in
  // place.
  if (plat::DialogHost() == dialog_host_.get())
    plat::SetDialogHost(nullptr);
  dialog_host_.reset();
  if (view_)
    view_->KeyFilter = nullptr;
  LogViewHook.Reset();
  StatusLineHook.Reset();
  AppTitleHook.Reset();
  ConsoleTitleHandler = nullptr;
  ProtocolPanelProc.Reset();
  App().OnException = nullptr;
}

void TMainForm::FillWaitPage() {
  // Today's callers and the board's totals.
  Window.LastList.clear();
  TLastCallRec rec{};
  // Mode 0 has to succeed before mode 2 is repeated until it returns false, and mode 3 then
  // follows once. An early exit added to the loop must not skip that last call.
  if (LastCallersRead(rec, 0)) {
    // An entry ends in minutes and then kilobytes sent before received: 12 minutes, 300 sent and
    // 40 received give "(12 min., 300/40)".
    while (LastCallersRead(rec, 2))
      Window.LastList.push_back(rec.Time.str() + " " + rec.Name.str() + " (" +
                                NumToStr(rec.Minutes) + " min., " + NumToStr(rec.KbSent) + "/" +
                                NumToStr(rec.KbReceived) + ")");
    LastCallersRead(rec, 3);
  }
  // The totals are filled even when the list of callers could not be read.
  Window.TotalCalls = SysStats.Calls;
  Window.TotalUsers = UserCount();
  Window.MsgsPosted = SysStats.MsgsPosted;
  Window.TotalULs = SysStats.Uploads;
  Window.TotalDLs = SysStats.Downloads;
  Window.Changed();
}

void TMainForm::LayoutWindow() {
  auto* nc = dynamic_cast<plat::TNcursesConsoleView*>(view_.get());
  // Without a view the buttons are laid out for 80 columns.
  Window.ButtonPanelResize(view_ ? view_->ScreenCols() : 80);
  window_dirty_ = true;
  if (nc == nullptr)
    return;
  // With both bars on this is 25 + 1 + 1 + 2 = 29, so a terminal of 29 rows keeps the full layout
  // and one of 28 turns Compact on.
  const int need = 25 + 1 + (Window.ShowToolbar ? 1 : 0) + (Window.ShowStatusBar ? 2 : 0);
  Window.Compact = nc->ScreenRows() < need;
  // Read after Compact is settled, so that the console is placed by the same heights DrawWindow
  // uses for the panes.
  const int top = Window.TopRows(), bottom = Window.BottomRows();
  // At least one row is left for the console even where the bars fill the terminal.
  const int avail = std::max(1, nc->ScreenRows() - top - bottom);
  // Aligned, the console is the caller's 80 x 25; else it takes what the
  // terminal has and scrolls.
  if (Window.AutoAlign)
    nc->SetPlacement(top, 0, std::min(25, avail), std::min(80, nc->ScreenCols()));
  else
    nc->SetPlacement(top, 0, avail, 0);
  // Kept so that DrawWindow can tell a resized terminal from an unchanged one.
  layout_cols_ = nc->ScreenCols();
  layout_rows_ = nc->ScreenRows();
}

void TMainForm::DrawWindow() {
  // Runs at every update: it gathers the engine's state into Window, compares it with what was
  // shown last, and draws only on a difference or a new size.
  if (view_ == nullptr)
    return;
  view_->PollSize();
  const bool resized = view_->ScreenCols() != layout_cols_ || view_->ScreenRows() != layout_rows_;
  if (resized)
    LayoutWindow();
  // Labels the line engine and the session keep: drawn when they changed.
  auto [l1, l2] = SysopServices.CallerLabels();
  // Between calls the first label shows the engine's status text; the caller's label counts only
  // during a call.
  if (!Window.InCall)
    l1 = StatusText;
  if (l1 != Window.Label1) {
    Window.Label1 = l1;
    window_dirty_ = true;
  }
  // An empty second label means the service has nothing to say, and the text set through
  // StatusLineHook stays.
  if (!l2.empty() && l2 != Window.Label2) {
    Window.Label2 = l2;
    window_dirty_ = true;
  }
  if (StatusText != Window.Status || ModemResult != Window.ModemResult) {
    Window.Status = StatusText;
    Window.ModemResult = ModemResult;
    window_dirty_ = true;
  }
  // With the port closed or in local mode the lamps keep this initial value; they are not left as
  // they last were.
  std::array<TLamp, 7> lamps{};
  if (CmComPort.IsOpen() && !LocalMode) {
    const uint8_t ms = CmComPort.ModemStatus();
    // Carrier is shown for every kind of port, but DSR, CTS and RI are signals of a real serial
    // device, so elsewhere their lamps are marked absent.
    const bool serial = CmComPort.Backend() == plat::TPortBackend::SerialDevice;
    lamps[0] = (ms & plat::msDCD) ? TLamp::On : TLamp::Off;
    lamps[1] = !serial ? TLamp::Absent : (ms & plat::msDSR) ? TLamp::On : TLamp::Off;
    lamps[2] = !serial ? TLamp::Absent : (ms & plat::msCTS) ? TLamp::On : TLamp::Off;
    lamps[3] = !serial ? TLamp::Absent : (ms & plat::msRI) ? TLamp::On : TLamp::Off;
    // RX and TX stay lit a moment after bytes moved that way, so that the
    // eye sees them; the line's errors are not counted (ERR stays dark).
    constexpr int64_t kLampHoldMs = 300;
    // The monotonic clock keeps a change of the system time from holding a lamp on or off.
    const int64_t now = plat::Clock().MonotonicMs();
    const uint64_t in = CmComPort.BytesIn(), out = CmComPort.BytesOut();
    // Any difference counts, also a count that went back after the port was reopened. Bytes
    // noticed at 1000 ms keep the lamp lit up to 1299 ms. The times start far in the past, at half
    // the lowest value, so the lamps begin dark and the subtraction cannot overflow.
    if (in != lamp_bytes_in_)
      lamp_rx_at_ = now;
    if (out != lamp_bytes_out_)
      lamp_tx_at_ = now;
    lamp_bytes_in_ = in;
    lamp_bytes_out_ = out;
    lamps[4] = now - lamp_rx_at_ < kLampHoldMs ? TLamp::On : TLamp::Off;
    lamps[5] = now - lamp_tx_at_ < kLampHoldMs ? TLamp::On : TLamp::Off;
    lamps[6] = TLamp::Off;
  }
  // The lamps are compared as a whole, so a steady line causes no redraw.
  if (lamps != Window.Lamps) {
    Window.Lamps = lamps;
    window_dirty_ = true;
  }
  if (!window_dirty_ && !resized)
    return;
  // Cleared before the drawing, so that a change signalled while drawing is not lost but drawn at
  // the next update.
  window_dirty_ = false;
  const int cols = view_->ScreenCols(), rows = view_->ScreenRows();
  plat::TCellCanvas c;
  if (Window.TopRows() > 0) {
    Window.DrawTop(c, cols);
    view_->SetPane(kTopPane, 0, 0, c);
  } else {
    // A bar that has been switched off must be removed explicitly, or its old pane would stay over
    // the console.
    view_->RemovePane(kTopPane);
  }
  if (Window.BottomRows() > 0) {
    Window.DrawBottom(c, cols);
    view_->SetPane(kBottomPane, rows - Window.BottomRows(), 0, c);
  } else {
    view_->RemovePane(kBottomPane);
  }
  // The other pages are a pane laid over the console; on the main screen the pane is removed and
  // the console shows through.
  if (Window.ActivePage != pgMainScreen) {
    Window.DrawPage(c, cols, std::max(1, rows - Window.TopRows() - Window.BottomRows()));
    view_->SetPane(kPagePane, Window.TopRows(), 0, c);
  } else {
    view_->RemovePane(kPagePane);
  }
  // The open dialogs over the bars and pages, placed by the new size.
  if (resized && dialog_host_)
    dialog_host_->Relayout();
  view_->InvalidateAll();
  view_->Update();
}

bool TMainForm::HandleWindowKey(const plat::TKey& k) {
  // Returns true for a key the window has used up and false for one it leaves to the view. The
  // fixed keys are tried before the command table, so they win over a command with the same key.
  if (k.Alt && k.Ch >= '1' && k.Ch <= '4') {
    // Alt+1 selects page 0 and Alt+4 page 3, so the order of TMainPage decides which key opens
    // which page.
    Window.SelectPage(static_cast<TMainPage>(k.Ch - '1'));
    if (Window.ActivePage == pgMainScreen && console_)
      console_->ShowCursor();
    return true;
  }
  // Off the protocol page this falls through, and Alt+Z is looked up like any other key.
  if (k.Alt && (k.Ch == 'z' || k.Ch == 'Z') && Window.ActivePage == pgProtocol) {
    Button2Click();
    return true;
  }
  if (k.Vk == plat::kVkF1 + 8) { // F9: the menu
    RunCommand(cmNone);
    return true;
  }
  const TMainCommand c = Window.CommandForKey(k);
  if (c == cmNone)
    return false;
  // With no call in progress the exit also has to end the run, which FormCloseQuery sees to.
  // During a call it goes through RunCommand and its check that the command is enabled.
  if (c == cmExit && !Window.InCall) {
    FormCloseQuery();
    return true;
  }
  RunCommand(c);
  return true;
}

void TMainForm::RunCommand(TMainCommand c) {
  if (c == cmNone) {
    // The window's menu: every item of the page's menu, the disabled greyed.
    std::vector<TMenuItem>& menu = Window.Menu();
    plat::TDialog d("Menu", 40, static_cast<int>(menu.size()) + 4);
    // Keeps the menu at the right edge: 80 columns give 38. Below 42 columns it starts at the left
    // edge.
    d.Left = std::max(0, (view_ ? view_->ScreenCols() : 80) - 42);
    d.Top = 1;
    auto& list = d.Add<plat::TListBox>(2, 1, 36);
    list.H = static_cast<int>(menu.size());
    for (const TMenuItem& m : menu) {
      std::string t = m.Caption;
      if (m.Checkable) {
        // Any checkable item other than the two bars is taken for the alignment switch, so a new
        // one needs its own case here.
        const bool on = m.Command == cmShowToolbar     ? Window.ShowToolbar
                        : m.Command == cmShowStatusbar ? Window.ShowStatusBar
                                                       : Window.AutoAlign;
        t = (on ? "[x] " : "[ ] ") + t;
      } else {
        // Four blanks match the width of "[x] ", which keeps the captions in one column.
        t = "    " + t;
      }
      if (!Window.CommandEnabled(m.Command))
        t += " (off)";
      list.Items.push_back(t);
    }
    list.ItemIndex = 0;
    TMainCommand chosen = cmNone;
    d.OnKey = [&](const plat::TKey& k) {
      if (k.Vk == 0 && k.Ch == plat::kChEnter && list.ItemIndex >= 0) {
        // The list was filled from the menu in the same order, so the list's index is also the
        // menu's. Leaving an item out of the list would shift the commands.
        chosen = menu[static_cast<size_t>(list.ItemIndex)].Command;
        d.ModalResult = plat::mrOk;
        return true;
      }
      return false;
    };
    d.SetFocus(list);
    // The choice comes back in through the front door, so the enabled check below holds for it
    // too: picking an item marked "(off)" does nothing.
    if (plat::ShowModal(d) == plat::mrOk && chosen != cmNone)
      RunCommand(chosen);
    return;
  }
  // Not all handlers check their own control, so for commands from keys and the menu this test is
  // the one that covers them all.
  if (!Window.CommandEnabled(c))
    return;
  switch (c) {
  case cmHelp:
    HelpButtonClick();
    break;
  case cmUserInfo:
    UserInfoButtonClick();
    break;
  case cmEditUser:
    EditUserButtonClick();
    break;
  case cmSecurity:
    SecurityButtonClick();
    break;
  case cmTagList:
    TagListButtonClick();
    break;
  case cmSendFile:
    SendFileButtonClick();
    break;
  case cmShowFile:
    ShowFileButtonClick();
    break;
  case cmChat:
    ChatButtonClick();
    break;
  case cmBugEmu:
    BugEmuButtonClick();
    break;
  case cmLockout:
    LockoutButtonClick();
    break;
  case cmFont:
    FontButtonClick();
    break;
  case cmExit:
    ExitButtonClick();
    break;
  case cmInit:
    InitButtonClick();
    break;
  case cmAnswer:
    AnswerButtonClick();
    break;
  case cmBreak:
    BreakButtonClick();
    break;
  case cmLocal:
    LocalButtonClick();
    break;
  case cmIncTime:
    SysopServices.IncreaseTime();
    break;
  case cmDecTime:
    SysopServices.DecreaseTime();
    break;
  case cmIncFiles:
    SysopServices.IncreaseLimit();
    break;
  case cmDecFiles:
    SysopServices.DecreaseLimit();
    break;
  case cmShowToolbar:
    Showtoolbar1Click();
    break;
  case cmShowStatusbar:
    Showstatusbar1Click();
    break;
  case cmAutoAlign:
    Autoalignwindow1Click();
    break;
  case cmAlign:
    Alignwindow1Click();
    break;
  case cmCommandLine:
    Commandline1Click();
    break;
  case cmAbout:
    About1Click();
    break;
  case cmCancelTransfer:
    Button2Click();
    break;
  case cmNone:
    break;
  }
  // A handler may have changed something shown without saying so; one redraw too many does no
  // harm.
  window_dirty_ = true;
}

void TMainForm::ShowWaitPage(bool on) {

  Window.InCall = !on;
  // Visibility is settled before a page is selected, so that the page selected below is already a
  // visible one.
  Window.PageVisible[pgAutonomous] = on;
  Window.PageVisible[pgMainScreen] = !on;
  if (on) {
    // A sysop reading the log is not pulled away from it when a call comes or ends.
    if (Window.ActivePage != pgLog)
      Window.SelectPage(pgAutonomous);
  } else if (Window.ActivePage != pgLog) {
    Window.SelectPage(pgMainScreen);
  }
  Window.Changed();
}

void TMainForm::EnableWorkControls(bool on) {
  misSendFile(on);
  misBugEmu(on);
  misChat(on);
  misFont(on);
  misLockout(on);
  misShowFile(on);
}

// ---- handlers

void TMainForm::ExitButtonClick() {
  // Switched off first, so that a second key press does not start the exit again.
  misExit(false);
  HookTable.HookNormExit();
}

bool TMainForm::FormCloseQuery() {
  ExitButtonClick();
  // The exit hook may have ended the run already, hence the second test. During a call the ending
  // is left to the hook.
  if (!Window.InCall && !App().Terminated())
    App().Terminate(); // waiting for a call: the exit ends the run
  return true;
}

void TMainForm::BugEmuButtonClick() {
  if (!Window.Enabled(cgBugEmu))
    return;
  // The control stays off while the hook runs, so a key handled meanwhile cannot start it a second
  // time. The handlers below do the same around their dialogs.
  misBugEmu(false);
  HookTable.HookLineNoise();
  misBugEmu(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::LockoutButtonClick() {
  if (plat::MessageDlg("Lockout user?", plat::mbYesNo) == plat::mrYes)
    SysopServices.Lockout();
}

void TMainForm::ChatButtonClick() {
  if (!Window.Enabled(cgChat))
    return;
  misChat(false);
  // Set before the chat starts and cleared when it returns, so that a later chat is not taken for
  // one the sysop began.
  SysopStartedChat = true;
  ChatWithSysop();
  SysopStartedChat = false;
  misChat(true);
  // After the chat the caller gets half the usual idle time, rounded up: 300 seconds give 150 and
  // 301 give 151.
  InactivityTimer.StartSecs((MainConfig.INACTIVE_TIME + 1) / 2);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::HelpButtonClick() {
  if (!Window.Enabled(cgHelp))
    return;
  misHelp(false);
  ShowHelpForm();
  misHelp(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::UserInfoButtonClick() {
  if (!Window.Enabled(cgUserInfo))
    return;
  misUserInfo(false);
  TInfoForm f;
  f.Fill(CurrentUser, HookTable.HookGetConnectSpeed(), TodayDays());
  plat::ShowModal(f.Dialog);
  misUserInfo(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::EditUserButtonClick() {
  if (!Window.Enabled(cgEditUser))
    return;
  misEditUser(false);
  TUserEdForm f;
  f.Fill(CurrentUser);
  // The form lives outside the loop, so after a refused value the sysop finds the typed text
  // again. Cancel leaves the loop without saving.
  while (plat::ShowModal(f.Dialog) == plat::mrOk) {
    std::string error;
    if (!f.Store(CurrentUser, error)) {
      // A value that does not fit its field is refused, never wrapped.
      plat::MessageDlg(error, plat::mbOK);
      continue;
    }
    // A failed save is only logged; the call goes on with the changed record in memory.
    if (!SaveUser(CurrentUser))
      LogWrite(lvError, "The user record of " + CurrentUser.Name.str() + " could not be saved");
    SysopServices.RefreshCallerStatus();
    break;
  }
  misEditUser(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::SecurityButtonClick() {
  if (!Window.Enabled(cgSecurity))
    return;
  misSecurity(false);
  TSecurityForm f;
  f.Level->SetText(std::to_string(CurrentUser.Security));
  while (plat::ShowModal(f.Dialog) == plat::mrOk) {
    uint16_t level = 0;
    std::string error;
    if (!f.Value(level, error)) {
      plat::MessageDlg(error, plat::mbOK);
      continue;
    }
    // The level is set first so that the recalculation works from the new one, and the record is
    // saved after both.
    CurrentUser.Security = level;
    HookTable.HookRecalcLimits();
    if (!SaveUser(CurrentUser))
      LogWrite(lvError, "The user record of " + CurrentUser.Name.str() + " could not be saved");
    break;
  }
  misSecurity(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::TagListButtonClick() {
  if (!Window.Enabled(cgTagList))
    return;
  misTagList(false);
  TTagListForm f;
  const int32_t speed = HookTable.HookGetConnectSpeed();
  // Rounded to the nearest whole minute: 89 seconds show as 1, 90 as 2, and anything under 30 as
  // 0.
  f.Fill(speed, std::to_string(
                    std::lround(TransferSeconds(TaggedBytes, CurrentUser.LastCPS, speed) / 60.0)) +
                    " min.");
  plat::ShowModal(f.Dialog);
  misTagList(true);
  if (console_)
    console_->ShowCursor();
}

void TMainForm::ManualSend(const std::vector<std::string>& files) {
  // The caller's own tags wait aside; every way out (error, cancel, a
  // hang-up that ends the call inside the transfer) gives them back before
  // anything else sees the list.
  std::vector<void*> saved;
  // These are the entries' addresses, not copies, so the entries must stay allocated while they
  // are set aside.
  for (int32_t i = 0; i < TagList.Count; ++i)
    saved.push_back(TagList.At(i));
  TagList.Clear();
  // The byte count belongs to the list and has to be put aside and given back together with it.
  const int32_t saved_bytes = TaggedBytes;
  TaggedBytes = 0;
  // Both the exit hook and the guard call the restore step. A second run would empty the list that
  // had just been given back.
  bool restored = false;
  auto restore = [&] {
    if (restored)
      return;
    restored = true;
    // The sysop's files leave the list before the caller's entries return in their old order.
    TagList.Done();
    for (void* item : saved)
      TagList.Insert(item);
    TaggedBytes = saved_bytes;
    ManualSendActive = false;
  };
  auto saved_exit = HookTable.HookNormExit.Get();
  // Get also yields a function when only the default is in place. Putting that back as an
  // installed one would change what Installed reports, so this case is reset instead.
  const bool exit_installed = HookTable.HookNormExit.Installed();
  // An exit raised inside the transfer restores the list first and then runs the usual exit, which
  // so sees the caller's own tags. The function refers to a local of this method and must not stay
  // installed after it returns.
  HookTable.HookNormExit = [&restore, saved_exit] {
    restore();
    saved_exit();
  };
  // Declared after everything it uses, so it is destroyed first, while those locals still exist.
  // Its destructor also runs when an exception leaves the method.
  struct TGuard {
    std::function<void()> fn;
    ~TGuard() { fn(); }
  } guard{[&] {
    restore();
    if (exit_installed)
      HookTable.HookNormExit = saved_exit;
    else
      HookTable.HookNormExit.Reset();
  }};
  for (const std::string& f : files) {
    TTagEntry e{};
    e.FileName = f;
    e.FreeDownload = 0;
    // The field has 32 bits, so a file of 3,000,000,000 bytes is entered as 2,147,483,647 instead
    // of turning negative.
    e.FileSize = static_cast<int32_t>(std::min<int64_t>(FileSizeOf(f), INT32_MAX));
    e.FileArea = 0;
    // The list needs a copy of its own, since e is gone after this pass of the loop.
    TagList.Insert(CopyTagRecord(e));
    TaggedBytes += e.FileSize;
  }
  ManualSendActive = true;
  ManualSendTransfer();
}

void TMainForm::SendFileButtonClick() {
  if (!Window.Enabled(cgSendFile))
    return;
  misSendFile(false);
  TFileDialog fd;
  fd.Title = "Manual send file(s)";
  fd.MultiSelect = true;
  {
    // The block ends right after the picker, so the node is back in its own directory before a
    // file is sent.
    TDirKeeper keep;
    fd.Execute();
  }
  // Switched on again before the sending: the transfer's own start and end events turn this
  // control off and on.
  misSendFile(true);
  if (!fd.Files.empty())
    ManualSend(fd.Files);
}

void TMainForm::ShowFileButtonClick() {
  // Saved before the picker covers the screen and matched by the restore at the end, which also
  // runs when no file was chosen.
  HookTable.HookSaveScreen();
  misShowFile(false);
  TFileDialog fd;
  fd.Title = "Show file(s)";
  fd.MultiSelect = true;
  // The first pattern takes in every three-letter extension that begins with a, so .ans, .avt and
  // .asc files appear together.
  fd.Filters = {"*.a??", "*.ans", "*.avt", "*.asc", "*.txt", "*"};
  {
    TDirKeeper keep;
    fd.Execute();
  }
  misShowFile(true);
  for (const std::string& f : fd.Files)
    SysopServices.ShowFile(f);
  // Over a lightbar menu the caller reads the file first: the menu comes
  // back with the caller's next key.
  HookTable.HookRestoreScreen(LightbarShown);
}

void TMainForm::FontButtonClick() {
  // The terminal draws with its own font; the settings keep the console's
  // font for the settings file all the same.
  TWindowSettings& s = WindowSettings;
  plat::TDialog d("Font", 50, 10);
  d.Add<plat::TLabel>(2, 1, 0, "&Name");
  auto& name = d.Add<plat::TMaskEdit>(10, 1, 36);
  name.MaxLength = 64;
  name.SetText(s.ConsoleFontName);
  d.Add<plat::TLabel>(2, 2, 0, "Si&ze");
  auto& size = d.Add<plat::TMaskEdit>(10, 2, 3);
  size.EditMask = "999";
  size.SetText(std::to_string(s.ConsoleFontSize));
  auto& bold = d.Add<plat::TCheckBox>(2, 4, 10, "&Bold");
  auto& italic = d.Add<plat::TCheckBox>(14, 4, 10, "&Italic");
  auto& under = d.Add<plat::TCheckBox>(26, 4, 12, "&Underline");
  auto& strike = d.Add<plat::TCheckBox>(38, 4, 10, "&Strike");
  bold.Checked = s.ConsoleFontStyle.find('B') != std::string::npos;
  italic.Checked = s.ConsoleFontStyle.find('I') != std::string::npos;
  under.Checked = s.ConsoleFontStyle.find('U') != std::string::npos;
  strike.Checked = s.ConsoleFontStyle.find('S') != std::string::npos;
  auto& ok = d.Add<plat::TButton>(10, 7, 10, "&OK");
  ok.ModalResult = plat::mrOk;
  ok.Default = true;
  auto& cancel = d.Add<plat::TButton>(28, 7, 10, "Cancel");
  cancel.ModalResult = plat::mrCancel;
  cancel.Cancel = true;
  if (plat::ShowModal(d) == plat::mrOk) {
    // Text that is no number gives 0, and a size of 0 leaves the old size and height alone.
    const int pt = StrToIntDef0(TrimSpaces(size.Text()));
    if (!TrimSpaces(name.Text()).empty())
      s.ConsoleFontName = TrimSpaces(name.Text());
    if (pt > 0) {
      s.ConsoleFontSize = pt;
      // Points become pixels at 96 to the inch, negative as Windows expresses a character height:
      // 12 points give -16. Eight points would round to -11, so they are set apart to keep the
      // default height of -10.
      s.ConsoleFontHeight = pt == 8 ? -10 : -static_cast<int>(std::lround(pt * 96.0 / 72.0));
    }
    // The letters are written in the order B, I, U, S, the same order in which LoadSettings
    // rebuilds them.
    s.ConsoleFontStyle = std::string(bold.Checked ? "B" : "") + (italic.Checked ? "I" : "") +
                         (under.Checked ? "U" : "") + (strike.Checked ? "S" : "");
    s.ConsoleCharset = 255; // OEM
    if (console_) {
      console_->Font.Name = s.ConsoleFontName;
      console_->Font.Height = s.ConsoleFontHeight;
      console_->Font.Charset = 255;
    }
  }
  if (console_)
    console_->ShowCursor();
  if (Window.AutoAlign)
    Alignwindow1Click();
}

void TMainForm::Button2Click() {
  // The pointer comes from the last status event and is null before the first transfer. A protocol
  // that has finished is left alone.
  if (panel_protocol_ != nullptr && panel_protocol_->GetInProgress())
    panel_protocol_->CancelProtocol();
}

void TMainForm::Showtoolbar1Click() {
  // The choice goes to the settings as well, so that SaveSettings keeps it for the next run. The
  // layout follows because the console's place depends on the bars.
  Window.ShowToolbar = !Window.ShowToolbar;
  WindowSettings.ShowToolbar = Window.ShowToolbar;
  LayoutWindow();
}

void TMainForm::Showstatusbar1Click() {
  Window.ShowStatusBar = !Window.ShowStatusBar;
  WindowSettings.ShowStatusBar = Window.ShowStatusBar;
  LayoutWindow();
}

void TMainForm::Autoalignwindow1Click() {
  Window.AutoAlign = !Window.AutoAlign;
  WindowSettings.AutoAlign = Window.AutoAlign;
  if (Window.AutoAlign)
    Alignwindow1Click();
  else
    LayoutWindow();
}

void TMainForm::Alignwindow1Click() { LayoutWindow(); }
void TMainForm::FormResize() { LayoutWindow(); }

void TMainForm::Commandline1Click() { ShowCommandLineForm(kCommandLineHelp); }

void TMainForm::About1Click() { ShowAboutForm(); }

void TMainForm::LogException(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg.back() > '.')
    msg += '.';
  // Written before the log is disabled below, so that the reason for the ending is still recorded.
  LogWrite(lvError, "Exception: " + msg);
  DeleteNodeFlag("vel_run");
  LogDisable();
  AddLastCallerFromSession();
  HookTable.HookLeaveLineList();
  if (CmComPort.IsOpen())
    CmComPort.Close();
  if (!AfterExitCommand.empty()) {
    // The command is split at blanks and started without a shell, so quotes, wildcards and
    // redirections reach the program as plain words. ExtractWord counts from 1.
    std::vector<std::string> words;
    const int n = WordCount(AfterExitCommand, csBlank);
    for (int i = 1; i <= n; ++i)
      words.push_back(ExtractWord(i, AfterExitCommand, csBlank));
    if (!words.empty()) {
      // The pointers lead into the strings of words, which must not change or go away before the
      // program is started.
      std::vector<char*> argv;
      for (auto& w : words)
        argv.push_back(w.data());
      // posix_spawnp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      pid_t pid = 0;
      posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); // errors ignored
    }
  }
  App().Terminate();
  App().ProcessMessages();
}

void TMainForm::CmProtocolProtocolStatus(TCmCustomProtocol& CP, uint16_t Options) {
  // Called with 1 when a transfer starts, 2 when it ends and other values while it runs. The
  // protocol is remembered for the cancel button.
  panel_protocol_ = &CP;
  TTransferSnapshot s;
  s.StatusCode = CP.GetProtocolStatus();
  // Negative codes are logged for every kind of event, the start and the end included.
  if (s.StatusCode < 0)
    LogWrite(lvDebug, "ProtocolStatus: " + CP.GetStatusText(s.StatusCode));
  if (Options == 1) {
    s.ProtocolName = ProtocolNameProc(static_cast<int>(CP.GetProtocolType()));
    // These would write to the line or touch the tag list in the middle of the transfer.
    misTagList(false);
    misSendFile(false);
    misBugEmu(false);
    misChat(false);
    misShowFile(false);
    Panel.Status(s, 1, TaggedBytes, Window);
    return;
  }
  if (Options == 2) {
    // Must name the same controls as the start above, or one of them would stay off after the
    // transfer.
    misTagList(true);
    misSendFile(true);
    misBugEmu(true);
    misChat(true);
    misShowFile(true);
    Panel.Status(s, 2, 0, Window);
    return;
  }
  // While a transfer runs, its status events are where carrier and session limits get checked.
  if (!PortCarrier())
    CarrierLost();
  SessionTick();
  // Either check may have ended the run; the panel is then not updated any more.
  if (App().Terminated())
    return;
  s.FileName = CP.GetFileName();
  s.FileLength = CP.GetFileLength();
  s.FileDate = CP.GetFileDate();
  s.InitialPosition = CP.GetInitialPosition();
  s.BytesTransferred = CP.GetBytesTransferred();
  s.ElapsedTicks = CP.GetElapsedTicks();
  s.BlockLength = CP.GetBlockLength();
  s.TotalErrors = CP.GetTotalErrors();
  s.Receiving = TransferReceiving();
  Panel.Status(s, Options, BatchDoneBytes(), Window);
}

void TMainForm::BindPanelFiles() {
  Panel.Text = [](int n) { return GetMessageText(n); };
  Panel.SizeOnDisk = [](const std::string& f) { return FileSizeOf(f); };
  Panel.DateOnDisk = [](const std::string& f) -> uint32_t {
    struct stat st {};
    // A file that cannot be examined gets the date 0.
    return ::stat(f.c_str(), &st) == 0 ? PackedFileTime(st.st_mtime) : 0;
  };
}

void TMainForm::CmProtocolFileEnded(TCmCustomProtocol& CP, uint16_t LogCode) {
  TTransferSnapshot s;
  s.FileName = CP.GetFileName();
  s.FileLength = CP.GetFileLength();
  // Codes 1 and 5 are passed on as true and all others as false; the snapshot carries only the
  // name and the length.
  Panel.FileEnded(s, LogCode == 1 || LogCode == 5, BatchDoneBytes(), Window);
}

} // namespace vel
