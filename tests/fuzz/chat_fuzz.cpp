// The keys of a chat from both sides, in chat windows of any size and any
// caller's screen lines, drawn on the local console.  Input: the sysop's and
// the caller's window (four bytes each, as the main control file keeps
// them), the caller's screen lines, an option byte (bit 0 split-screen,
// bit 1 a TTY caller, bit 2 the caller may escape), then the keys: a byte 1
// switches between the sysop's and the caller's keys.  The sysop's Esc ends
// the chat when the keys run out.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "foundation/global_state.h"
#include "fuzz/fuzz_support.h"
#include "line/multiline/chat.h"
#include "line/velinout_support.h"
#include "platform/clock.h"

using namespace vel;

namespace {

std::deque<std::pair<char, bool>> g_keys; // key, typed by the sysop

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    static plat::TFakeClock clock;
    plat::SetClock(&clock);
    return true;
  }();
  (void)once;
  if (size < 10)
    return 0;
  calltest::Call call(emAnsi);
  MainConfig = TMainConfig{};
  for (int i = 0; i < 4; ++i) {
    MainConfig.CHAT_SYSOP_WINDOW[i] = data[i];
    MainConfig.CHAT_USER_WINDOW[i] = data[4 + i];
  }
  CurrentUser.ScreenLines = data[8];
  const uint8_t options = data[9];
  MainConfig.CHAT_STYLE = options & 1;
  CurrentUser.Emulation = options & 2 ? emTty : emAnsi;
  MainConfig.CHAT_USER_CAN_ESCAPE = (options >> 2) & 1;
  g_keys.clear();
  bool sysop = true;
  for (size_t i = 10; i < size; ++i) {
    if (data[i] == 1)
      sysop = !sysop;
    else
      g_keys.emplace_back(static_cast<char>(data[i]), sysop);
  }
  g_keys.emplace_back('\x1b', true);
  // Each key comes as the one key waiting when GetKey looks.
  SessionTickProc = [] {
    if (StuffedKeys.empty() && !g_keys.empty()) {
      StuffedKeys.assign(1, g_keys.front().first);
      LastKeyLocal = g_keys.front().second;
      g_keys.pop_front();
    }
  };
  InternalChat();
  SessionTickProc.Reset();
  ChatActive = false;
  return 0;
}
