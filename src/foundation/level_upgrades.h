// Upgrader: the security-level upgrade manager run at the logon of callers
// who are not guests.  It applies the first event of the upgrade rules file
// that fits the call, tells the caller, and keeps the upgrades meant for one
// day in "upgrdat.vel" (PATH) so that the first logon of a later day undoes
// them.  Every line rewrites that file under its own lock file.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/procedure_variable.h"
#include "foundation/helpers/short_string.h"

namespace vel {

#pragma pack(push, 1)
struct TUpgradeRec { // one upgrade for today only in upgrdat.vel
  ShortString<36> Name;
  int32_t Day = 0;       // day number of the upgrade
  uint16_t Security = 0; // the level before it
};
#pragma pack(pop)
static_assert(sizeof(TUpgradeRec) == 43);

inline constexpr const char* kUpgradeFileName = "upgrdat.vel";
inline constexpr const char* kUpgradeTempName = "upgrdat.v$$";
inline constexpr const char* kUpgradeLock = "upgrdat.vbf";

// Save options of SaveMessageFile.
inline constexpr uint8_t smoGivenArea = 1;   // into the area of the record number given
inline constexpr uint8_t smoPrivate = 2;     // a private message
inline constexpr uint8_t smoUpgraderPid = 4; // the PID line names the upgrade manager
inline constexpr uint8_t smoAreaAddress = 8; // origin and destination are the area's USEADDRESS

// Stores a text file as a message (the message areas install it): body
// file, area record number, sender, save options, destination, origin,
// subject, recipient; true when the message was stored.  Until it is
// installed it logs once that the service is not present and stores nothing.
extern TProcVar<bool(const std::string& body_file, int32_t area_rec_no, const std::string& from,
                     uint8_t options, const TFidoAddress& dest, const TFidoAddress& orig,
                     const std::string& subject, const std::string& to)>
    SaveMessageFileProc;

// The whole manager for the caller in CurrentUser.
void RunUpgradeManager();
// Gives the caller back the level of an upgrade of an earlier day and drops
// the caller's records from upgrdat.vel.
void RestoreExpiredUpgrades();
// Appends the caller's name, today and the current level to upgrdat.vel;
// false (the file as it was) when it cannot be written.
bool RecordUpgrade();

} // namespace vel
