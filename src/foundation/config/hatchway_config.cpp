// Unit Parse.
// HatchWay configuration reader.
#include "foundation/config/hatchway_config.h"

#include <string>

#include "foundation/config/ctl_parser.h"
#include "foundation/config/security_limits.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

// Fills a THatchWayConfig from its control file and answers from it whether a caller may enter the
// shell, run a command or reach a drive. Loading opens the file, closes commands and drives
// through SetHatchWayDefaults, then lets accepted keys overwrite single entries; the three tests
// just read the record. A key's position in this table is the command number that indexes CmdLevel
// and CmdFlags, so a row cannot move without its command constant.
const char* const kHatchWayCommandKeys[kHatchWayCommands] = {
    "",
    "CHDIR_SECURITY",
    "DIR_SECURITY",
    "TREE_SECURITY",
    "MKDIR_SECURITY",
    "RMDIR_SECURITY",
    "DIRSIZE_SECURITY",
    "DEL_SECURITY",
    "REN_SECURITY",
    "COPY_SECURITY",
    "ARCVIEW_SECURITY",
    "TYPE_SECURITY",
    "LOCATE_SECURITY",
    "SHELL_SECURITY",
    "BOOT_SECURITY",
    "DATE_SECURITY",
    "TIME_SECURITY",
    "XDEL_SECURITY",
    "UL_SECURITY",
    "DL_SECURITY",
    "EDIT_SECURITY",
    "",
    "TASKLIST_SECURITY",
    "KILL_SECURITY",
};

void SetHatchWayDefaults(THatchWayConfig& cfg) {
  cfg = THatchWayConfig{};
  // Entries below hwCd keep the level of the fresh record, which is why CLS stays open without a
  // key.
  for (int i = hwCd; i < kHatchWayCommands; ++i)
    cfg.CmdLevel[i] = kHatchWayClosed;
  for (auto& level : cfg.DriveLevel)
    level = kHatchWayClosed;
}

namespace {

// START_DIR keeps no trailing separator, except where it names a root.
std::string StartDirValue(std::string_view path) {
  // Adding the separator first lets one rule serve both spellings: "C:/BBS" and "C:/BBS/" both end
  // as "C:/BBS". "C:/" keeps its slash because of the colon before it, and "/" because nothing
  // precedes it.
  std::string dir = AddBackSlash(path);
  if (dir.size() > 1 && dir[dir.size() - 2] != ':')
    dir.pop_back();
  return dir;
}

} // namespace

bool LoadHatchWayConfig(std::string_view file_name, THatchWayConfig& cfg) {
  TCtlParser p;
  if (!CtlOpen(p, file_name, coLogErrors))
    return false;
  // Placed after the open so that a failure leaves the record alone; it also drops the settings of
  // an earlier load.
  SetHatchWayDefaults(cfg);
  std::string section;
  while (!CtlAtEnd(p)) {
    std::string key = CtlReadDirective(p, section);
    if (key.empty())
      continue;
    if (section == "DRIVES") {
      if (key.compare(0, 6, "DRIVE_") == 0 && key.size() > 6) {
        char letter = UpCaseCyr(key[6]);
        // The drive table covers the letters only; other keys are ignored.
        if (letter >= 'A' && letter <= 'Z')
          CtlGetValueRaw(p, cvWord, "", &cfg.DriveLevel[letter - 'A'], sizeof(uint16_t));
      } else if (key == "START_DIR") {
        std::string dir;
        if (!CtlGetValue(p, cvPath, "", dir))
          continue;
        dir = StartDirValue(dir);
        // Measured after the separator is settled, because that is the form stored. A path too
        // long is reported and not cut.
        if (dir.size() > cfg.StartDir.capacity())
          CtlError(p, "Value of the parameter is a path longer than 80 characters");
        else
          cfg.StartDir = dir;
      }
    } else if (section == "RESTRICTIONS") {
      std::string text;
      if (key == "ENTER_SECURITY") {
        if (CtlGetValue(p, cvString, "", text)) {
          TSecurityReq req = ParseSecurityReq(text);
          cfg.EnterLevel = req.Level;
          cfg.EnterFlags = req.Flags;
        }
        continue;
      }
      for (int i = 0; i < kHatchWayCommands; ++i) {
        if (*kHatchWayCommandKeys[i] == '\0' || key != kHatchWayCommandKeys[i])
          continue;
        if (CtlGetValue(p, cvString, "", text)) {
          TSecurityReq req = ParseSecurityReq(text);
          cfg.CmdLevel[i] = req.Level;
          cfg.CmdFlags[i] = req.Flags;
        }
        break;
      }
    }
  }
  CtlClose(p);
  return true;
}

bool HatchWayEnterAllowed(const THatchWayConfig& cfg, uint16_t user_level,
                          std::string_view user_flags) {
  return SecurityMet(user_level, user_flags, cfg.EnterLevel, cfg.EnterFlags.str());
}

bool HatchWayCommandAllowed(const THatchWayConfig& cfg, int command, uint16_t user_level,
                            std::string_view user_flags) {
  // The range test must stand first, since it guards the array index. The closed test keeps out
  // even a caller whose level equals kHatchWayClosed, whom a plain comparison of levels would
  // admit.
  if (command < 0 || command >= kHatchWayCommands || cfg.CmdLevel[command] == kHatchWayClosed)
    return false;
  return SecurityMet(user_level, user_flags, cfg.CmdLevel[command], cfg.CmdFlags[command].str());
}

bool HatchWayDriveAllowed(const THatchWayConfig& cfg, char drive, uint16_t user_level) {
  char letter = UpCaseCyr(drive);
  if (letter < 'A' || letter > 'Z')
    return false;
  uint16_t level = cfg.DriveLevel[letter - 'A'];
  return level != kHatchWayClosed && user_level >= level;
}

} // namespace vel
