// A page and a split-screen chat between the sysop at a real veltrin's
// window and a stock telnet caller, both in tmux
// (tests/session/chat_window.py); then the chat log and the time the call
// booked, with the caller's clock frozen during the chat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "session/sample_support.h"

namespace {

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Takes the first "name=digits" in the driver's transcript, so "CALL_SECS=95" gives 95. A missing
// figure gives -1, which the lower bounds checked by the test reject.
int Reported(const std::string& transcript, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(transcript, m, std::regex(name + "=([0-9]+)")))
    return -1;
  return std::stoi(m[1]);
}

TEST(ChatWindow, ACallerPagesTheSysopAnswersAndTheyChat) {
  // FAIL and GTEST_SKIP return from the function they stand in, so this loop has to be in the test
  // body itself to end the test.
  for (const char* peer : {"tmux", "telnet"}) {
    if (!Have(peer)) {
      if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
        FAIL() << peer << " is needed";
      GTEST_SKIP() << "no " << peer;
    }
  }
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"},
                                            {"PAGE_TIME", "CM"},
                                            {"PAGE_DURATION", "120"},
                                            {"CHAT_STYLE", "FullScreen"},
                                            {"CHAT_TIME_SUSPEND", "Yes"},
                                            {"CHAT_SYSOP_WINDOW", "2 2 12 11"},
                                            {"CHAT_USER_WINDOW", "2 13 30 -2"}});
  // The user base is this one record, written as raw bytes before the driver starts; name and
  // password must match the ones passed to the driver. SecondsToday starts at zero, so what is
  // read back later was booked by this call.
  vel::TUserRec u{};
  u.Name = "Olga Sidorova";
  u.Location = "Springfield";
  u.UserNumber = 1;
  u.Security = 100;
  u.Calls = 3;
  u.HotKeys = 1;
  u.FirstCallDay = u.LastCallDay = vel::TodayDays() - 10;
  u.ScreenLines = 25;
  u.Language = "english";
  ASSERT_TRUE(vel::SetUserPassword(u, "secret7"));
  std::ofstream(sys.file("users.vel"), std::ios::binary)
      .write(reinterpret_cast<const char*>(&u), sizeof u);

  std::string transcript;
  const int rc = sys.Drive("chat_window.py", "'Olga Sidorova' secret7", transcript, 280);
  ASSERT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << sys.log();

  const std::string log = veltest::TempDir::read(sys.file("chat.log"));
  // The closing line is looked up in the built messages file, so rewording message 226 doesn't
  // break the test. The file must be open for the lookup, and the text is kept in a string of its
  // own before it is closed.
  vel::OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
  const std::string end = vel::GetMessageText(226);
  vel::CloseMessagesFile();
  EXPECT_TRUE(std::regex_search(log, std::regex("Chat between the sysop and Olga Sidorova, ")))
      << "the header\n"
      << log;
  EXPECT_NE(log.find("*** [ Sample Sysop ]: hello \r\n*** [ Sample Sysop ]: world!\r\n"),
            std::string::npos)
      << "the sysop's lines as they wrapped\n"
      << log;
  EXPECT_NE(log.find("*** [ Olga Sidorova ]: hi sysop\r\n"), std::string::npos)
      << "the caller's line\n"
      << log;
  // With an empty text the next check would accept any log that ends in a line break.
  ASSERT_FALSE(end.empty());
  // The size is compared first because the subtraction is unsigned: a log shorter than the closing
  // line would wrap to a huge offset and make compare throw.
  EXPECT_TRUE(log.size() >= end.size() + 2 &&
              log.compare(log.size() - end.size() - 2, std::string::npos, end + "\r\n") == 0)
      << "the last line is the end of the chat\n"
      << log;
  const std::string node_log = sys.log();
  EXPECT_NE(node_log.find("Sysop paged, topic: my modem"), std::string::npos) << node_log;
  EXPECT_NE(node_log.find("The sysop answered the page"), std::string::npos) << node_log;

  // The call's seconds were booked without the chat's.
  const int call_secs = Reported(transcript, "CALL_SECS");
  const int chat_secs = Reported(transcript, "CHAT_SECS");
  ASSERT_GT(call_secs, 0) << transcript;
  // A chat of at least 10 seconds stands clear of the 3 seconds of tolerance below; a shorter one
  // could hide a clock that kept running.
  ASSERT_GE(chat_secs, 10) << transcript;
  vel::TUserRec after{};
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&after), sizeof after));
  const int32_t booked = after.SecondsToday; // a packed field: copied before it is compared
  // For a call of 60 seconds with a chat of 20, at most 43 may be booked; a clock left running
  // would book about 60 and fail.
  EXPECT_LE(booked, call_secs - chat_secs + 3)
      << "booked " << booked << " s of a call of " << call_secs << " s with a chat of " << chat_secs
      << " s";
  EXPECT_GE(booked, 0);
}

} // namespace
