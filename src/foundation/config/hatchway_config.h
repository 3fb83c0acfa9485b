// Unit Parse.
// The HatchWay configuration (HATCHWAY_CTL): who may enter the shell, which
// commands they may use and which drives they may reach.
#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/config/config_records.h"

namespace vel {

// The requirement keys of the RESTRICTIONS section, in command-table order;
// CLS (always open) and EXIT have none (empty).
extern const char* const kHatchWayCommandKeys[kHatchWayCommands];

// Every command but CLS and every drive closed, nothing else set.
void SetHatchWayDefaults(THatchWayConfig& cfg);

// Reads the configuration file.  False when it cannot be opened; `cfg` is
// then left as it was.  Errors in the file are logged.
bool LoadHatchWayConfig(std::string_view file_name, THatchWayConfig& cfg);

// A command or drive is open to a caller whose level reaches its level and
// whose flags match; a level of kHatchWayClosed (what an unlisted command or
// drive gets) is closed for every caller, however high.
bool HatchWayEnterAllowed(const THatchWayConfig& cfg, uint16_t user_level,
                          std::string_view user_flags);
bool HatchWayCommandAllowed(const THatchWayConfig& cfg, int command, uint16_t user_level,
                            std::string_view user_flags);
// `drive` is a letter in either case; anything else is no drive.
bool HatchWayDriveAllowed(const THatchWayConfig& cfg, char drive, uint16_t user_level);

} // namespace vel
