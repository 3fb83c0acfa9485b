// A saved tag list from outside (several nodes and uploads append to it):
// restored into the tag list, which is then saved again.
#include <cstddef>
#include <cstdint>

#include "files/lists/saved_tags.h"
#include "fuzz_files_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  fuzzfiles::AreaDir();
  fuzzfiles::WriteFile(ResolvePath(SavedTagFile(CurrentUser.Name.str())), data, size);
  RestoreTagList();
  SaveTagList();
  ::unlink(ResolvePath(SavedTagFile(CurrentUser.Name.str())).c_str());
  TagList.Done();
  TaggedBytes = 0;
  return 0;
}
