// The caller's bytes on the TCP virtual modem: the telnet filter that takes
// out commands and negotiations, joins CR LF and CR NUL into one Enter and
// undoubles IAC IAC, fed in pieces cut by the input itself so that a command
// may fall across two reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ports/telnet_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (vel::plat::FuzzTelnetInput(data, size) != 0)
    std::abort();
  return 0;
}
