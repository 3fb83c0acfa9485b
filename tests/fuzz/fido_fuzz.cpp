// A damaged *.MSG directory: the parts of the input after a byte that says
// what is done with the base are the files 1.msg, 2.msg, ... of the
// directory, the last part its LastRead file.  A part that begins with
// "name:" and a line end is stored under that name instead (another case,
// a gap, a name that is no number).
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/msgbase_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 9);
  fuzz::ClearScratch();
  const std::string dir = fuzz::ScratchDir() + "/msgs/";
  fuzz::WriteScratch("msgs/LastRead", parts[8]);
  for (int i = 0; i < 8; ++i) {
    std::string name = std::to_string(i + 1) + ".msg";
    std::string bytes = parts[i];
    if (bytes.rfind("name:", 0) == 0) {
      const auto eol = bytes.find('\n');
      if (eol != std::string::npos && eol > 5 && eol < 40 && bytes.find_first_of("/\\", 5) > eol) {
        name = bytes.substr(5, eol - 5);
        bytes.erase(0, eol + 1);
      }
    }
    if (!bytes.empty())
      fuzz::WriteScratch("msgs/" + name, bytes);
  }
  fuzz::WalkMsgBase("F" + dir, how);
  return 0;
}
