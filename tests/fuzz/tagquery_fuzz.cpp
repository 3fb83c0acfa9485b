// The caller's typed answer to the tagging query (numbers, ranges, masks)
// over a listing of a few files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  const std::string& dir = fuzzfiles::AreaDir();
  // Runs for the first input alone, so the listing is written once per process and the later
  // inputs reuse it.
  static bool listed = [&] {
    const std::string list = "A.ZIP first\nB.TXT second [FREE]\nC.ARJ third\nREADME.TXT fourth\n";
    fuzzfiles::WriteFile(dir + "/files.bbs", reinterpret_cast<const uint8_t*>(list.data()),
                         list.size());
    return true;
  }();
  (void)listed;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  NewCurrentFileList();
  bool any = false;
  ListFiles("*.*", "", true, any, false);
  // ListFiles must have run by now, since the answer is read against its listing.
  HookTable.HookEditLine = [&answer](std::string& s, int, int, uint8_t) { s = answer; };
  TagFilesQuery();
  // The hook above refers to the local answer, so it is replaced before the function returns.
  HookTable.HookEditLine = [](std::string& s, int, int, uint8_t) { s.clear(); };
  ResetFileListing();
  TagList.Done();
  TaggedBytes = 0;
  return 0;
}
