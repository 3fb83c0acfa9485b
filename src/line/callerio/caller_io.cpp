// Unit MainComm.
#include "line/callerio/caller_io.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/terminal/avatar.h"
#include "line/terminal/console.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace vel {

bool LocalInputOn = false;
bool RemoteInputOn = false;
namespace {
TCharSet DefaultInputCharSet() {
  TCharSet s;
  for (int c = 32; c <= 255; ++c)
    s.add(static_cast<char>(c));
  return s;
}
} // namespace
TCharSet InputCharSet = DefaultInputCharSet();
uint8_t InputCaseMode = 0;
bool LastKeyLocal = false;
bool ReturnOnSysopKey = false;
bool (*KeyWaitCheck)() = nullptr;
bool SysopKeyHit = false;
bool EditLineLeftRow = false;
TTickTimer InactivityTimer;
int32_t CallDownloadKB = 0;
int32_t CallUploadKB = 0;
TMacroOutput* MacroOut = nullptr;

namespace {

// Logs once that a service of a part not built yet was asked for.
void NotPresentYet(const char* what) {
  static std::set<std::string> told;
  if (told.insert(what).second)
    LogWrite(lvError, std::string("Service not present yet: ") + what);
}

std::unique_ptr<TMacroOutput> owned_output;
std::unique_ptr<TMacroDict> owned_dict;

bool Terminating() { return plat::Application().Terminated(); }

std::string Prompt(const char* key) { return GetPrompt(LangPromptSlot(key)); }

constexpr char kEsc = 27, kBel = 7, kFormFeed = 12;

// The key code of a local extended key's scan code, 0 for none.
char ScanKey(uint8_t scan) {
  switch (scan) {
  case 71:
    return kKeyHome;
  case 72:
    return kKeyUp;
  case 75:
    return kKeyLeft;
  case 77:
    return kKeyRight;
  case 79:
    return kKeyEnd;
  case 80:
    return kKeyDown;
  case 83:
    return kKeyDel;
  default:
    return 0;
  }
}

// The next port byte within the escape wait, -1 when none came.
int NextSequenceByte() {
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.Ticks() + 22;
  while (clock.Ticks() < end) {
    if (PortCharReady())
      return PortGetChar();
    GiveTimeSlice();
    clock.SleepMs(5);
  }
  return -1;
}

// One key from the caller's port bytes.  A terminal's key sequence gives its
// key code, one the system has no key for gives nothing; false also when
// the byte was a BEL or form feed, which is echoed to the caller and is no
// key.
bool ReadRemoteKey(char& key) {
  const char c = static_cast<char>(PortGetChar());
  LastKeyLocal = false;
  if (c == kEsc) {
    const int first = NextSequenceByte();
    if (first < 0) { // a lone ESC is the Escape key
      key = kEsc;
      return true;
    }
    std::string seq(1, static_cast<char>(first));
    if (first == '[') {
      // Parameters and intermediates up to the final byte; a sequence cut
      // short by silence or by a byte that cannot be in it is no key.
      for (;;) {
        const int b = NextSequenceByte();
        if (b < 0)
          return false;
        if (b < 0x20 || b > 0x7E) {
          StuffKeys(std::string(1, static_cast<char>(b)));
          return false;
        }
        if (seq.size() >= 16)
          return false;
        seq += static_cast<char>(b);
        if (b >= 0x40)
          break;
      }
    } else if (first == 'O') {
      const int b = NextSequenceByte();
      if (b < 0)
        return false;
      seq += static_cast<char>(b);
    } else {
      // Escape, then another key typed quickly.
      StuffKeys(seq);
      key = kEsc;
      return true;
    }
    key = EscapeSequenceKey(seq);
    return key != 0;
  }
  if (c == kBel || c == kFormFeed) {
    HookTable.HookWriteStr(std::string(1, c), 0);
    return false;
  }
  // The Backspace key of today's terminals sends DEL; Delete comes as a
  // sequence.
  key = c == kKeyDel ? '\b' : c;
  return true;
}

} // namespace

char EscapeSequenceKey(std::string_view seq) {
  if (seq.size() < 2)
    return 0;
  const char final = seq.back();
  if (seq[0] == 'O' && seq.size() == 2) {
    switch (final) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'H':
      return kKeyHome;
    case 'F':
      return kKeyEnd;
    default:
      return 0;
    }
  }
  if (seq[0] != '[')
    return 0;
  const std::string_view params = seq.substr(1, seq.size() - 2);
  switch (final) {
  // With a modifier (ESC [ 1 ; 5 C) a cursor key is still that key.
  case 'A':
    return kKeyUp;
  case 'B':
    return kKeyDown;
  case 'C':
    return kKeyRight;
  case 'D':
    return kKeyLeft;
  case 'H':
    return kKeyHome;
  case 'F':
  case 'Y':
    return kKeyEnd;
  case '~': {
    const std::string_view first = params.substr(0, params.find(';'));
    if (first == "1" || first == "7")
      return kKeyHome;
    if (first == "4" || first == "8")
      return kKeyEnd;
    if (first == "3")
      return kKeyDel;
    return 0; // Insert, PgUp, PgDn, function keys: no key here
  }
  default:
    return 0;
  }
}

void TTickTimer::StartSecs(int32_t seconds) {
  Start = plat::Clock().Ticks();
  End = Start + (static_cast<int64_t>(seconds) * 1000 + plat::kTickMs / 2) / plat::kTickMs;
}

bool TTickTimer::Expired() const { return plat::Clock().Ticks() >= End; }

TProcVar<void()> SessionTickProc([] { NotPresentYet("SessionTick"); });
TProcVar<void()> InactivityWarningProc([] { NotPresentYet("InactivityWarning"); });
TProcVar<bool()> ChatActiveProc([] { return ChatActive; });
TProcVar<void()> RefreshUserMacrosProc([] { NotPresentYet("RefreshUserMacros"); });

void SessionTick() { SessionTickProc(); }

// ------------------------------------------------------------------ output

void NewCallerOutput(TMacroNode* chain) {
  owned_dict = std::make_unique<TMacroDict>(chain);
  auto out = std::make_unique<TMacroOutput>();
  out->Init(
      RemotePutChar, LocalPutChar, RemotePutString, LocalPutString,
      [](uint8_t attr) { return HookTable.HookColorCode(attr); }, MacroFileHandler,
      MacroExecHandler, 4096, nullptr, false, owned_dict.get());
  out->FgCodesOn = false;
  out->FlushUnbuffered();
  owned_output = std::move(out);
  MacroOut = owned_output.get();
}

TMacroOutput& CallerOutput() {
  if (MacroOut == nullptr)
    NewCallerOutput(nullptr);
  return *MacroOut;
}

// Once the call has ended (its last step is the application's end) nothing
// more goes to the line: after a lost carrier a modem would take what
// follows as its commands.
bool CallOver() { return Terminating(); }

namespace {
void AfterWrite() {
  // Once the call is ending, what is still written does not end it again.
  if (LocalMode || CallEnding || PortCarrier())
    return;
  // A caller who hung up while the board wrote to the line: the log says so
  // before the call is settled, in words of its own, so that the sysop (and
  // whoever reads the log) can tell it from the watchdog's carrier wait.
  if (!plat::Application().Terminated())
    LogWrite(lvExit, "Carrier lost while writing to the caller");
  HookTable.HookNormExit();
}
} // namespace

namespace {
void WriteThrough(const std::string& text, uint8_t flags, bool end_macro) {
  if (CallOver())
    return;
  if (flags & ofRaw) {
    WriteRawToCaller(text);
    return;
  }
  TMacroOutput& out = CallerOutput();
  out.MacrosOn = (flags & ofMacros) != 0;
  out.FgCodesOn = out.BgCodesOn = (flags & ofColors) != 0;
  PauseCodesOn = (flags & ofNoPause) == 0;
  std::string s;
  if ((flags & (ofBars | ofColors)) == (ofBars | ofColors)) {
    s.reserve(text.size() + 16);
    for (char c : text) {
      if (c == '|')
        s += "\r\n";
      else
        s += c;
    }
  } else {
    s = text;
  }
  out.Attr = CurrentColorAttr;
  out.BufferOn();
  out.PutText(s);
  if (end_macro)
    out.EndPendingMacro();
  out.FlushUnbuffered();
  out.MacrosOn = out.FgCodesOn = out.BgCodesOn = false;
  AfterWrite();
}
} // namespace

void WriteToCaller(const std::string& text, uint8_t flags) { WriteThrough(text, flags, true); }

void WriteLineToCaller(const std::string& text, uint8_t flags) {
  HookTable.HookWriteStr(text + "\r\n", flags);
}

void WriteRawToCaller(std::string_view text) {
  if (CallOver())
    return;
  TMacroOutput& out = CallerOutput();
  out.WriteRaw(text);
  out.Buffered = false;
  AfterWrite();
}

void WriteRawLineToCaller(std::string_view text) { WriteRawToCaller(std::string(text) + "\r\n"); }

int WriteField(const std::string& text, int width, int mode) {
  const int start = ConsoleWhereX();
  const int end = start + width;
  if (mode == 0) {
    const int visible = static_cast<int>(StripColorCodes(text, true).size());
    if (width > visible)
      HookTable.HookWriteStr(std::string(static_cast<std::size_t>(width - visible), ' '), 0);
  }
  // One character at a time, so that the field's end is seen; a macro's
  // padding letters may follow its key in the next write.
  std::size_t i = 0;
  for (; i < text.size() && ConsoleWhereX() < end; ++i)
    WriteThrough(std::string(1, text[i]), ofMacros | ofBars | ofColors, false);
  if (CallerOutput().MacroPending) {
    CallerOutput().BufferOn();
    CallerOutput().EndPendingMacro();
    CallerOutput().FlushUnbuffered();
  }
  if (mode == 1) {
    const int left = end - ConsoleWhereX();
    if (left > 0)
      HookTable.HookWriteStr(std::string(static_cast<std::size_t>(left), ' '), 0);
  }
  return ConsoleWhereX();
}

void Spinner() {
  static int64_t last_ms = 0;
  static int step = 0;
  const int64_t now = plat::Clock().MonotonicMs();
  if (now - last_ms <= 1000 && now >= last_ms)
    return;
  last_ms = now;
  static const char kSteps[4] = {'|', '/', '-', '\\'};
  HookTable.HookWriteStr(std::string(1, kSteps[step]) + "\b", 0);
  step = (step + 1) % 4;
}

void SetOutputTargets(bool local, bool remote) {
  TMacroOutput& out = CallerOutput();
  out.LocalOn = local;
  out.RemoteOn = remote;
}

// ------------------------------------------------------------------- input

namespace {
// How long a prompt may sleep with nothing to do: until the watchdog's next
// second (which also brings the status line's clock) or the inactivity
// warning, whichever comes first.  Keys from the caller or the sysop wake
// the node at once: the port and the local terminal wake the wait.
int IdleWaitMs(int32_t inactive_half) {
  const int64_t now = plat::Clock().MonotonicMs();
  int64_t wait = 1000 - now % 1000;
  if (MainConfig.INACTIVE_TIME != 0 && inactive_half > 0)
    wait = std::min<int64_t>(wait, InactivityTimer.End * plat::kTickMs - now);
  return static_cast<int>(std::clamp<int64_t>(wait, 1, 1000));
}
} // namespace

char GetKey() {
  // The caller sees all that was written before a key is awaited.
  PortSendGathered();
  SessionTick();
  // The sysop sees where the caller types; the caret goes when the key came.
  struct KeyWait {
    KeyWait() { ConsoleKeyWait(true); }
    ~KeyWait() { ConsoleKeyWait(false); }
  } key_wait;
  if (!LocalMode && !PortIsOpen())
    return 0;
  SysopKeyHit = false;
  const int32_t half = (MainConfig.INACTIVE_TIME + 1) / 2;
  InactivityTimer.StartSecs(half);
  int64_t checked_at = -1;
  while (!Terminating()) {
    SessionTick();
    if (!StuffedKeys.empty()) {
      const char c = StuffedKeys.front();
      StuffedKeys.erase(0, 1);
      return c;
    }
    if (LocalInputOn) {
      while (ConsoleKeyAvailable()) {
        LastKeyLocal = true;
        const char c = ConsoleReadKey();
        // The local console already holds code page 866 characters.
        if (c != 0)
          return c;
        const auto scan = static_cast<uint8_t>(ConsoleReadKey());
        if (const char k = ScanKey(scan))
          return k;
        if (HookSysopKey(scan)) {
          SysopKeyHit = true;
          InactivityTimer.StartSecs(half);
          if (ReturnOnSysopKey)
            return 0;
        }
      }
    }
    if (RemoteInputOn && PortCharReady()) {
      // What the line brings once the carrier is gone is the modem's ("NO
      // CARRIER"), never the caller's: it is dropped, and the carrier's
      // wait decides whether the call goes on.
      if (!LocalMode && !CarrierPresent()) {
        PortFlushInput();
        CarrierLost();
        continue;
      }
      char key = 0;
      if (ReadRemoteKey(key))
        return key;
    }
    if (KeyWaitCheck != nullptr) {
      if (const int64_t now = plat::Clock().MonotonicMs() / 1000; now != checked_at) {
        checked_at = now;
        bool (*const check)() = std::exchange(KeyWaitCheck, nullptr);
        const bool ends = check();
        KeyWaitCheck = check;
        if (ends)
          return 0;
      }
    }
    if (MainConfig.INACTIVE_TIME != 0 && !LocalMode && !ChatActiveProc() &&
        InactivityTimer.Expired()) {
      InactivityWarningProc();
      InactivityTimer.StartSecs(half);
    }
    GiveTimeSlice();
    if (KeyAvailable())
      continue;
    plat::Application().HandleMessage(IdleWaitMs(half));
  }
  return 0;
}

bool KeyAvailable() {
  return (LocalInputOn && ConsoleKeyAvailable()) || (RemoteInputOn && PortCharReady()) ||
         !StuffedKeys.empty();
}

void StuffKeys(std::string_view text) {
  StuffedKeys += text;
  if (StuffedKeys.size() > 80)
    StuffedKeys.resize(80);
}

void FlushInput() {
  if (LocalInputOn)
    while (ConsoleKeyAvailable())
      ConsoleReadKey();
  if (RemoteInputOn)
    PortFlushInput();
}

void SetInputSources(bool local, bool remote) {
  LocalInputOn = local;
  RemoteInputOn = remote;
}

void SetInputCharSet(uint8_t mode, const TCharSet& set) {
  InputCaseMode = mode;
  InputCharSet = set;
}

void ReadStackedCommand() {
  if (CurrentUser.HotKeys)
    return;
  InputCharSet = DefaultInputCharSet();
  InputCaseMode = 0;
  if (StackedCommand.empty()) {
    std::string line;
    // The line is typed after the prompt: its field ends before the row's
    // last column however long the prompt is.
    const int width = std::clamp(80 - ConsoleWhereX(), 1, 27);
    EditLineLeftRow = false;
    HookTable.HookEditLine(line, 255, width, 2);
    if (Terminating())
      return;
    // The keys are echoed where the line began; after the notice of a cut
    // line that place is a row above, and backing over the line would run
    // over the notice and past the row's first column: they go on a row of
    // their own instead.
    if (EditLineLeftRow)
      HookTable.HookWriteLine("", 0);
    else
      HookTable.HookWriteStr(std::string(line.size(), '\b'), 0);
    if (line.empty()) {
      StuffKeys("\r");
      return;
    }
    StackedCommand = line.substr(0, 255);
  }
  StuffKeys(StackedCommand.substr(0, 1));
  StackedCommand.erase(0, 1);
}

void WaitForEnter() {
  // A remote caller whose port was closed has no Enter left to press.
  while (!Terminating() && (LocalMode || PortIsOpen()))
    if (GetKey() == '\r')
      return;
}

namespace {
// The sysop's keys during a listing: those already typed ahead at once; the
// terminal and the application's messages (which also draw the sysop's
// window) every few milliseconds, not on every kilobyte of a screen.
// The machine's own clock: a look is about real time whatever the session's
// clock says.
constexpr auto kLocalLookEvery = std::chrono::milliseconds(10);
std::chrono::steady_clock::time_point g_local_looked{};

bool LocalKeyWaiting() {
  const TColorConsole* con = LocalConsole();
  if (con == nullptr)
    return false;
  if (!con->TypeAhead().empty())
    return true;
  const auto now = std::chrono::steady_clock::now();
  if (now >= g_local_looked && now - g_local_looked < kLocalLookEvery)
    return false;
  g_local_looked = now;
  return ConsoleKeyAvailable();
}
} // namespace

bool CheckAbort() {
  SessionTick();
  if (Terminating())
    return true;
  const uint8_t mode = MainConfig.ABORT_KEY; // 0 ANY, 1 ESC, 2 NONE
  if (mode == 2)
    return false; // keys stay waiting for the next read
  bool abort = false;
  auto judge = [&](char k) {
    if (k == kEsc && mode == 1) {
      abort = true;
    } else if (k != 0) {
      StuffKeys(std::string(1, k));
      if (mode == 0)
        abort = true;
    }
  };
  if (LocalInputOn && LocalKeyWaiting()) {
    LastKeyLocal = true;
    const char c = ConsoleReadKey();
    if (c != 0) {
      judge(c);
    } else {
      const auto scan = static_cast<uint8_t>(ConsoleReadKey());
      if (const char k = ScanKey(scan))
        judge(k);
      else
        HookSysopKey(scan);
    }
  }
  // The caller's key is read as GetKey reads it, but without taking keys
  // already stuffed (their order is kept) and without waiting for another
  // key after an echoed BEL.
  if (!abort && RemoteInputOn && PortInputMayWait()) {
    char k = 0;
    if (ReadRemoteKey(k))
      judge(k);
  }
  if (abort)
    HookTable.HookWriteStr("\r" + PadRightCh(Prompt("ABORTED"), ' ', 79),
                           ofMacros | ofBars | ofColors);
  return abort;
}

std::string PortReadUntil(const TCharSet& stop, std::size_t max_length, int32_t timeout_ms) {
  std::string got;
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.MonotonicMs() + timeout_ms;
  for (;;) {
    const int32_t left =
        timeout_ms < 0 ? INT32_MAX
                       : static_cast<int32_t>(std::max<int64_t>(0, end - clock.MonotonicMs()));
    const int c = PortGetCharWait(left);
    if (c < 0)
      break;
    if (got.size() < max_length)
      got += static_cast<char>(c);
    if (stop.has(static_cast<char>(c)))
      break;
  }
  return got;
}

int PortGetCharWait(int32_t timeout_ms) {
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.MonotonicMs() + std::max<int32_t>(timeout_ms, 0);
  while (!Terminating()) {
    if (PortCharReady())
      return PortGetChar();
    if (!PortCarrier() || clock.MonotonicMs() >= end)
      break; // nothing more will come, or not in time
    SessionTick();
    GiveTimeSlice();
    if (!PortCharReady())
      plat::Application().HandleMessage();
  }
  return -1;
}

// ------------------------------------------------------------------ paging

void ResetLineCount(int n) { LinesShown = static_cast<uint8_t>(std::clamp(n, 1, 255)); }

namespace {
bool CountLine() {
  if (!CurrentUser.More)
    return true;
  ++LinesShown;
  return LinesShown < CurrentUser.ScreenLines;
}

void ClearPromptLine() { HookTable.HookWriteStr("\r" + HookTable.HookClearEolCode(), 0); }
} // namespace

bool MorePrompt() {
  if (CountLine())
    return true;
  LinesShown = 1;
  const uint8_t saved = CurrentColorAttr;
  CallerOutput().Flush();
  const std::string keys = Prompt("YESNO_KEYS");
  const int pos = HookTable.HookWaitForKeys(Prompt("MORE") + " " + Prompt("YES_NO"), keys + "\r");
  const bool go_on = pos != 2;
  if (!Terminating())
    HookTable.HookWriteStr(
        "\r" + HookTable.HookClearEolCode() + HookTable.HookColorCode(saved) + "\r", 0);
  return go_on;
}

bool MorePromptWithInput(std::string& answer, int max_length, const std::string& prompt) {
  if (CountLine())
    return true;
  LinesShown = 1;
  const uint8_t saved = CurrentColorAttr;
  CallerOutput().Flush();
  const std::string yes_no = Prompt("YESNO_KEYS");
  const std::string keys = "1234567890\r" + yes_no;
  bool result = true;
  for (;;) {
    const int pos = HookTable.HookWaitForKeys("\r" + Prompt("MORE_NUMS"), keys);
    if (pos <= 0 || pos > static_cast<int>(keys.size()))
      return true;
    const char k = keys[static_cast<std::size_t>(pos - 1)];
    if (pos <= 10) {
      ClearPromptLine();
      HookTable.HookWriteStr(prompt, ofMacros | ofBars | ofColors);
      if (CurrentUser.HotKeys)
        StuffKeys(std::string(1, k));
      else
        StackedCommand.insert(0, 1, k);
      std::string typed;
      HookTable.HookEditLine(typed, max_length, 45, 2);
      const std::string trimmed = TrimSpaces(typed);
      const bool ok =
          !trimmed.empty() && trimmed.find_first_not_of("0123456789 -") == std::string::npos;
      ClearPromptLine();
      if (ok) {
        answer = trimmed;
        break;
      }
      if (Terminating())
        return true;
      continue;
    }
    if (pos == 11 || (yes_no.size() >= 1 && pos == 12)) {
      result = true;
      break;
    }
    if (yes_no.size() >= 2 && pos == 13) {
      result = false;
      break;
    }
  }
  ClearPromptLine();
  HookTable.HookWriteStr(HookTable.HookColorCode(saved), 0);
  return result;
}

// ------------------------------------------------------------ installation

void InstallCallerIoHooks() {
  HookTable.HookWriteStr = WriteToCaller;
  HookTable.HookWriteLine = WriteLineToCaller;
  HookTable.HookColorCode = TermColorCode;
  HookTable.HookGotoXYCode = TermGotoXYCode;
  HookTable.HookCursorLeftCode = TermCursorLeftCode;
  HookTable.HookCursorRightCode = TermCursorRightCode;
  HookTable.HookCursorUpCode = TermCursorUpCode;
  HookTable.HookCursorDownCode = TermCursorDownCode;
  HookTable.HookClearScreenCode = TermClearScreenCode;
  HookTable.HookClearEolCode = TermClearEolCode;
  HookTable.HookShowFile = ShowScreenFile;
  HookTable.HookCheckAbort = CheckAbort;
  HookTable.HookWaitForEnter = WaitForEnter;
  // The AVATAR pause is made by the local interpreter when it meets a bare
  // ^A: the caller is sent the text before it first, and a write that asked
  // for no pauses makes none.
  LocalAvatar().WaitForEnter = [] {
    if (!PauseCodesOn)
      return;
    if (MacroOut != nullptr)
      MacroOut->CatchUpRemote();
    HookTable.HookWaitForEnter();
  };
}

} // namespace vel
