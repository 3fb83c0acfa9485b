// A damaged Squish base: the data, index and last-read files (".sqd",
// ".sqi", ".sql") are parts of the input, after a byte that says what is
// done with the base.
#include "fuzz/fuzz_support.h"
#include "fuzz/msgbase_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 3);
  fuzz::ClearScratch();
  const char* const ext[3] = {".sqd", ".sqi", ".sql"};
  for (int i = 0; i < 3; ++i)
    fuzz::WriteScratch(std::string("base") + ext[i], parts[i]);
  fuzz::WalkMsgBase("S" + fuzz::ScratchDir() + "/base", how);
  return 0;
}
