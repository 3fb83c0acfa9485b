// Paging the sysop on the headless page window: the paging hours and the
// line's no-chat flag, the limit of pages, and the three ways a page ends,
// each with its log line and what the caller is asked.
#include "session/page_sysop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/messages_file.h"
#include "line/velinout_support.h"
#include "line/window/page_window.h"
#include "platform/application.h"
#include "support/tempdir.h"

namespace {

using namespace vel;

// What the simulated sysop does while a page waits: Away posts nothing, so the page runs out,
// Stops clicks BitBtn2 and Answers clicks BitBtn1.
enum class Sysop { Away, Stops, Answers };

// One call set up for paging. The settings, hooks and counters are globals, so the constructor
// gives them all known values and every case builds a new PageCall to start from PageCount 0 and
// PageRequested false.
struct PageCall {
  // FLAGSDIR and PATH are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  calltest::Call call{emAnsi};
  std::vector<std::string> told;  // what the caller was told or asked
  std::vector<std::string> shown; // screen files
  // Stays 0 until Press makes a window; the destructor destroys it only then.
  plat::HWnd sysop = 0;

  PageCall() {
    OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
    // Each prompt gets a text of its own, so an entry in told shows which one was used.
    calltest::SetPrompts({{"OUT_PAGE_TIME", "Not at this hour."},
                          {"TOPIC_FOR_CHAT", "Topic?"},
                          {"PAGE_LIMIT", "Paged enough."},
                          {"PAGING_FOR_CHAT", "Paging..."},
                          {"SYSOP_ABSENT", "Sysop absent. Comment?"},
                          {"SYSOP_BUSY", "Sysop busy. Comment?"}});
    MainConfig.FlagsDir = dir.path().string() + "/";
    MainConfig.PATH = dir.path().string() + "/";
    MainConfig.CHAT_LOG = "";
    MainConfig.CHAT_STYLE = 0;
    MainConfig.PAGE_DURATION = 30;
    MainConfig.PAGE_TIMES_LIMIT = 0;
    MainConfig.ASKCHATTOPIC = 1;
    // The pages must get through at whatever hour the tests run; the case without paging hours
    // clears these windows again.
    EXPECT_TRUE(ParseTimeWindows("CM", MainConfig.PAGE_TIME));
    NodeNumber = 1;
    PageCount = 0;
    PageRequested = false;
    // The three question hooks write to one list, with a prefix for the kind of question, so a
    // comparison with told checks kind, text and order together.
    HookTable.HookPressEnter = [this](const std::string& t) { told.push_back("enter:" + t); };
    HookTable.HookAskYesNo = [this](const std::string& q, bool, uint8_t) {
      told.push_back("ask:" + q);
      // The caller declines to leave a comment, so PageSysop has nothing more to do after asking.
      return false;
    };
    HookTable.HookPromptInput = [this](const std::string& p, int, uint8_t, const std::string&) {
      told.push_back("prompt:" + p);
      return std::string("my modem");
    };
    HookTable.HookShowFile = [this](const std::string& n) {
      shown.push_back(n);
      return true;
    };
    HookTable.HookLineBreak = [] {};
  }
  // The hooks hold a pointer to this object and must be reset before it is gone, or a later test
  // would call into a dead PageCall.
  ~PageCall() {
    if (sysop != 0)
      plat::Application().DestroyMessageWindow(sysop);
    HookTable.HookPressEnter.Reset();
    HookTable.HookAskYesNo.Reset();
    HookTable.HookPromptInput.Reset();
    HookTable.HookShowFile.Reset();
    HookTable.HookLineBreak.Reset();
    MainConfig.PAGE_TIME = {};
    MainConfig.FlagsDir = "";
    MainConfig.PATH = "";
    NodeNumber = 0;
    LangPrompts.Done();
    CloseMessagesFile();
  }
  // The sysop's button, pressed while the page window waits.
  void Press(Sysop what) {
    if (what == Sysop::Away)
      return;
    // The click is posted, not made here, because the form is not yet visible. Press therefore
    // comes before PageSysop, whose wait delivers the message; a message that arrives with the
    // form hidden clicks nothing.
    sysop = plat::Application().CreateMessageWindow([what](uint32_t, plat::WParam, plat::LParam) {
      if (PageForm().Visible())
        (what == Sysop::Stops ? PageForm().BitBtn2 : PageForm().BitBtn1)->Click();
      return plat::LResult{0};
    });
    plat::Application().PostMessage(sysop, 1, 0, 0);
    // The answered chat ends at the sysop's Esc.
    LastKeyLocal = true;
    StuffKeys("\x1b");
  }
  // Compares only the end of a log line, so whatever stands before the text does not matter, but
  // the line must begin with '+'. Logged(49, "my modem") looks for message 49 followed directly by
  // the topic.
  bool Logged(int number, const std::string& tail = "") const {
    const std::string want = GetMessageText(number) + tail;
    // The size is compared first: with a line shorter than the wanted text the unsigned
    // subtraction would wrap.
    for (const auto& l : call.log)
      if (l.size() >= want.size() && l.compare(l.size() - want.size(), want.size(), want) == 0 &&
          l[0] == '+')
        return true;
    return false;
  }
};

// Both refusals look the same to the caller: the screen file, then the notice. The request is
// remembered, yet the page is neither counted nor logged.
TEST(PageSysop, OutsideThePagingHoursOrOnALineWithoutChats) {
  struct Case {
    const char* what;
    const char* hours; // empty: no windows at all
    bool no_chat_flag;
  } cases[] = {
      {"no paging hours", "", false},
      {"the no-chat flag of the line", "CM", true},
  };
  for (const Case& c : cases) {
    PageCall page;
    if (*c.hours == 0)
      MainConfig.PAGE_TIME = {};
    if (c.no_chat_flag)
      CreateNodeFlag("vel_ncht");
    PageSysop("");
    EXPECT_EQ(page.shown, std::vector<std::string>{"~notaval"}) << c.what;
    EXPECT_EQ(page.told, std::vector<std::string>{"enter:|Not at this hour."}) << c.what;
    EXPECT_TRUE(PageRequested) << c.what;
    EXPECT_EQ(+PageCount, 0) << c.what;
    EXPECT_FALSE(page.Logged(49, "")) << c.what;
  }
}

TEST(PageSysop, TheOutcomesOfAPage) {
  struct Case {
    const char* what;
    Sysop sysop;
    int log_number;
    const char* asked; // the question after the page, empty for none
    int page_count_after;
    bool requested_after;
  } cases[] = {
      {"no answer in time", Sysop::Away, 54, "ask:Sysop absent. Comment?", 1, true},
      {"stopped", Sysop::Stops, 55, "ask:Sysop busy. Comment?", 1, true},
      {"answered: the chat runs", Sysop::Answers, 56, "", 0, false},
  };
  for (const Case& c : cases) {
    PageCall page;
    // Only the unanswered page has to run out, so it is kept short; the others get 60 so that the
    // click comes before the end of the wait.
    MainConfig.PAGE_DURATION = c.sysop == Sysop::Away ? 1 : 60;
    page.Press(c.sysop);
    // The watchdog (carrier, time left) keeps running while the page waits.
    int ticks = 0;
    // The lambda refers to the local counter, so it is reset right after the page, before ticks
    // goes out of scope.
    SessionTickProc = [&ticks] { ++ticks; };
    PageSysop("");
    SessionTickProc.Reset();
    if (c.sysop == Sysop::Away) {
      EXPECT_GT(ticks, 5) << "the watchdog ran while the page waited";
    }
    // PageSysop adds the space after the prompt's text. The topic question comes first, and the
    // answered page asks nothing else.
    std::vector<std::string> want = {"prompt:Topic? "};
    if (*c.asked)
      want.push_back(c.asked);
    EXPECT_EQ(page.told, want) << c.what;
    EXPECT_TRUE(page.Logged(49, "my modem")) << c.what;
    EXPECT_TRUE(page.Logged(c.log_number)) << c.what;
    EXPECT_EQ(+PageCount, c.page_count_after) << c.what;
    EXPECT_EQ(PageRequested, c.requested_after) << c.what;
    EXPECT_FALSE(PageForm().Visible()) << c.what;
    // The caption outlives the hidden form, so the topic can still be read here.
    EXPECT_EQ(PageForm().Topic->Caption, "my modem") << c.what;
    EXPECT_NE(page.call.remote.find("Paging..."), std::string::npos) << c.what;
  }
}

// The count is raised before it is compared: pages one and two give 1 and 2 and go out, the third
// gives 3, is over the limit of 2 and is refused, but stays counted.
TEST(PageSysop, TheLimitOfPagesInACall) {
  PageCall page;
  MainConfig.PAGE_TIMES_LIMIT = 2;
  MainConfig.PAGE_DURATION = 0; // each page runs out at once
  // A topic given by the caller of PageSysop is used as it is, which is why told holds no prompt.
  for (int i = 0; i < 3; ++i)
    PageSysop("a given topic");
  EXPECT_EQ(page.told,
            (std::vector<std::string>{"ask:Sysop absent. Comment?", "ask:Sysop absent. Comment?",
                                      "enter:Paged enough."}));
  EXPECT_TRUE(page.Logged(49, "a given topic"));
  EXPECT_EQ(+PageCount, 3);

  // An answered page starts the count again.
  page.told.clear();
  MainConfig.PAGE_DURATION = 60;
  // The count stood at 3, which would refuse this page too. From 1, an answer that did not clear
  // the count would leave 2, and page "y" would then be refused as the third.
  PageCount = 1;
  page.Press(Sysop::Answers);
  PageSysop("x");
  EXPECT_EQ(+PageCount, 0);
  page.told.clear();
  MainConfig.PAGE_DURATION = 0;
  PageSysop("y");
  PageSysop("z");
  EXPECT_EQ(page.told,
            (std::vector<std::string>{"ask:Sysop absent. Comment?", "ask:Sysop absent. Comment?"}))
      << "two more pages before the limit";
}

TEST(PageSysop, AnEmptyTopicEndsThePageAndNoQuestionLogsNoTopic) {
  PageCall page;
  // This replacement records nothing, so an empty told below means that no other question followed
  // the empty topic. The destructor resets it like the first hook.
  HookTable.HookPromptInput = [](const std::string&, int, uint8_t, const std::string&) {
    return std::string();
  };
  PageSysop("");
  EXPECT_TRUE(page.told.empty());
  EXPECT_EQ(+PageCount, 0);
  EXPECT_FALSE(PageRequested);

  // With the question switched off an empty topic no longer ends the page: it goes out, is logged
  // with message 50 in place of 49, and the form shows a fixed caption.
  MainConfig.ASKCHATTOPIC = 0;
  MainConfig.PAGE_DURATION = 0;
  PageSysop("");
  EXPECT_TRUE(page.Logged(50));
  EXPECT_EQ(PageForm().Topic->Caption, "* No Topic *");
}

} // namespace
