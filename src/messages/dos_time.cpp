// Unit MbDos.
#include "messages/dos_time.h"

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

// Reads the clock once and packs that one record into 32 bits.
uint32_t DosDateTimeNow() { return PackDateTime(GetDateTimeNow()); }

} // namespace vel
