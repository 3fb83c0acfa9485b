// The outbound telnet client's interpreter of the remote side's stream.
// Input: a selector byte (how the stream is cut into reads), then the bytes
// the remote side sends.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "line/telnet_client.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t cut = static_cast<uint8_t>(fuzz::TakeByte(data, size) % 16 + 1);
  TTelnetInterpreter t;
  std::size_t shown = 0, answered = 0;
  t.ToCaller = [&](std::string_view s) { shown += s.size(); };
  t.ToRemote = [&](std::string_view s) { answered += s.size(); };
  t.ClearEol = [] {};
  for (std::size_t at = 0; at < size; at += cut)
    t.Feed(data + at, std::min<std::size_t>(cut, size - at));
  // Every byte shown came from the input; no answer outgrows a bound.
  if (shown > size * 2 || answered > size * 8 + 64)
    __builtin_trap();
  return 0;
}
