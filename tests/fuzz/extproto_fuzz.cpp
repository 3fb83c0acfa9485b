// External programs: a door or protocol command line from the configuration
// (split into words, door codes expanded, quoted back and split again: every
// word must come back whole) and the lines of an external protocol's log.
// Input: the first line is the command line, the second the log keyword, the
// rest the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "files/program_launcher.h"
#include "foundation/global_state.h"
#include "line/doors/doors.h"
#include "session/transfers/transfer_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nl1 = in.find('\n');
  const std::string command = in.substr(0, nl1);
  const size_t nl2 = nl1 == std::string::npos ? std::string::npos : in.find('\n', nl1 + 1);
  const std::string keyword =
      nl1 == std::string::npos ? std::string() : in.substr(nl1 + 1, nl2 - nl1 - 1);
  CurrentUser.Name = command.substr(0, 36);
  const auto words = SplitCommandLine(command);
  std::string joined;
  for (const auto& w : words)
    joined += (joined.empty() ? "" : " ") + QuoteArg(w);
  if (SplitCommandLine(joined) != words)
    std::abort();
  (void)SplitCommandLine(BuildDoorCmdLine(command));
  std::string name;
  for (size_t at = nl2 == std::string::npos ? in.size() : nl2 + 1; at < in.size();) {
    const size_t end = std::min(in.find('\n', at), in.size());
    (void)ProtocolLogFileName(in.substr(at, end - at), keyword, static_cast<uint8_t>(size % 4),
                              name);
    at = end + 1;
  }
  return 0;
}
