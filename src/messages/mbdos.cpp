/*
 * Packs the current date and time into one 32-bit stamp.
 */
#include "messages/mbdos.h"

#include "foundation/opcrt.h"
#include "foundation/vmisc.h"

namespace vel {

uint32_t DosDateTimeNow() { return PackDateTime(GetDateTimeNow()); }

} // namespace vel
