// Ends of the process that skip the normal exit (a termination signal raised
// again, a fatal start-up error, a call halted at once): in the sanitized
// build they look for leaks first, as a normal exit does, and a coverage
// build writes its counts.
#pragma once

namespace vel::plat {

// Reports memory still allocated that nothing refers to; with any, the
// process ends at once with the leak checker's exit code.  Does nothing in a
// build without the address sanitizer, or with its leak detection off.
void CheckLeaksBeforeExit();

} // namespace vel::plat
