// AreaChoice: the caller chooses the current message area, file area,
// message group and file group from numbered lists; Msg_Post posts into
// the current area or an area named by its record number.  The logon's
// RestoreUserAreas and RestoreUserGroups are here too (see session_main.h).
#pragma once
#include <string>

namespace vel {

void ChangeMsgArea();
void ChangeFileArea();
void ChangeMsgGroup();
void ChangeFileGroup();
void PostInArea(const std::string& AreaArg);

} // namespace vel
