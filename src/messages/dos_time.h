// MbDos: the current local time as a DOS packed date-time (date in the high
// word, time in the low word, seconds halved).
#pragma once
#include <cstdint>

namespace vel {

uint32_t DosDateTimeNow();

} // namespace vel
