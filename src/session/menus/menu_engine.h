// vMenus: the menu engine.  ProcessMenu loads and shows the caller's current
// menu (item lines, a screen file or a lightbar grid), runs auto-run items,
// reads hot keys and hands the chosen item to ExecuteMenuCommand, which logs
// and carries out one of the 53 menu commands.  Also here: the lightbar menu,
// the user list and profiles (HookUserInfo) and the built-in commands (news,
// system information, today's callers, area and group stepping, finger, the
// telnet gateway).
#pragma once
#include <cstdint>
#include <string>

#include "session/menus/menu_file.h"

namespace vel {

extern int32_t LightbarIndex; // the selected lightbar item, kept across menus
extern bool ScreenChanged;    // the caller's screen must be repainted

// Runs the named menu once: until an item's command ran, the name changed,
// or the application terminates.
void ProcessMenu(std::string& MenuName);
bool ExecuteMenuCommand(int32_t Command, const std::string& Parameter, std::string& MenuName);

// An item the caller's level or flags do not reach.
bool MenuItemDenied(const MenuItem& item);
void LightbarMenu(std::string& MenuName);
void ShowUserInfo(const std::string& name);

// ---- built-in commands ----
void ShowNews(bool only_new);
void ShowSystemInfo();
void ShowTodaysCallers();
void StepMsgArea(int direction);
void StepFileArea(int direction);
void StepMsgGroup(int direction);
void StepFileGroup(int direction);
void FingerPrompt(const std::string& query);
void TelnetGateway(const std::string& host);
// The first area of the current group the caller may see becomes current.
void GoToFirstMsgArea();
void GoToFirstFileArea();

// A number of the area or group cache becomes current, without any
// visibility check (Change_FArea, Change_Msg_Area, Change_FGroup,
// Change_MGroup with a parameter).
void ChangeAreaByNumber(int32_t command, const std::string& parameter);
// The same commands without a parameter: the caller chooses from the list.
void ChangeAreaByList(int32_t command);
// The user list's profile of a named user, or of one the caller is asked for.
void UserInfoCommand(const std::string& parameter);

// Services of parts not built yet: each logs once that it is not present yet.
void MenuServiceNotPresent(const char* service);

// Fills HookUserInfo, HookShowNews and HookTelnetGateway.
void InstallMenuHooks();

} // namespace vel
