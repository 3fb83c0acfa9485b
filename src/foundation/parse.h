// Parse: the readers of the configuration files other than the main control
// file (language files, security limits, the upgrade events, the HatchWay
// configuration, area and group definitions with their per-node caches) and
// the selection of the caller's current areas and groups.
#pragma once

#include "foundation/parse_areas.h"
#include "foundation/parse_events.h"
#include "foundation/parse_hatchway.h"
#include "foundation/parse_lang.h"
#include "foundation/parse_records.h"
#include "foundation/parse_security.h"
#include "foundation/parse_select.h"
