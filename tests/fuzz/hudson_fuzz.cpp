// A damaged Hudson base: MSGINFO, MSGIDX, MSGTOIDX, MSGHDR, MSGTXT and
// LASTREAD are parts of the input, after a byte that says what is done
// with the base and a byte that picks the board (1 to 200, or none).
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "fuzz/msgbase_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const uint8_t board = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 6);
  fuzz::ClearScratch();
  const char* const names[6] = {"MSGINFO.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS",
                                "MSGHDR.BBS",  "MSGTXT.BBS", "LASTREAD.BBS"};
  for (int i = 0; i < 6; ++i)
    fuzz::WriteScratch(names[i], parts[i]);
  char num[8];
  std::snprintf(num, sizeof num, "%03u", board % 202);
  fuzz::WalkMsgBase("H" + std::string(num) + fuzz::ScratchDir() + "/", how);
  return 0;
}
