#include "platform/leakcheck.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTRIN_ASAN 1
#endif

#if defined(VELTRIN_ASAN)
#include <sanitizer/lsan_interface.h>

#include <cstdlib>
#endif

#if defined(VELTRIN_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace vel::plat {

void CheckLeaksBeforeExit() {
#if defined(VELTRIN_COVERAGE)
  // A coverage build writes its counts here too: these ends skip the exit
  // handlers that would write them.
  __gcov_dump();
#endif
#if defined(VELTRIN_ASAN)
  // 23 is what the leak checker exits with after its own report.
  if (__lsan_do_recoverable_leak_check() != 0)
    std::_Exit(23);
#endif
}

} // namespace vel::plat
