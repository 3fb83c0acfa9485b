// A caller's QWK reply file ("<ID>.MSG" of a reply packet) read into its
// replies; the same bytes as the shared selection file whose sections are
// rewritten.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "session/qwk/qwk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t text_lines = 0;
  for (const TQwkReply& r : ParseQwkReplies(input)) {
    if (r.ToName.size() > 60 || r.Subject.size() > 60)
      std::abort();
    for (const std::string& line : r.Lines) {
      if (line.size() > 255 || line.find('\xE3') != std::string::npos)
        std::abort();
      ++text_lines;
    }
  }
  // Every line holds at least one byte of the file, its end or its text.
  if (text_lines > size)
    std::abort();
  const std::string out = ReplaceQwkSection(input, "#0000ABCD", {"1", "-2"});
  if (out.find("#0000ABCD\n1\n-2\n") == std::string::npos)
    std::abort();
  return 0;
}
