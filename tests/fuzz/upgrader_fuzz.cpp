// The upgrade rules file and "upgrdat.vel" as the upgrade manager reads them
// at logon.  Input: a selector byte (the caller's level, call count and
// whether the caller called today), the rules file, then "@@SPLIT@@" and
// the bytes of "upgrdat.vel".
#include <cstdint>
#include <string>

#include "foundation/config/upgrade_rules.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/level_upgrades.h"
#include "fuzz/fuzz_support.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = false;
  if (!quiet)
    fuzz::QuietStdout();
  quiet = true;
  const uint8_t sel = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 2);
  fuzz::ClearScratch();
  fuzz::InScratch here;
  MainConfig = TMainConfig{};
  MainConfig.PATH = fuzz::ScratchDir() + "/";
  MainConfig.FlagsDir = fuzz::ScratchDir() + "/";
  MainConfig.DATE_MASK = (sel & 1) ? "DD-MM-YYYY" : "MM/DD/YY";
  MainConfig.UPGRADER_CTL = fuzz::WriteScratch("upgrader.ctl", parts[0]);
  fuzz::WriteScratch("upgrdat.vel", parts[1]);
  NodeNumber = 1;
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Fuzz Caller";
  CurrentUser.Security = static_cast<uint16_t>(sel * 257);
  CurrentUser.Calls = sel % 7;
  CurrentUser.LastCallDay = (sel & 2) ? TodayDays() : TodayDays() - 1;
  CurrentUser.BirthDay = (sel & 4) ? TodayDays() - 365 * 30 : 0;

  if (OpenEventDefs(MainConfig.UPGRADER_CTL.str())) {
    TUpgradeEvent ev;
    for (int n = 0; n < 1000 && NextApplicableEvent((sel & 8) ? -1 : CurrentUser.Calls, ev); ++n) {
      uint16_t level = CurrentUser.Security;
      EventCheckMet(ev.Check.str(), level);
      ApplySecurityChange(ev.Security.str(), level);
    }
    CloseEventDefs();
  }
  RunUpgradeManager();
  return 0;
}
