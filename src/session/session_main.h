// vMainOvr: one caller's session: the session main, the logon with its access
// rules, the new-user registration and the user fields, the language choice,
// the normal and abnormal exits, and the sysop's live controls with the
// session hooks.
#pragma once
#include <cstdint>
#include <string>

#include "files/lists/files_bbs.h"     // ScanFileAreas
#include "files/lists/saved_tags.h"    // SaveTagList, RestoreTagList
#include "foundation/level_upgrades.h" // RunUpgradeManager

namespace vel {

extern std::string CurrentMenuName; // up to 8
extern bool NormExitDone;
extern bool AbnormExitDone;
extern uint8_t PasswordTries;
extern bool AskingLogonPassword;
extern bool VipAnnounced;
extern std::string LanguageBeforeLogon;
extern int ExitCode; // the process's exit code as the exits leave it

// The fixed list of registration questions, as field letters.
inline constexpr const char* kRegistrationQuestions = "KPMHONLABCEFGD";

void SessionMain();
void Logon();
// Reads a masked password; false when the caller hung up or used every try
// (the call is then ended).
bool ReadMaskedInput(const std::string& prompt, bool min_length, std::string& result);
void AnnounceVip();
// The caller's fields that AskUserField asks for, by kind; the field letters
// "A".."P" of the menus and of the registration questions are kinds 1..16.
enum TUserField : uint8_t {
  ufLocation = 1,
  ufOrganisation,
  ufAddress, // the three address lines
  ufPassword,
  ufDataPhone,  // the business-phone field
  ufVoicePhone, // the home-phone field
  ufBirthDate,
  ufScreenLines,
  ufLanguage,
  ufProtocol,
  ufTerminalType,
  ufPagePause,
  ufHotKeys,
  ufFrames,
  ufAlias,
  ufFsEditor,
};
// Kind 0 or above ufFsEditor asks nothing.
void AskUserField(uint8_t kind);
void RegisterNewUser();

void SelectLanguage();
void LoadUserLanguage();
void ActivateCodePage(const std::string& name);

void NormExit();
// The exit's credits for the call's uploads that no after-upload step
// granted (UploadSeconds, UploadKilobytes), booked once.
void BookUploadCredits();
void AbnormExit();
void DeleteSessionTempFiles();
// Ends the process through the abnormal exit with this exit code.
[[noreturn]] void HaltSession(int code);

// ---- sysop controls ----
void LockoutCaller();
void SendLineNoise();
void ShowFileLogged(const std::string& name);
void IncreaseTimeLeft();
void DecreaseTimeLeft();
void IncreaseDownloadLimit();
void DecreaseDownloadLimit();
bool HandleSysopKey(uint8_t scan_code);
void UpdateCallerStatus();
void SetStatusLabels(const std::string& text1, const std::string& text2);
extern std::string StatusLabel1, StatusLabel2;
void EnableUserControls();
void SaveScreen();
void RestoreScreen(bool wait_key);
void FreezeTime();
void UnfreezeTime();

// ---- services of parts not built yet ----
// Each logs once that its service is not present yet and returns.
void LoadQwkSelection();
void SaveQwkSelection();

// ---- message areas (mail_scan.cpp, area_choice.cpp) ----
void ScanPersonalMail();
// `unverified`: from a caller who failed the password (see EnterMessage).
void CommentToSysop(const std::string& subject, bool unverified = false);
void RestoreUserGroups();
void RestoreUserAreas();

// Runs a session script through HookRunScript and HookRunScript2.
void RunSessionScript(const std::string& name);

// Fills SessionMainProc, the exits and the session hooks (HookNormExit,
// HookSaveScreen, HookRestoreScreen, HookLineNoise,
// HookFreezeTime, HookUnfreezeTime, HookSysopKey) and the prompt hooks.
void InstallCallerSession();

} // namespace vel
