// Parse: the readers of the configuration files other than the main control
// file (language files, security limits, the upgrade events, the HatchWay
// configuration, area and group definitions with their per-node caches) and
// the selection of the caller's current areas and groups.
#pragma once

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/config_records.h"
#include "foundation/config/hatchway_config.h"
#include "foundation/config/language_files.h"
#include "foundation/config/security_limits.h"
#include "foundation/config/upgrade_rules.h"
