// The sysop's dialogs of a call: the user editor, the security level, the
// tag list, the user information, the program keys help, the command line,
// the about window, and the file picker they use.  Each is a dialog of the
// dialog layer with the rules of its fields; the main form opens them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/user_base.h"
#include "platform/screen/dialogs.h"

namespace vel {

// Captions of the messages file by number; the built-in text when it has none.
std::string FormText(int number, const std::string& fallback, bool without_colons = false);

// The birth date as the editor shows it (MM.DD.YY), and back.  A date the
// sysop did not change keeps its stored day number; a changed one takes the
// century that puts it within the hundred years up to today.
std::string BirthDateText(int32_t day_number);
// False when the text is no date; kNoDate for an empty field.
bool ParseBirthDate(const std::string& text, int32_t today, int32_t& day_number);

class TUserEdForm {
public:
  TUserEdForm();
  plat::TDialog Dialog;
  plat::TMaskEdit *Location, *Organization, *Address1, *Address2, *Address3, *Alias, *Comment,
      *Password, *HPhone, *DPhone, *Birthdate, *Language, *Security, *Flags, *Protocol, *Lines,
      *Downloads, *DownloadsK, *Uploads, *UploadsK, *TodayK, *MsgsPosted;
  plat::TRadioGroup* EmuGroup;
  plat::TCheckBox *More, *Hotkeys, *Frames, *Guest, *FSeditor;
  void Fill(const TUserRec& u);
  // Writes the fields into u; false with the reason when a value does not
  // fit its field (u is then unchanged).
  bool Store(TUserRec& u, std::string& error) const;
};

class TSecurityForm {
public:
  TSecurityForm();
  plat::TDialog Dialog;
  plat::TMaskEdit* Level;
  // The level typed; false when it is no 16-bit level.
  bool Value(uint16_t& level, std::string& error) const;
};

class TTagListForm {
public:
  TTagListForm();
  plat::TDialog Dialog;
  plat::TListBox* List;
  plat::TLabel *TotalFiles, *TotalSize, *EstimatedTime, *ConnectSpeed;
  plat::TButton *AddButton, *DelButton;
  // Fills the list and the totals from TagList and TaggedBytes.
  void Fill(int32_t connect_speed, const std::string& estimated);
  void AddFile(const std::string& path);
  void DeleteSelected();
  void ShowSizeHint();

private:
  void Totals();
};

class TInfoForm {
public:
  TInfoForm();
  plat::TDialog Dialog;
  plat::TLabel* Lines[11];
  void Fill(const TUserRec& u, int32_t connect_speed, int32_t today);
};

// The whole years from the birth date to today.
int AgeInYears(int32_t birth_day, int32_t today);

// The file picker: a directory listing with a name or mask field.  Enter on
// a directory goes into it; Space marks files when several may be chosen.
class TFileDialog {
public:
  std::string Title;
  std::vector<std::string> Filters = {"*"}; // masks offered in turn with F2
  bool MultiSelect = false;
  std::string InitialDir;
  std::vector<std::string> Files; // the chosen full paths
  bool Execute();
};

// Lines of the program keys help: the "Help" section of the messages file.
const std::vector<std::string>& HelpLines();
void ShowHelpForm();
void ShowCommandLineForm(const char* help_text);
// "?" on the command line: the window on the sysop's terminal, else the
// options printed to standard output.
void ShowCommandLineHelp(const char* help_text);
void ShowAboutForm();

} // namespace vel
