// A damaged JAM base: the header, text, index and last-read files
// (".jhr", ".jdt", ".jdx", ".jlr") are parts of the input, after a byte that
// says what is done with the base.
#include "fuzz/fuzz_support.h"
#include "fuzz/msgbase_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 4);
  fuzz::ClearScratch();
  const char* const ext[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
  for (int i = 0; i < 4; ++i)
    fuzz::WriteScratch(std::string("base") + ext[i], parts[i]);
  fuzz::WalkMsgBase("J" + fuzz::ScratchDir() + "/base", how);
  return 0;
}
