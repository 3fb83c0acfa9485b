/*
 * Builds the sysop's text-mode dialogs and moves data between them and the program: the user
 * record, a security level, the tag list, caller information, a choice of files and help texts.
 * The form classes lay out their controls in the constructor; Fill() loads them where they have
 * one, and Store() or Value() checks the input and leaves the target alone on failure. The tag
 * list form instead changes the global TagList and TaggedBytes at once. The file picker and the
 * text windows build a fresh dialog per call and run it through ShowModal().
 */
#include "line/window/sysop_dialogs.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/messages_file.h"
#include "foundation/string_file.h"
#include "line/terminal/console.h"

namespace vel {

using namespace plat;

// Takes a caption from the messages file, or the fallback when that message is empty. With
// without_colons set every colon is removed, so that callers can add their own: "Total size:"
// becomes "Total size", and Totals() then appends ": " and the number.
std::string FormText(int number, const std::string& fallback, bool without_colons) {
  std::string t = GetMessageText(number);
  if (t.empty())
    t = fallback;
  if (without_colons)
    t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  return TrimSpaces(t);
}

// ---- birth dates

std::string BirthDateText(int32_t day_number) {
  if (day_number <= 0 || day_number == kNoDate)
    return "";
  int d, m, y;
  DaysToDMY(day_number, d, m, y);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", m % 100, d % 100, y % 100);
  return buf;
}

// Reads MM.DD.YY by its digits alone, so separators do not matter but each part needs two digits:
// "7.4.80" gives four digits and is refused. Empty text means no date and succeeds; on failure
// day_number is left as it was.
bool ParseBirthDate(const std::string& text, int32_t today, int32_t& day_number) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9')
      digits += c;
  if (digits.empty()) {
    day_number = kNoDate;
    return true;
  }
  if (digits.size() != 6)
    return false;
  const int m = std::stoi(digits.substr(0, 2)), d = std::stoi(digits.substr(2, 2)),
            yy = std::stoi(digits.substr(4, 2));
  int td, tm, ty;
  DaysToDMY(today, td, tm, ty);
  // Two digits of a birth year: the latest year with them that is not to come.
  int y = ty - ((ty % 100 - yy + 100) % 100);
  if (m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  const int32_t n = DMYToDays(d, m, y);
  int cd, cm, cy;
  DaysToDMY(n, cd, cm, cy);
  if (cd != d || cm != m) // 31.02. and the like
    return false;
  // With today in 2024, "30" gives 2024 - 94 = 1930 above. "24" gives 2024 itself, which may still
  // lie ahead by month and day; only then does the date go back a century, to 1924.
  day_number = n > today ? DMYToDays(d, m, y - 100) : n;
  return true;
}

// Counts whole years: for a birth on 15 June 1990, 14 June 2024 gives 34 less one, so 33, and the
// next day gives 34. No date, or a birth day after today, gives 0.
int AgeInYears(int32_t birth_day, int32_t today) {
  if (birth_day <= 0 || birth_day == kNoDate)
    return 0;
  int bd, bm, by, td, tm, ty;
  DaysToDMY(birth_day, bd, bm, by);
  DaysToDMY(today, td, tm, ty);
  int age = ty - by;
  if (tm < bm || (tm == bm && td < bd))
    --age;
  return age < 0 ? 0 : age;
}

// ---- user editor

namespace {

TMaskEdit* Field(TDialog& d, int x, int y, int w, const std::string& caption, int max_len,
                 const char* mask = "") {
  d.Add<TLabel>(x, y, 0, caption);
  auto& e = d.Add<TMaskEdit>(x + 16, y, w);
  e.MaxLength = max_len;
  e.EditMask = mask;
  return &e;
}

// A number typed into a digit field; false when it is beyond `max`.
bool NumberField(const TMaskEdit& e, int64_t max, int64_t& value) {
  const std::string t = TrimSpaces(e.Text());
  value = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is within max before the next multiplication and a long
    // run of digits cannot overflow int64_t.
    if (value > max)
      return false;
  }
  return true;
}

constexpr const char* kPasswordMask = "********";

} // namespace

TUserEdForm::TUserEdForm() : Dialog("Edit user parameters", 78, 23) {
  TDialog& d = Dialog;
  Location = Field(d, 2, 1, 50, FormText(151, "Location"), 50);
  Organization = Field(d, 2, 2, 50, FormText(152, "Organization"), 50);
  Address1 = Field(d, 2, 3, 50, FormText(153, "Address 1"), 50);
  Address2 = Field(d, 2, 4, 50, FormText(154, "Address 2"), 50);
  Address3 = Field(d, 2, 5, 50, FormText(155, "Address 3"), 50);
  Comment = Field(d, 2, 6, 56, FormText(156, "Comment"), 80);
  Alias = Field(d, 2, 7, 15, FormText(337, "Alias"), 15);
  Password = Field(d, 40, 7, 15, FormText(157, "Password"), 15);
  Password->PasswordChar = '*';
  Password->Placeholder = kPasswordMask;
  HPhone = Field(d, 2, 8, 15, FormText(158, "Home phone"), 15);
  DPhone = Field(d, 40, 8, 15, FormText(159, "Data phone"), 15);
  Birthdate = Field(d, 2, 9, 8, FormText(160, "Birth date"), 8, "!99.99.00");
  Language = Field(d, 40, 9, 8, FormText(164, "Language"), 8);
  // The mask allows five digits, up to 99999, so Store() still has to hold the level to 65535.
  Security = Field(d, 2, 10, 5, "Security", 5, "99999");
  Flags = Field(d, 40, 10, 35, FormText(161, "Flags"), 35);
  // The edit starts at column 56, where the full 35 columns would pass the dialog's width of 78;
  // 20 end at 76, and MaxLength still allows 35 characters.
  Flags->W = 20;
  Protocol = Field(d, 2, 11, 1, FormText(162, "Protocol"), 1);
  Lines = Field(d, 40, 11, 3, FormText(163, "Screen lines"), 3, "999");
  Downloads = Field(d, 2, 12, 10, FormText(167, "Downloads"), 10, "9999999999");
  DownloadsK = Field(d, 40, 12, 10, FormText(168, "Downloaded KB"), 10, "9999999999");
  Uploads = Field(d, 2, 13, 10, FormText(169, "Uploads"), 10, "9999999999");
  UploadsK = Field(d, 40, 13, 10, FormText(170, "Uploaded KB"), 10, "9999999999");
  TodayK = Field(d, 2, 14, 10, FormText(171, "KB today"), 10, "9999999999");
  TodayK->Enabled = false; // shown only
  MsgsPosted = Field(d, 40, 14, 10, FormText(331, "Messages posted"), 10, "9999999999");
  EmuGroup = &d.Add<TRadioGroup>(2, 16, 40, " " + FormText(165, "Terminal type") + " ");
  EmuGroup->Items = {"ANSI", "AVATAR", "TTY"};
  // The options side by side, each as wide as its caption (the messages
  // file may make them longer), two blanks apart.
  int x = 2;
  // Adds a box and moves x past it: a ten-letter caption at x = 2 takes 4 + 10 = 14 columns, so
  // the next box starts at 18. A box that would pass the dialog's right edge is cut there.
  auto option = [&](const std::string& caption) {
    const int w = 4 + static_cast<int>(caption.size());
    auto* box = &d.Add<TCheckBox>(x, 17, std::min(w, d.W - 1 - x), caption);
    x += w + 2;
    return box;
  };
  More = option(FormText(166, "Page pause"));
  Hotkeys = option(FormText(321, "Hot keys"));
  Frames = option("Frames");
  Guest = option("Guest");
  FSeditor = option("FS editor");
  auto& save = d.Add<TButton>(24, 20, 10, "&Save");
  save.ModalResult = mrOk;
  save.Default = true;
  auto& cancel = d.Add<TButton>(42, 20, 10, "Cancel");
  cancel.ModalResult = mrCancel;
  cancel.Cancel = true;
}

void TUserEdForm::Fill(const TUserRec& u) {
  Dialog.Caption = "Edit user parameters: " + u.Name.str();
  Location->SetText(u.Location.str());
  Organization->SetText(u.Organization.str());
  Address1->SetText(u.Address1.str());
  Address2->SetText(u.Address2.str());
  Address3->SetText(u.Address3.str());
  Comment->SetText(u.Comment.str());
  Alias->SetText(u.Alias.str());
  Password->SetText(""); // a hash: nothing of it is shown
  HPhone->SetText(u.HomePhone.str());
  DPhone->SetText(u.BusinessPhone.str());
  Birthdate->SetText(BirthDateText(u.BirthDay));
  Language->SetText(u.Language.str());
  Security->SetText(std::to_string(u.Security));
  Flags->SetText(u.Flags.str());
  Protocol->SetText(u.Protocol ? std::string(1, static_cast<char>(u.Protocol)) : "");
  Lines->SetText(std::to_string(u.ScreenLines));
  // The record numbers the types differently from the list: 2 is AVATAR, at index 1, and 1 is TTY,
  // at index 2; other values show as ANSI. Store() reverses this, so both must change together.
  EmuGroup->ItemIndex = u.Emulation == 2 ? 1 : u.Emulation == 1 ? 2 : 0;
  More->Checked = u.More != 0;
  Hotkeys->Checked = u.HotKeys != 0;
  Frames->Checked = u.Frames != 0;
  Guest->Checked = u.Guest != 0;
  FSeditor->Checked = u.FSEditor != 0;
  Downloads->SetText(std::to_string(u.Downloads));
  DownloadsK->SetText(std::to_string(u.DownloadKB));
  Uploads->SetText(std::to_string(u.Uploads));
  UploadsK->SetText(std::to_string(u.UploadKB));
  TodayK->SetText(std::to_string(u.TodayKB));
  MsgsPosted->SetText(std::to_string(u.MsgsPosted));
}

// Checks and converts the input, working on a copy so that out changes only when everything has
// succeeded; on failure error holds the text for the sysop. A blank protocol field keeps the
// stored one.
bool TUserEdForm::Store(TUserRec& out, std::string& error) const {
  TUserRec u = out;
  int64_t security, lines;
  if (!NumberField(*Security, 65535, security)) {
    error = "The security level is 0 to 65535";
    return false;
  }
  if (!NumberField(*Lines, 255, lines)) {
    error = "The screen lines are 0 to 255";
    return false;
  }
  // The record is packed: its counters are written by copying the bytes.
  struct Counter {
    const TMaskEdit* field;
    size_t offset;
    const char* name;
  } counters[] = {{Downloads, offsetof(TUserRec, Downloads), "Downloads"},
                  {DownloadsK, offsetof(TUserRec, DownloadKB), "Downloads K"},
                  {Uploads, offsetof(TUserRec, Uploads), "Uploads"},
                  {UploadsK, offsetof(TUserRec, UploadKB), "Uploads K"},
                  {MsgsPosted, offsetof(TUserRec, MsgsPosted), "Messages"}};
  // One slot per row of counters, in the same order; a new row needs a larger array, or the loop
  // below writes past its end.
  int64_t values[5];
  for (size_t i = 0; i < std::size(counters); ++i) {
    if (!NumberField(*counters[i].field, INT32_MAX, values[i])) {
      error = std::string(counters[i].name) + " is 0 to " + std::to_string(INT32_MAX);
      return false;
    }
  }
  // An untouched date keeps its stored day number and with it its century.
  if (Birthdate->Modified) {
    int32_t day = 0;
    // Parsing an unchanged date could move it: a birth in 1915 shows as "15", which in 2024 reads
    // back as 2015.
    if (!ParseBirthDate(Birthdate->Text(), TodayDays(), day)) {
      error = "The birth date is MM.DD.YY";
      return false;
    }
    u.BirthDay = day;
  }
  u.Location = Location->Text();
  u.Organization = Organization->Text();
  u.Address1 = Address1->Text();
  u.Address2 = Address2->Text();
  u.Address3 = Address3->Text();
  u.Comment = Comment->Text();
  u.Alias = Alias->Text();
  u.HomePhone = HPhone->Text();
  u.BusinessPhone = DPhone->Text();
  u.Language = Language->Text();
  u.ScreenLines = static_cast<uint8_t>(lines);
  u.Security = static_cast<uint16_t>(security);
  u.Flags = UpCaseStr(NormalizeSpaces(Flags->Text())).substr(0, 35);
  if (!Protocol->Text().empty())
    u.Protocol = static_cast<uint8_t>(Protocol->Text()[0]);
  u.Emulation = EmuGroup->ItemIndex == 1 ? 2 : EmuGroup->ItemIndex == 2 ? 1 : 0;
  u.More = More->Checked;
  u.HotKeys = Hotkeys->Checked;
  u.Frames = Frames->Checked;
  u.Guest = Guest->Checked;
  u.FSEditor = FSeditor->Checked;
  for (size_t i = 0; i < std::size(counters); ++i) {
    const int32_t v = static_cast<int32_t>(values[i]);
    std::memcpy(reinterpret_cast<char*>(&u) + counters[i].offset, &v, sizeof v);
  }
  // The stored hash changes only for a password the sysop typed.
  if (Password->Modified && !Password->Text().empty() && !SetUserPassword(u, Password->Text())) {
    error = "The password could not be stored";
    return false;
  }
  out = u;
  return true;
}

// ---- security

TSecurityForm::TSecurityForm() : Dialog("Security", 36, 7) {
  Dialog.Add<TLabel>(2, 1, 0, FormText(30, "Security &level:"));
  Level = &Dialog.Add<TMaskEdit>(22, 1, 5);
  Level->EditMask = "!99999";
  auto& ok = Dialog.Add<TButton>(5, 4, 10, "&OK");
  ok.ModalResult = mrOk;
  ok.Default = true;
  auto& cancel = Dialog.Add<TButton>(20, 4, 10, "Cancel");
  cancel.ModalResult = mrCancel;
  cancel.Cancel = true;
}

// Refuses blank text, unlike the user editor, where NumberField() lets a blank count as 0. level
// is written only on success.
bool TSecurityForm::Value(uint16_t& level, std::string& error) const {
  int64_t v = 0;
  if (TrimSpaces(Level->Text()).empty() || !NumberField(*Level, 65535, v)) {
    error = "The security level is 0 to 65535";
    return false;
  }
  level = static_cast<uint16_t>(v);
  return true;
}

// ---- tag list

TTagListForm::TTagListForm() : Dialog("Tagged files", 70, 20) {
  List = &Dialog.Add<TListBox>(2, 1, 64);
  List->H = 11;
  List->OnClick = [this] { ShowSizeHint(); };
  TotalFiles = &Dialog.Add<TLabel>(2, 13, 40);
  TotalSize = &Dialog.Add<TLabel>(2, 14, 40);
  EstimatedTime = &Dialog.Add<TLabel>(36, 13, 32);
  ConnectSpeed = &Dialog.Add<TLabel>(36, 14, 32);
  AddButton = &Dialog.Add<TButton>(8, 17, 10, "&Add");
  DelButton = &Dialog.Add<TButton>(28, 17, 10, "&Del");
  auto& ok = Dialog.Add<TButton>(48, 17, 10, "&OK");
  ok.ModalResult = mrOk;
  // OK also serves as the Cancel button: additions and deletions have already reached TagList, so
  // there is nothing to take back.
  ok.Cancel = true;
  ok.OnClick = [this] { List->Hint.clear(); };
  AddButton->OnClick = [this] {
    TFileDialog fd;
    fd.Title = "Add file";
    fd.Filters = {"*"};
    if (fd.Execute() && !fd.Files.empty())
      AddFile(fd.Files.front());
  };
  DelButton->OnClick = [this] { DeleteSelected(); };
}

void TTagListForm::Totals() {
  TotalFiles->Caption = FormText(216, "Tagged files", true) + ": " + std::to_string(TagList.Count);
  TotalSize->Caption = FormText(217, "Total size", true) + ": " + std::to_string(TaggedBytes);
}

// Rebuilds the box from TagList. Row i stands for TagList entry i, and deletion and the size hint
// rely on that, so the two must change together. An empty list selects nothing (-1).
void TTagListForm::Fill(int32_t connect_speed, const std::string& estimated) {
  List->Items.clear();
  for (int32_t i = 0; i < TagList.Count; ++i)
    List->Items.push_back(static_cast<TTagEntry*>(TagList.At(i))->FileName);
  List->ItemIndex = List->Items.empty() ? -1 : 0;
  List->TopIndex = 0;
  Totals();
  EstimatedTime->Caption = FormText(218, "Estimated time", true) + ": " + estimated;
  ConnectSpeed->Caption =
      FormText(28, "Connect speed", true) + ": " + std::to_string(connect_speed);
}

void TTagListForm::AddFile(const std::string& path) {
  TTagEntry e{};
  e.FileName = path;
  e.FreeDownload = 0;
  // FileSize is 32 bits wide, so a larger file is recorded as INT32_MAX: 3,000,000,000 bytes count
  // as 2,147,483,647.
  e.FileSize = static_cast<int32_t>(std::min<int64_t>(FileSizeOf(path), INT32_MAX));
  e.FileArea = -10;
  e.FileGroup = 10;
  // The list keeps pointers and e ends with this call, so the list is given a copy.
  TagList.Insert(CopyTagRecord(e));
  TaggedBytes += e.FileSize;
  // The list keeps its order; the box shows it as it now is.
  List->Items.clear();
  for (int32_t i = 0; i < TagList.Count; ++i) {
    List->Items.push_back(static_cast<TTagEntry*>(TagList.At(i))->FileName);
    if (List->Items.back() == path)
      List->ItemIndex = i; // the new entry is the selected one
  }
  Totals();
  Dialog.Changed();
}

// Removes the selected entry from both TagList and the box. The selection keeps its index, which
// is now the next file, or moves to the new last row; deleting the only entry leaves -1.
void TTagListForm::DeleteSelected() {
  const int i = List->ItemIndex;
  if (i < 0 || i >= TagList.Count)
    return;
  TagList.FreeAt(i);
  List->Items.erase(List->Items.begin() + i);
  if (List->ItemIndex >= static_cast<int>(List->Items.size()))
    List->ItemIndex = static_cast<int>(List->Items.size()) - 1;
  // Summed anew in 64 bits, because the sizes together can pass the 32-bit range: two entries of
  // 2,000,000,000 make 4,000,000,000, which is stored as INT32_MAX.
  int64_t total = 0;
  for (int32_t k = 0; k < TagList.Count; ++k)
    total += static_cast<TTagEntry*>(TagList.At(k))->FileSize;
  TaggedBytes = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  Totals();
  Dialog.Changed();
}

void TTagListForm::ShowSizeHint() {
  const int i = List->ItemIndex;
  if (i < 0 || i >= TagList.Count)
    return;
  List->Hint = std::to_string(static_cast<TTagEntry*>(TagList.At(i))->FileSize) + " bytes";
  EstimatedTime->Hint = List->Hint;
}

// ---- user information

TInfoForm::TInfoForm() : Dialog("User information", 60, 16) {
  for (int i = 0; i < 11; ++i)
    Lines[i] = &Dialog.Add<TLabel>(2, 1 + i, 56);
  auto& ok = Dialog.Add<TButton>(25, 13, 10, "&OK");
  ok.ModalResult = mrOk;
  ok.Default = ok.Cancel = true;
}

void TInfoForm::Fill(const TUserRec& u, int32_t connect_speed, int32_t today) {
  auto date = [](int32_t day) {
    if (day <= 0 || day == kNoDate)
      return std::string();
    int d, m, y;
    DaysToDMY(day, d, m, y);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", m, d, y);
    return ConvertDateMask(buf, "MM-DD-YYYY", MainConfig.DATE_MASK.str());
  };
  // Each row is a caption's message number, its fallback and the value, in screen order. Lines
  // holds 11 labels and ten are used here; an eleventh row would take the label that is cleared at
  // the end.
  struct Row {
    int number;
    const char* fallback;
    std::string value;
  } rows[] = {
      {28, "Connect speed", std::to_string(connect_speed)},
      {344, "User name", u.Name.str()},
      {202, "Birth date", date(u.BirthDay)},
      {203, "Age", std::to_string(AgeInYears(u.BirthDay, today))},
      {204, "CPS", std::to_string(u.LastCPS)},
      {206, "Location", u.Location.str()},
      // A hash is kept: a fixed mask, saying nothing of the length.
      {207, "Password", UserHasPassword(u) ? kPasswordMask : ""},
      {208, "Security", std::to_string(u.Security)},
      {209, "Last call", date(u.LastCallDay)},
      {210, "First call", date(u.FirstCallDay)},
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string label = FormText(r.number, r.fallback, true);
    // Pads or cuts each label to 16 characters so that the values line up in one column: "Age"
    // gets 13 blanks.
    label.resize(16, ' ');
    Lines[i++]->Caption = label + r.value;
  }
  Lines[10]->Caption.clear();
}

// ---- file picker

bool TFileDialog::Execute() {
  // Runs the picker until files are chosen or it is cancelled, and returns true only with at least
  // one path in Files. Filters must hold at least one mask, since it is indexed here and its size
  // is the divisor in the F2 step.
  Files.clear();
  std::string dir = InitialDir;
  if (dir.empty()) {
    char cwd[4096];
    dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  // From here on dir ends in a slash, because names are appended straight to it.
  if (dir.back() != '/')
    dir += '/';
  size_t filter = 0;
  // Holds paths with their directory, so marks survive a change of directory or mask and files
  // from several directories can be returned together.
  std::vector<std::string> marked;
  TDialog d(Title, 72, 22);
  auto& name = d.Add<TMaskEdit>(2, 1, 60, "&Name");
  name.MaxLength = 255;
  auto& list = d.Add<TListBox>(2, 3, 66);
  list.H = 14;
  auto& info = d.Add<TLabel>(2, 17, 66);
  auto& ok = d.Add<TButton>(14, 19, 10, "&OK");
  ok.ModalResult = mrOk;
  ok.Default = true;
  auto& cancel = d.Add<TButton>(44, 19, 10, "Cancel");
  cancel.ModalResult = mrCancel;
  cancel.Cancel = true;
  std::vector<std::pair<std::string, bool>> entries; // name, is a directory
  // Reads dir afresh and puts the selection on the first row. entries and list.Items get the same
  // order, because the handlers use the row index to look up the entry. A directory that cannot be
  // opened still shows "..".
  auto load = [&] {
    entries.clear();
    entries.push_back({"..", true});
    if (DIR* dp = opendir(dir.c_str())) {
      while (dirent* de = readdir(dp)) {
        std::string n = de->d_name;
        if (n == "." || n == "..")
          continue;
        struct stat st {};
        if (stat((dir + n).c_str(), &st) != 0)
          continue;
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !MatchFileMask(n, Filters[filter]))
          continue;
        entries.push_back({n, is_dir});
      }
      closedir(dp);
    }
    // Sorting starts after the first entry, which keeps ".." on top; directories come before
    // files, each group by name.
    std::sort(entries.begin() + 1, entries.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second : a.first < b.first;
    });
    list.Items.clear();
    for (auto& [n, is_dir] : entries) {
      const bool on = std::find(marked.begin(), marked.end(), dir + n) != marked.end();
      list.Items.push_back((on ? "* " : "  ") + n + (is_dir ? "/" : ""));
    }
    list.ItemIndex = 0;
    list.TopIndex = 0;
    info.Caption =
        dir + "  [" + Filters[filter] + "]  F2: next mask" + (MultiSelect ? ", Space: mark" : "");
  };
  load();
  // Enter on a directory goes into it; on a file it chooses the file.
  ok.ModalResult = mrNone;
  // Decides in order: typed text, then marked files, then the highlighted row. Typed text may be a
  // directory to enter, a mask to filter by or an existing file to choose; anything else leaves
  // the dialog open.
  ok.OnClick = [&] {
    const std::string typed = TrimSpaces(name.Text());
    if (!typed.empty()) {
      std::string p = typed[0] == '/' ? typed : dir + typed;
      struct stat st {};
      if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dir = p.back() == '/' ? p : p + "/";
        name.SetText("");
        load();
        return;
      }
      if (typed.find_first_of("*?") != std::string::npos) {
        Filters.insert(Filters.begin(), typed);
        filter = 0;
        name.SetText("");
        load();
        return;
      }
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) { // existing files only
        Files.push_back(p);
        d.ModalResult = mrOk;
      }
      return;
    }
    if (!marked.empty()) {
      Files = marked;
      d.ModalResult = mrOk;
      return;
    }
    if (list.ItemIndex < 0 || list.ItemIndex >= static_cast<int>(entries.size()))
      return;
    // n refers into entries, which load() clears, so it must not be used after that call.
    auto& [n, is_dir] = entries[static_cast<size_t>(list.ItemIndex)];
    if (is_dir) {
      if (n == "..") {
        if (dir.size() > 1) {
          // Going up drops the slash and then the last name: "/usr/lib/" becomes "/usr/lib" and
          // then "/usr/". The root, one character long, stays as it is.
          dir.pop_back();
          dir = dir.substr(0, dir.rfind('/') + 1);
        }
      } else {
        dir += n + "/";
      }
      load();
      return;
    }
    Files.push_back(dir + n);
    d.ModalResult = mrOk;
  };
  d.SetFocus(list);
  // F2 the next mask; Space marks a file when several may be chosen.
  d.OnKey = [&](const TKey& k) -> bool {
    if (k.Vk == kVkF1 + 1) {
      filter = (filter + 1) % Filters.size();
      load();
      d.Changed();
      return true;
    }
    // Row 0 is "..", which cannot be marked.
    if (MultiSelect && k.Vk == 0 && k.Ch == ' ' && d.Focused() == &list && list.ItemIndex > 0) {
      auto& [n, is_dir] = entries[static_cast<size_t>(list.ItemIndex)];
      if (!is_dir) {
        const std::string p = dir + n;
        auto it = std::find(marked.begin(), marked.end(), p);
        if (it == marked.end())
          marked.push_back(p);
        else
          marked.erase(it);
        // The reload redraws the "* " marks but sends the selection to the first row, so the
        // position is saved before it and put back after.
        const int keep = list.ItemIndex, top = list.TopIndex;
        load();
        list.ItemIndex = keep, list.TopIndex = top;
        d.Changed();
      }
      return true;
    }
    // Typing in the list is a name or a path for the name field, never the
    // buttons' letters (an "o" would press OK on "../").
    if (d.Focused() == &list && k.Vk == 0 && !k.Alt && k.Ch > ' ' && k.Ch != 127 && k.Ch != 255) {
      // The key that moves the focus is handed on as well, so the first letter typed is not lost.
      d.SetFocus(name);
      name.Key(k);
      d.Changed();
      return true;
    }
    // Enter in the list picks the entry.
    if (k.Vk == 0 && k.Ch == kChEnter && d.Focused() == &list) {
      ok.Click();
      d.Changed();
      return true;
    }
    return false;
  };
  const TModalResult r = ShowModal(d);
  return r == mrOk && !Files.empty();
}

// ---- help, command line, about

const std::vector<std::string>& HelpLines() {
  static std::vector<std::string> lines;
  static bool loaded = false;
  if (!loaded) {
    // Set before reading, so a failed load leaves an empty list and is not tried again.
    loaded = true; // read on the first showing only
    TStringCollection coll;
    if (LoadResSection(MsgFilePath, coll, "Help", false, VersionBanner))
      for (int32_t i = 0; i < coll.Count; ++i)
        lines.push_back(ItemToShortString(coll.At(i)));
  }
  return lines;
}

namespace {
void ShowLines(const std::string& caption, const std::vector<std::string>& lines, int w, int h) {
  TDialog d(caption, w, h);
  auto& memo = d.Add<TMemo>(2, 1, w - 4);
  memo.H = h - 5;
  memo.Lines = lines;
  auto& ok = d.Add<TButton>(w / 2 - 5, h - 3, 10, "&OK");
  ok.ModalResult = mrOk;
  ok.Default = ok.Cancel = true;
  d.SetFocus(memo);
  ShowModal(d);
}
} // namespace

void ShowHelpForm() { ShowLines("Program keys", HelpLines(), 76, 22); }

// Splits the text at line feeds. Blank lines are kept, but a closing line feed adds none: "a\nb\n"
// gives two lines. help_text must not be null.
void ShowCommandLineForm(const char* help_text) {
  std::vector<std::string> lines;
  std::string s = help_text;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  // ShowLines() gives the text h - 5 rows, so six extra leave one spare: ten lines make a height
  // of 16 and 11 text rows.
  ShowLines("Command line", lines, 70, static_cast<int>(lines.size()) + 6);
}

void ShowCommandLineHelp(const char* help_text) {
  const char* ui = std::getenv("VELTRIN_UI");
  std::unique_ptr<TConsoleView> view;
  if ((ui == nullptr || std::string(ui) != "none") && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
    view = CreateConsoleView(false);
  // Without a view that can show a window the help is printed, so output sent to a file or pipe
  // stays plain text.
  if (view == nullptr || dynamic_cast<THeadlessConsoleView*>(view.get()) != nullptr) {
    std::fputs(help_text, stdout);
    return;
  }
  // No main window yet: the view's keys are read here until the window closes.
  TColorConsole surface;
  surface.SetView(view.get());
  // Waits up to 200 ms for input and then polls the view in either case, so an idle window does
  // not keep the processor busy.
  TViewDialogHost host(*view, [&view] {
    pollfd p{view->InputFd(), POLLIN, 0};
    poll(&p, 1, 200);
    view->PollInput();
    return true;
  });
  TDialogHost* saved = DialogHost();
  SetDialogHost(&host);
  ShowCommandLineForm(help_text);
  // host is a local, so the earlier one must be back in place before this function returns.
  SetDialogHost(saved);
}

} // namespace vel
