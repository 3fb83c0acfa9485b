// Unit Parse.
// Security requirements and security limits: the flags test, the reading of
// a "level flags" requirement, and the limits of a level from LIMITS_FILE.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/config/config_records.h"

namespace vel {

// True when every upper-case letter of `required` occurs in `user_flags` and
// no lower-case letter of it occurs, upper-cased, in `user_flags`; other
// characters are ignored, so an empty requirement is met.
bool FlagsMatch(std::string_view user_flags, std::string_view required);

// The caller's level is at least `level` and the flags match.
bool SecurityMet(uint16_t user_level, std::string_view user_flags, uint16_t level,
                 std::string_view flags);

// A requirement as the control files write it: a level, then flags
// ("100 AB"), the flags cut to 26 characters.
TSecurityReq ParseSecurityReq(std::string_view text);

// The limits of the highest level in `file_name` that is not above `level`,
// with Level set to `level`.  False when the file cannot be opened or every
// defined level is above `level` (the lowest one is copied then).
bool GetLimitsFrom(std::string_view file_name, TLimitsRec& limits, uint16_t level);
// The same from the main control file's LIMITS_FILE.
bool GetLimits(TLimitsRec& limits, uint16_t level);

} // namespace vel
