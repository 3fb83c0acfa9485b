// Paging the sysop for a chat.
#include "session/page_sysop.h"

#include <functional>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/multiline/chat.h"
#include "line/terminal/console.h"
#include "line/window/page_window.h"
#include "platform/application.h"
#include "session/prompts.h"
#include "session/session_main.h"

namespace vel {

// Pages counted against PAGE_TIMES_LIMIT; a chat that follows a page sets it back to 0.
uint8_t PageCount = 0;

namespace {

bool Terminated() { return plat::Application().Terminated(); }
std::string L(const char* key) { return LangText(key); }

// One wait of the page: the session goes on while the tune pauses.
void PageWait(int32_t ms) {
  // The end is fixed on the monotonic clock, so a change of the system time neither stretches nor
  // cuts the pause. Hiding the page window or ending the program ends it early.
  const int64_t until = plat::Clock().MonotonicMs() + ms;
  while (plat::Clock().MonotonicMs() < until && PageForm().Visible() && !Terminated()) {
    SessionTick();
    plat::Application().HandleMessage();
  }
}

// The page window's tune pauses in PageWait while it is up.
struct TTuneWaits {
  // Initialised before the constructor body runs, so it holds the earlier hook, which the
  // destructor puts back on every way out of PageWindow.
  std::function<void(int32_t)> saved = TuneSleep;
  TTuneWaits() { TuneSleep = PageWait; }
  ~TTuneWaits() { TuneSleep = saved; }
};

} // namespace

// Returns 0 when PAGE_DURATION ran out, 1 when the window closed with PageAnswered false, 2 when
// it closed with it true. Termination also gives 1 or 2, so the caller must test Terminated()
// before trusting the result.
int PageWindow(const std::string& topic) {
  TPlayerWave& wave = WavePlayer();
  wave.Stop();
  wave.WaveName = MainConfig.PATH.str() + "chat.wav";
  wave.WhereWave = TWhereWave::wwInFile;
  wave.Loop = true;
  wave.Async = true;
  TPageForm& form = PageForm();
  form.Topic->Caption = topic;
  form.Show();
  ConsoleShowCursor();
  TTickTimer timer;
  timer.StartSecs(MainConfig.PAGE_DURATION);
  OpenTuneFile(MainConfig.PATH.str() + "page.vel");
  TTuneWaits tune_waits;
  int result = -1;
  while (form.Visible() && !Terminated()) {
    if (MainConfig.SOUND != 0)
      TuneFileStep();
    Spinner();
    // Every wait of the call watches carrier, time left and the rest.
    SessionTick();
    if (timer.Expired()) {
      // Set here too, so result must become 0 at once: left at -1, it would turn into 2 below and
      // a timeout would pass for an answer.
      PageAnswered = true;
      result = 0;
      break;
    }
    plat::Application().HandleMessage();
  }
  if (result < 0)
    result = PageAnswered ? 2 : 1;
  form.Hide();
  return result;
}

void PageSysop(const std::string& given_topic) {
  // A page refused here is not counted, but PageRequested is still set.
  if (!InAnyTimeWindow(MainConfig.PAGE_TIME) || NodeFlagExists("vel_ncht")) {
    PageRequested = true;
    HookTable.HookShowFile("~notaval");
    HookTable.HookPressEnter("|" + L("OUT_PAGE_TIME"));
    return;
  }
  std::string topic = "* No Topic *";
  bool have_topic = false;
  if (!given_topic.empty()) {
    topic = given_topic.substr(0, 40);
    have_topic = true;
  } else if (MainConfig.ASKCHATTOPIC != 0) {
    if (CurrentUser.Frames != 0) {
      const std::string go = HookTable.HookGotoXYCode(1, 2);
      if (!go.empty())
        HookTable.HookWriteStr(go, 0);
    }
    const std::string answer = HookTable.HookPromptInput(L("TOPIC_FOR_CHAT") + " ", 40, 2, "");
    // An empty topic calls the page off before it is logged or counted.
    if (answer.empty() || Terminated())
      return;
    topic = answer;
    have_topic = true;
  }
  if (have_topic) {
    LogWrite(lvCall, GetMessageText(49) + topic);
    HookTable.HookWriteLine("", 0);
  } else {
    LogWrite(lvCall, GetMessageText(50));
  }
  ++PageCount;
  // The count already includes this page: with a limit of 3 the fourth is refused. A limit of 0
  // means none.
  if (MainConfig.PAGE_TIMES_LIMIT != 0 && PageCount > MainConfig.PAGE_TIMES_LIMIT) {
    HookTable.HookPressEnter(L("PAGE_LIMIT"));
    return;
  }
  SetAppTitle("paging sysop for a chat");
  HookTable.HookWriteStr(L("PAGING_FOR_CHAT"), 7);
  PageRequested = true;
  const int outcome = PageWindow(topic);
  // PageWindow leaves the tune file open, so it is closed here, ahead of the early return.
  CloseTuneFile();
  if (Terminated())
    return;
  switch (outcome) {
  case 0:
  case 1:
    LogWrite(lvCall, GetMessageText(outcome == 0 ? 54 : 55));
    if (HookTable.HookAskYesNo(L(outcome == 0 ? "SYSOP_ABSENT" : "SYSOP_BUSY"), true, 4))
      CommentToSysop(topic);
    break;
  default:
    LogWrite(lvCall, GetMessageText(56));
    SetAppTitle("chatting with sysop");
    PageCount = 0;
    ChatWithSysop();
    SetAppTitle("");
    break;
  }
  if (CurrentUser.Emulation == emTty)
    CurrentColorAttr = 3;
}

} // namespace vel
