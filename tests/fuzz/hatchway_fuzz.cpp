// The HatchWay shell's command line as a caller types it: the split into
// command word, parameters and drive change, the table lookup, and the
// judgement of every parameter word as a path on the shell's drives (which
// only reads the file system).  Input: one typed line.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "foundation/config/hatchway_config.h"
#include "foundation/helpers/strings_and_dates.h"
#include "session/shell/shell.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static THatchWayConfig cfg = [] {
    // Two drives: the root of the file system (open) and /proc (closed).
    ::setenv("VELTRIN_DRIVE_C", "/", 1);
    ::setenv("VELTRIN_DRIVE_P", "/proc", 1);
    THatchWayConfig c{};
    SetHatchWayDefaults(c);
    c.DriveLevel['C' - 'A'] = 10;
    c.DriveLevel['P' - 'A'] = 500;
    return c;
  }();
  const std::string line(reinterpret_cast<const char*>(data), size > 300 ? 300 : size);
  const THatchWayLine parsed = ParseHatchWayLine(line);
  if (parsed.Drive != 0 && (parsed.Drive < 'A' || parsed.Drive > 'Z'))
    __builtin_trap();
  const int n = FindHatchWayCommand(parsed.Command);
  if (n >= kHatchWayCommands)
    __builtin_trap();
  const int words = HatchWayParamCount(parsed.Params);
  for (int w = 1; w <= words && w <= 4; ++w) {
    const std::string word = ExtractWord(w, parsed.Params, csBlank);
    const bool open = PathOnOpenDrive(word, cfg, 100);
    // Nothing below /proc is ever open, however it is spelled.
    const std::string resolved = ResolveForJudging(HatchWayNativePath(word), true);
    if (open && (resolved == "/proc" || resolved.rfind("/proc/", 0) == 0))
      __builtin_trap();
    ShellPathText(HatchWayNativePath(word));
  }
  HatchWayTimeValid(parsed.Params);
  GroupDigits(parsed.Params);
  return 0;
}
