// The messages file veltrin.msg: its version key, the "Messages" and
// "Params" sections, and every text handed out by number.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "foundation/messages_file.h"
#include "fuzz/fuzz_support.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    // A file that cannot be used ends the start-up; here the run goes on.
    MsgFileHalt = [](int) {};
    MsgFileErrorBox = [](std::string_view) {};
  }
  const std::string path = fuzz::WriteScratch(
      "veltrin.msg", std::string_view(reinterpret_cast<const char*>(data), data ? size : 0));
  OpenMessagesFile(path);
  for (int32_t n = -1; n <= MsgFileTexts.Count + 1; ++n)
    GetMessageText(n);
  for (int32_t n = -1; n <= MsgFileParams.Count + 1; ++n)
    GetMessageParam(n);
  for (int m = 0; m <= 13; ++m)
    MessagesMonthName(m);
  CloseMessagesFile();
  return 0;
}
