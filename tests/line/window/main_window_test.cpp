/*
 * Drives the sysop's window, its dialogs and the form that ties them together without a real
 * screen: keys go in as TKey values, and results are read from fields, captions or the text of a
 * cell canvas. Tests of one window or dialog build it locally, while those that need the whole
 * form bracket their work with CreateMainForm and EndMainForm and reach it through MainForm(). The
 * tag list, its byte total, the message texts, the date mask and the service hooks are globals, so
 * a test that uses them sets them up first and puts them back or empties them at the end.
 */
#include "line/window/window_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/window/main_window.h"
#include "line/window/sysop_controls.h"
#include "line/window/sysop_dialogs.h"
#include "platform/screen/dialogs.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
using plat::TKey;

// Pairs a control group with the command of its button, then looks up the menu items by their
// Group. A menu item that carries the wrong group is not noticed here, because the lookup goes by
// that same field.
TEST(MainWindow, EnableRulesSwitchButtonAndMenuItemsTogether) {
  TMainWindow w;
  struct Case {
    TControlGroup group;
    TMainCommand command;
  } cases[] = {
      {cgInit, cmInit},         {cgLocal, cmLocal},       {cgSendFile, cmSendFile},
      {cgBugEmu, cmBugEmu},     {cgChat, cmChat},         {cgExit, cmExit},
      {cgFont, cmFont},         {cgLockout, cmLockout},   {cgShowFile, cmShowFile},
      {cgHelp, cmHelp},         {cgUserInfo, cmUserInfo}, {cgEditUser, cmEditUser},
      {cgSecurity, cmSecurity}, {cgTagList, cmTagList},   {cgAnswer, cmAnswer},
      {cgBreak, cmBreak},
  };
  // A round switches its group off and on again, so the next one does not start with a control
  // left disabled by the last.
  for (const auto& c : cases) {
    w.SetEnabled(c.group, false);
    EXPECT_FALSE(w.CommandEnabled(c.command)) << c.command;
    // Every menu item of the group goes with its button.
    for (const auto* menu : {&w.WorkMenu, &w.WaitMenu})
      for (const TMenuItem& m : *menu)
        if (m.Group == c.group) {
          EXPECT_FALSE(w.CommandEnabled(m.Command)) << m.Name;
        }
    w.SetEnabled(c.group, true);
    EXPECT_TRUE(w.CommandEnabled(c.command)) << c.command;
  }
  EXPECT_TRUE(w.CommandEnabled(cmIncTime)) << "the time keys have no group";
}

// The bar as the sysop reads it: every label whole where the width has
// room for it, a blank at least between two, nothing beyond the edge.
TEST(MainWindow, WorkButtonsShareTheBarByItsWidth) {
  struct Case {
    int width;
    const char* shows; // the bar's text from the Edit button to the Show file one
  } cases[] = {
      {200, "E Edit"}, // room for the keys and Alt letters
      {120, "E Edit  S Security  T TagList  PgUp Send  I Show file"},
      {100, "Edit Security TagList PgUp Send Show file"}, // the Alt letters marked only
      {80, "Edit Security TagList Send Show file"},       // the captions alone
      {40, nullptr},                                      // cut, but apart and inside
  };
  // A new window for each width keeps the layout of one round out of the next. ButtonPanelResize
  // has to come before DrawTop, since the positions checked further down are those it leaves in
  // WorkButtons.
  for (const auto& c : cases) {
    TMainWindow w;
    w.InCall = true;
    w.ButtonPanelResize(c.width);
    plat::TCellCanvas canvas;
    w.DrawTop(canvas, c.width);
    const std::string bar = canvas.RowText(1);
    if (c.shows != nullptr) {
      EXPECT_NE(bar.find(c.shows), std::string::npos) << c.width << ": " << bar;
      EXPECT_NE(bar.find("Hangup"), std::string::npos) << c.width << ": " << bar;
    }
    // Minus one means that no gap has been measured yet: the first pair only sets the value, and
    // from the second pair on each gap must equal the one before it.
    int gap = -1;
    for (size_t i = 1; i < w.WorkButtons.size(); ++i) {
      const TKeyButton& a = w.WorkButtons[i - 1];
      const int between = w.WorkButtons[i].Left - (a.Left + a.Width);
      EXPECT_GE(between, c.width >= 25 ? 1 : 0) << c.width << " after " << a.Name;
      if (gap >= 0) {
        EXPECT_EQ(between, gap) << c.width << ": equal gaps";
      }
      gap = between;
    }
    EXPECT_GE(w.WorkButtons.front().Left, 0) << c.width;
    EXPECT_LE(w.WorkButtons.back().Left + w.WorkButtons.back().Width, c.width) << c.width;
  }
}

// The same key may mean different things on the two bars: Alt+L is cmLockout during a call but
// cmLocal while waiting, and F3 takes time away in a call but does nothing outside it. Letters are
// given in both cases, 'l' and 'T', to show that case does not matter.
TEST(MainWindow, KeysOfTheWorkAndWaitBars) {
  TMainWindow w;
  struct Case {
    bool in_call;
    TKey key;
    TMainCommand command;
  } cases[] = {
      {true, {plat::kVkF1, 0, false}, cmHelp},
      {true, {plat::kVkF1 + 1, 0, false}, cmUserInfo},
      {true, {plat::kVkF1 + 2, 0, false}, cmDecTime},
      {true, {plat::kVkF1 + 3, 0, false}, cmIncTime},
      {true, {plat::kVkF1 + 4, 0, false}, cmDecFiles},
      {true, {plat::kVkF1 + 5, 0, false}, cmIncFiles},
      {true, {plat::kVkF10, 0, false}, cmShowStatusbar},
      {true, {plat::kVkPrior, 0, false}, cmNone}, // the session's sysop key
      {true, {0, 'l', true}, cmLockout},
      {true, {0, 'T', true}, cmTagList},
      {true, {0, 'h', true}, cmExit},
      {true, {0, 'l', false}, cmNone}, // a plain letter is the console's
      {false, {0, 'i', true}, cmInit},
      {false, {0, 'a', true}, cmAnswer},
      {false, {0, 'b', true}, cmBreak},
      {false, {0, 'l', true}, cmLocal},
      {false, {plat::kVkF1 + 2, 0, false}, cmNone},
  };
  for (const auto& c : cases) {
    w.InCall = c.in_call;
    EXPECT_EQ(w.CommandForKey(c.key), c.command)
        << c.in_call << " vk " << c.key.Vk << " ch " << c.key.Ch;
  }
}

// Follows one panel through a batch, where the second argument of Status is 1 at the start, 0 for
// progress and 2 at the end. The start brings up the protocol page and the end returns to the main
// screen.
TEST(TransferPanel, AResumeShowsItsLineAndARateFromTheResumePoint) {
  TMainWindow w;
  TTransferPanel p;
  p.Text = [](int n) { return "<" + std::to_string(n) + ">"; };
  TTransferSnapshot s;
  s.ProtocolName = "Zmodem";
  p.Status(s, 1, 300000, w); // batch start with the tagged bytes
  EXPECT_EQ(w.ActivePage, pgProtocol);
  EXPECT_TRUE(w.PageVisible[pgProtocol]);
  EXPECT_NE(w.ProtText1.find(" Internal Zmodem"), std::string::npos);

  s.FileName = "/tmp/in/file.zip";
  s.Receiving = true;
  s.FileLength = 300000;
  s.InitialPosition = 100000;
  s.BytesTransferred = 200000;
  s.ElapsedTicks = 182; // ten seconds
  s.BlockLength = 1024;
  // Only 200000 - 100000 = 100000 bytes were moved in this session, in 182 ticks or ten seconds,
  // hence 10000 a second. The 100000 bytes still to come take 10 seconds and the whole 300000
  // would take 30. The bars do count the resumed part: 200000 of 300000 is 66.6 percent, cut to
  // 66.
  p.Status(s, 0, 0, w);
  ASSERT_EQ(w.Memo2.size(), 2u);
  EXPECT_EQ(w.Memo2[0], "<201>FILE.ZIP (300000<34>)");
  EXPECT_EQ(w.Memo2[1], "<198> 100000");
  EXPECT_EQ(w.Rate, "10000") << "the resumed bytes are not counted";
  EXPECT_EQ(w.TimeLeft, SecsToHMSStr(10));
  EXPECT_EQ(w.Time, SecsToHMSStr(30));
  EXPECT_EQ(w.FileBar, 66);
  EXPECT_EQ(w.TotalBar, 66);
  EXPECT_EQ(w.FileDate, "Unknown");
  EXPECT_EQ(w.FileName, "/TMP/IN/FILE.ZIP");

  p.Status(s, 0, 0, w); // the same file: no second header
  EXPECT_EQ(w.Memo2.size(), 2u);
  // Two edge cases at once: no time has passed, which must not lead to a division by zero, and the
  // resume point of 250000 lies beyond the 200000 bytes reported, which would make the difference
  // negative.
  s.ElapsedTicks = 0;
  s.InitialPosition = 250000; // a rate never goes below 0
  p.Status(s, 0, 0, w);
  EXPECT_EQ(w.Rate, "0");
  p.Status(s, 2, 0, w);
  EXPECT_EQ(w.ActivePage, pgMainScreen);
}

// The page as drawn: the caption, both bars inside the frame, the transfer
// log under it; a file the component gives no date takes its own.
TEST(TransferPanel, ThePageShowsTheFileItsEndAndTheLog) {
  veltest::TempDir dir;
  const std::string file = dir.write("big.zip", std::string(1000, 'b'));
  // Uses the window and panel of the global form rather than local ones, so EndMainForm must close
  // the test.
  CreateMainForm();
  TMainWindow& w = MainForm().Window;
  TTransferPanel& p = MainForm().Panel;
  TTransferSnapshot s;
  p.Status(s, 1, 1000, w);
  w.ProtBox = " DownLoad ";
  s.FileName = file;
  s.FileLength = 1000;
  s.BytesTransferred = 810; // the last progress report
  s.ElapsedTicks = 18;
  p.Status(s, 0, 0, w);
  EXPECT_NE(w.FileDate, "Unknown") << "the file's own date";
  w.AddProtocolLine("ZS: File BIG.ZIP 1000b 1000 CPS Ok");
  // The last progress report stopped at 810 of 1000 bytes. A successful end has to bring position
  // and bars to the full length itself, or the page would stay at 81 percent.
  p.FileEnded(s, true, 1000, w);
  EXPECT_EQ(w.FileBar, 100);
  EXPECT_EQ(w.TotalBar, 100);
  EXPECT_EQ(w.FPos, "1000");
  plat::TCellCanvas c;
  w.DrawPage(c, 80, 25);
  EXPECT_NE(c.RowText(0).find(" DownLoad "), std::string::npos) << c.RowText(0);
  EXPECT_NE(c.RowText(12).find("100%"), std::string::npos) << c.RowText(12);
  EXPECT_NE(c.RowText(13).find("Total"), std::string::npos) << c.RowText(13);
  EXPECT_EQ(c.At(0, 14).Ch, 0xC8) << "the frame's bottom under the Total bar";
  std::string below;
  for (int y = 15; y < 25; ++y)
    below += c.RowText(y) + "\n";
  EXPECT_NE(below.find("ZS: File BIG.ZIP"), std::string::npos) << below;
  EndMainForm();
}

// The page's captions are the messages file's, without their colons; the
// values move past the longest.
TEST(TransferPanel, CaptionsComeFromTheMessagesFile) {
  const std::map<int, std::string> texts = {{95, "Protokoll:"},
                                            {93, "Dateiname:"},
                                            {98, "Dateidatum:"},
                                            {97, "Dateigroesse:"},
                                            {101, "Dauer:"},
                                            {103, "Restzeit:"},
                                            {99, "Blockgroesse:"},
                                            {100, "Fehler:"},
                                            {105, "Rate (Z/s):"},
                                            {104, "Position:"},
                                            {106, "Dateifortschritt:"},
                                            {194, "Gesamtfortschritt:"},
                                            {199, "Zustand:"}};
  TMainWindow w;
  // Numbers outside the map give an empty string. The map holds the captions looked for on the
  // page, in German so that they cannot be mistaken for built-in English ones.
  w.Localize([&](int n) {
    const auto it = texts.find(n);
    return it == texts.end() ? std::string() : it->second;
  });
  w.PageVisible[pgProtocol] = true;
  w.SelectPage(pgProtocol);
  w.FileName = "README.TXT";
  plat::TCellCanvas c;
  w.DrawPage(c, 80, 25);
  std::string page;
  for (int y = 0; y < 25; ++y)
    page += c.RowText(y) + "\n";
  for (const auto& [number, text] : texts) {
    std::string caption = text;
    caption.erase(std::remove(caption.begin(), caption.end(), ':'), caption.end());
    EXPECT_NE(page.find(caption), std::string::npos) << number << "\n" << page;
    EXPECT_EQ(page.find(caption + ":"), std::string::npos) << number << "\n" << page;
  }
  EXPECT_EQ(page.find("File name"), std::string::npos) << page;
  // The longest caption, "Gesamtfortschritt", has 17 characters, so the value must start at column
  // 3 + 17 = 20. A shorter caption such as "Dateiname" leaves its value in that same column.
  EXPECT_EQ(c.RowText(3).find("README.TXT"), 3 + std::strlen("Gesamtfortschritt")) << page;
}

// ---- dialogs

TUserRec SampleUser() {
  // Value-initialised, so that fields not set below have defined contents when whole records are
  // compared with memcmp.
  TUserRec u{};
  u.Name = "Ivan Petrov";
  u.Location = "Tver";
  // Two digits of this year read as the latest such year give 2020.
  u.BirthDay = DMYToDays(17, 3, 1920);
  u.Security = 20;
  u.ScreenLines = 24;
  u.Downloads = 7;
  u.Emulation = 2;
  u.Protocol = 'Z';
  u.Flags = "AB";
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which does not
  // compile in a function that returns a record.
  EXPECT_TRUE(SetUserPassword(u, "secret"));
  return u;
}

// Sends the characters one by one as plain keys, so the field's mask and length limit act as they
// do for a sysop; SetText would not prove that.
void Type(plat::TMaskEdit& e, const std::string& s) {
  for (char c : s)
    e.Key(TKey{0, static_cast<uint8_t>(c), false});
}
void Retype(plat::TMaskEdit& e, const std::string& s) {
  e.SetText("");
  Type(e, s);
}

// The field shows 1920 as "20", which read back on its own means 2020. Store must therefore notice
// that the text is unchanged and keep the old day, and likewise keep the hash when no password was
// typed.
TEST(UserEditor, SaveWithoutChangesLeavesTheRecordByteForByte) {
  const TUserRec before = SampleUser();
  TUserEdForm f;
  f.Fill(before);
  EXPECT_EQ(f.Birthdate->Text(), "03.17.20");
  TUserRec after = before;
  std::string error;
  ASSERT_TRUE(f.Store(after, error)) << error;
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0)
      << "the century of the birth date and the password hash are kept";
  // The unary plus hands gtest a plain value instead of a reference to the record's own field.
  EXPECT_EQ(+after.BirthDay, DMYToDays(17, 3, 1920));
}

TEST(UserEditor, PasswordChangesOnlyWhenTyped) {
  const TUserRec before = SampleUser();
  TUserEdForm f;
  f.Fill(before);
  EXPECT_EQ(f.Password->Text(), "") << "nothing of the hash is shown";
  // Eight stars although the sample password "secret" has six letters, so the placeholder does not
  // give away the length.
  EXPECT_EQ(f.Password->Placeholder, "********");
  Type(*f.Password, "newpass");
  TUserRec after = before;
  std::string error;
  ASSERT_TRUE(f.Store(after, error)) << error;
  EXPECT_TRUE(VerifyUserPassword(after, "newpass"));
  EXPECT_FALSE(VerifyUserPassword(after, "secret"));
}

// Tries the limits of the number fields from both sides. Cut to its width, 99999 would become
// 34463 in a 16-bit level, and 256 lines would become 0 in a byte; such input must be refused with
// a message instead.
TEST(UserEditor, ValuesBeyondTheirFieldsAreRefusedNeverWrapped) {
  struct Case {
    const char* what;
    // A pointer to the form's member, not to an edit field: the form is built anew in each round,
    // and f.*c.field finds the field in the form of that round.
    plat::TMaskEdit* TUserEdForm::*field;
    const char* typed;
    bool ok;
  } cases[] = {
      {"level 65535 fits", &TUserEdForm::Security, "65535", true},
      {"level 99999 does not", &TUserEdForm::Security, "99999", false},
      {"lines 255 fit", &TUserEdForm::Lines, "255", true},
      {"lines 256 do not", &TUserEdForm::Lines, "256", false},
      {"a counter of 2147483647 fits", &TUserEdForm::Downloads, "2147483647", true},
      {"a counter of 2147483648 does not", &TUserEdForm::UploadsK, "2147483648", false},
      {"a birth date of 02.30. is none", &TUserEdForm::Birthdate, "023090", false},
  };
  for (const auto& c : cases) {
    const TUserRec before = SampleUser();
    TUserEdForm f;
    f.Fill(before);
    Retype(*(f.*c.field), c.typed);
    TUserRec after = before;
    std::string error;
    EXPECT_EQ(f.Store(after, error), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.what;
      // Compares the whole record, so a refusal must come before anything is stored, not halfway
      // through the fields.
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.what << ": unchanged";
    }
  }
  // And the fields take no more than their places.
  TUserEdForm f;
  f.Fill(SampleUser());
  // Keys beyond the fifth place are dropped, which keeps the text short but still lets 99999
  // through; the range check in Store is needed as well.
  Retype(*f.Security, "1234567");
  EXPECT_EQ(f.Security->Text(), "12345");
  Retype(*f.Location, std::string(60, 'x'));
  EXPECT_EQ(f.Location->Text().size(), 50u);
}

TEST(UserEditor, ChangedFieldsAreStored) {
  TUserEdForm f;
  f.Fill(SampleUser());
  Retype(*f.Location, "Moscow");
  // Lower-case flags with uneven blanks must end up in capitals with one blank between them.
  Retype(*f.Flags, "a  c   d");
  f.Birthdate->SetText("");
  // Home moves the cursor to the first place of the date mask, so the six digits fill month, day
  // and year in that order.
  f.Birthdate->Key(TKey{plat::kVkHome, 0, false});
  Type(*f.Birthdate, "120199");
  // The position of the button is not the stored value: item 2 is saved as Emulation 1. The sample
  // record holds 2, so a Store that copied the index would leave 2 and fail below.
  f.EmuGroup->ItemIndex = 2; // TTY
  TUserRec u = SampleUser();
  std::string error;
  ASSERT_TRUE(f.Store(u, error)) << error;
  EXPECT_EQ(u.Location.str(), "Moscow");
  EXPECT_EQ(u.Flags.str(), "A C D");
  int d, m, y;
  DaysToDMY(u.BirthDay, d, m, y);
  EXPECT_EQ(y, 1999) << "a changed date takes the century that is not to come";
  EXPECT_EQ(+u.Emulation, 1);
  EXPECT_TRUE(VerifyUserPassword(u, "secret"));
}

// A birth date a caller typed under the board's DATE_MASK: the editor's
// field is MM.DD.YY whatever the mask, the information window shows the
// mask's form, and either way it is the same day the caller meant.
TEST(UserEditor, BirthDatesUnderTheBoardsDateMask) {
  struct Case {
    const char* mask;
    const char* typed;   // at the registration's question
    const char* editor;  // MM.DD.YY
    const char* retyped; // into the editor, meaning the same day
  } cases[] = {
      {"DD-MM-YY", "01-02-80", "02.01.80", "020180"},
      {"MM-DD-YY", "01-02-80", "01.02.80", "010280"},
      {"DD.MM.YYYY", "31.12.1999", "12.31.99", "123199"},
  };
  // The mask belongs to the global configuration and is put back after the loop.
  const std::string saved_mask = MainConfig.DATE_MASK.str();
  for (const Case& c : cases) {
    MainConfig.DATE_MASK = c.mask;
    ASSERT_TRUE(ValidDateMask(c.typed, c.mask)) << c.mask;
    int mm = 0, dd = 0, yy = 0;
    ParseDateMask(c.typed, c.mask, mm, dd, yy);
    TUserRec u = SampleUser();
    // The first two rows type the same text and mean different days: "01-02-80" is 1 February
    // under DD-MM-YY, shown as 02.01.80 in the editor, and 2 January under MM-DD-YY, shown as
    // 01.02.80. ExpandYear also has to take the four-digit year that the third mask yields.
    u.BirthDay = DMYToDays(dd, mm, ExpandYear(yy));
    const int32_t day = u.BirthDay;
    TUserEdForm f;
    f.Fill(u);
    EXPECT_EQ(f.Birthdate->Text(), c.editor) << c.mask;
    std::string error;
    ASSERT_TRUE(f.Store(u, error)) << error;
    EXPECT_EQ(+u.BirthDay, day) << c.mask << ": kept";
    Retype(*f.Birthdate, c.retyped);
    ASSERT_TRUE(f.Store(u, error)) << error;
    EXPECT_EQ(+u.BirthDay, day) << c.mask << ": typed into the editor";
    TInfoForm info;
    info.Fill(u, 0, DMYToDays(16, 3, 2026));
    std::string all;
    for (auto* l : info.Lines)
      all += l->Caption + "\n";
    // The line break after the date ties the match to the end of a caption, so a longer form of
    // the year would not pass.
    EXPECT_NE(all.find(std::string(c.typed) + "\n"), std::string::npos) << c.mask << "\n" << all;
  }
  MainConfig.DATE_MASK = saved_mask;
}

// An empty field is an error and not level 0, and 65536, the first number beyond 16 bits, is
// refused instead of wrapping to 0.
TEST(SecurityForm, LevelsFromZeroTo65535) {
  struct Case {
    const char* typed;
    bool ok;
    uint16_t level;
  } cases[] = {{"0", true, 0},      {"20", true, 20},    {"65535", true, 65535},
               {"65536", false, 0}, {"99999", false, 0}, {"", false, 0}};
  for (const auto& c : cases) {
    TSecurityForm f;
    Retype(*f.Level, c.typed);
    // Starts at 1, a value no accepted case expects, so that the result 0 shows that Value really
    // wrote it.
    uint16_t level = 1;
    std::string error;
    EXPECT_EQ(f.Value(level, error), c.ok) << c.typed;
    if (c.ok) {
      EXPECT_EQ(level, c.level) << c.typed;
    }
  }
}

TEST(InfoForm, PasswordIsAFixedMaskAndTheAgeInWholeYears) {
  TUserRec u = SampleUser();
  TInfoForm f;
  const int32_t today = DMYToDays(16, 3, 2026);
  f.Fill(u, 33600, today);
  std::string all;
  for (auto* l : f.Lines)
    all += l->Caption + "\n";
  EXPECT_NE(all.find("********\n"), std::string::npos);
  // Six stars at the end of a line must first be found two places into the eight-star mask. A mask
  // as long as "secret" on an earlier line would be found before it and break the sum.
  EXPECT_EQ(all.find("******\n"), all.find("********\n") + 2) << "no mask of the length";
  EXPECT_EQ(AgeInYears(u.BirthDay, today), 105) << "the birthday is tomorrow";
  EXPECT_EQ(AgeInYears(u.BirthDay, DMYToDays(17, 3, 2026)), 106);
}

// The byte total is kept apart from the list, so both have to be cleared together or the next test
// starts with a stale sum.
void ClearTags() {
  TagList.Done();
  TaggedBytes = 0;
}

TEST(TagListForm, AddDeleteAndTotals) {
  veltest::TempDir dir;
  const std::string a = dir.write("a.zip", std::string(1000, 'a'));
  const std::string b = dir.write("b.zip", std::string(300, 'b'));
  ClearTags();
  TTagListForm f;
  f.Fill(33600, "1 min.");
  EXPECT_TRUE(f.List->Items.empty());
  f.AddFile(a);
  f.AddFile(b);
  EXPECT_EQ(TagList.Count, 2);
  EXPECT_EQ(TaggedBytes, 1300);
  auto* e = static_cast<TTagEntry*>(TagList.At(0));
  // Files added through this form carry area -10 and group 10, whatever their directory.
  EXPECT_EQ(+e->FileArea, -10);
  EXPECT_EQ(+e->FileGroup, 10);
  f.List->ItemIndex = 1;
  // The size is read from the entry at the same index, which checks that row 1 of the list box and
  // item 1 of the collection are the same file.
  f.ShowSizeHint();
  EXPECT_EQ(f.List->Hint,
            std::to_string(static_cast<TTagEntry*>(TagList.At(1))->FileSize) + " bytes");
  f.List->ItemIndex = 0;
  f.DeleteSelected();
  EXPECT_EQ(TagList.Count, 1);
  // ItemIndex is not set again: after the first deletion the selection must rest on the remaining
  // file, or this call would remove nothing.
  f.DeleteSelected();
  EXPECT_EQ(TagList.Count, 0);
  EXPECT_EQ(TaggedBytes, 0) << "the last file gone: nothing tagged";
  EXPECT_NE(f.TotalSize->Caption.find(": 0"), std::string::npos);
}

// Every caption of the tag list and of the information window is the
// messages file's, the one of the connect speed in both the same.
TEST(TagListForm, CaptionsComeFromTheMessagesFile) {
  MsgFileTexts.Done();
  // Each text names its own number, counted from 1, so a caption that takes the wrong message
  // shows at once which one it took.
  for (int i = 1; i <= 400; ++i)
    CollectionInsertString(MsgFileTexts, "T" + std::to_string(i) + ":");
  ClearTags();
  TTagListForm f;
  f.Fill(33600, "2 min.");
  EXPECT_EQ(f.TotalFiles->Caption, "T216: 0");
  EXPECT_EQ(f.TotalSize->Caption, "T217: 0");
  EXPECT_EQ(f.EstimatedTime->Caption, "T218: 2 min.");
  EXPECT_EQ(f.ConnectSpeed->Caption, "T28: 33600");
  TInfoForm info;
  info.Fill(SampleUser(), 33600, DMYToDays(16, 3, 2026));
  // rfind with position 0 tests for a prefix. Here the colon of the text is gone and a blank
  // follows the number, whereas the tag list keeps "T28:" with its colon.
  EXPECT_EQ(info.Lines[0]->Caption.rfind("T28 ", 0), 0u) << info.Lines[0]->Caption;
  EXPECT_NE(info.Lines[0]->Caption.find("33600"), std::string::npos);
  EXPECT_EQ(info.Lines[1]->Caption.rfind("T344 ", 0), 0u) << info.Lines[1]->Caption;
  EXPECT_NE(info.Lines[1]->Caption.find("Ivan Petrov"), std::string::npos);
  MsgFileTexts.Done();
}

// The caller's own tags come back on every way out of a manual send.
TEST(ManualSend, GivesBackTheCallersTagsOnEveryWayOut) {
  veltest::TempDir dir;
  const std::string mine = dir.write("mine.zip", std::string(500, 'm'));
  std::vector<std::string> files = {dir.write("1.txt", "1"), dir.write("2.txt", "22"),
                                    dir.write("3.txt", "333")};
  // ManualSend puts the caller's list aside, tags the given files, runs ManualSendTransfer and
  // restores the list. The transfer is replaced by a lambda that looks at the state in the middle
  // and picks the way out.
  CreateMainForm();
  struct Case {
    const char* what;
    bool result;
    bool hang_up;
  } cases[] = {{"sent", true, false},
               {"an error or cancel", false, false},
               {"a hang-up inside the transfer", false, true}};
  for (const auto& c : cases) {
    ClearTags();
    TTagEntry own{};
    own.FileName = mine;
    own.FileSize = 500;
    own.FileArea = 3;
    // Inserts a copy, since own is a local that ends with this round of the loop.
    TagList.Insert(CopyTagRecord(own));
    TaggedBytes = 500;
    // Minus one tells "the exit hook has not run" from a list that was empty when it did.
    int seen_at_exit = -1;
    HookTable.HookNormExit = [&] { seen_at_exit = TagList.Count; };
    ManualSendTransfer = [&] {
      EXPECT_TRUE(ManualSendActive);
      // The three files of 1, 2 and 3 bytes stand alone in the list, 6 bytes together; the
      // caller's 500 must not be counted.
      EXPECT_EQ(TagList.Count, 3) << c.what;
      EXPECT_EQ(TaggedBytes, 6) << c.what;
      EXPECT_EQ(+static_cast<TTagEntry*>(TagList.At(0))->FileArea, 0);
      // A hang-up leaves through the exit hook while the transfer is still running. The tags have
      // to be back before the session's own hook runs, so that one sees 1 entry and not the 3
      // being sent.
      if (c.hang_up)
        HookTable.HookNormExit();
      return c.result;
    };
    MainForm().ManualSend(files);
    EXPECT_FALSE(ManualSendActive) << c.what;
    ASSERT_EQ(TagList.Count, 1) << c.what;
    EXPECT_EQ(static_cast<TTagEntry*>(TagList.At(0))->FileName, mine) << c.what;
    EXPECT_EQ(TaggedBytes, 500) << c.what;
    if (c.hang_up) {
      EXPECT_EQ(seen_at_exit, 1) << "the exit saves the caller's own list";
    }
    // In the two rounds without a hang-up seen_at_exit is still -1 here, so reaching 1 proves that
    // the hook set by the test is installed again.
    HookTable.HookNormExit(); // the exit hook is the session's again
    EXPECT_EQ(seen_at_exit, 1) << c.what;
  }
  // The lambdas refer to locals of the loop body and must not outlive it.
  ManualSendTransfer.Reset();
  HookTable.HookNormExit.Reset();
  ClearTags();
  EndMainForm();
}

// Plays a fixed list of keys into whatever dialog is open, one per pump, and returns false when
// the list has run out, so no test waits for a real keyboard.
struct ScriptedHost : plat::TDialogHost {
  std::deque<TKey> keys;
  void DialogOpened(plat::TDialog&) override {}
  void DialogClosed(plat::TDialog&) override {}
  void DialogChanged(plat::TDialog&) override {}
  bool DialogPump(plat::TDialog& d) override {
    if (keys.empty())
      return false;
    TKey k = keys.front();
    keys.pop_front();
    d.Key(k);
    return true;
  }
};

// The same command is run three times: with the answer no, with yes, and with the control
// disabled. In the last round a yes is still queued, so a question asked in spite of the disabled
// control would raise the count to 2.
TEST(MainForm, LockoutAsksFirst) {
  CreateMainForm();
  ScriptedHost host;
  plat::SetDialogHost(&host);
  int locked = 0;
  SysopServices.Lockout = [&] { ++locked; };
  host.keys = {TKey{0, 'n', false}};
  MainForm().RunCommand(cmLockout);
  EXPECT_EQ(locked, 0);
  host.keys = {TKey{0, 'y', false}};
  MainForm().RunCommand(cmLockout);
  EXPECT_EQ(locked, 1);
  MainForm().misLockout(false);
  host.keys = {TKey{0, 'y', false}};
  MainForm().RunCommand(cmLockout);
  EXPECT_EQ(locked, 1) << "a disabled control does nothing";
  EXPECT_FALSE(MainForm().Window.Enabled(cgEditUser)) << "the user controls wait for the logon";
  SysopServices.Lockout.Reset();
  // The host is a local of this test, so the global pointer to it has to be cleared before the
  // function returns.
  plat::SetDialogHost(nullptr);
  EndMainForm();
}

// While the modem answers, neither a second answer nor an initialisation
// can be started; a break gives both back; a call holds all four.
TEST(MainForm, TheWaitControlsFollowTheAnswerAndTheCall) {
  CreateMainForm();
  TMainForm& f = MainForm();
  const TControlGroup groups[] = {cgInit, cgAnswer, cgBreak, cgLocal};
  // One digit per group, in the order of the array above, which makes "0011" read as init and
  // answer off, break and local on.
  auto states = [&] {
    std::string s;
    for (TControlGroup g : groups)
      s += f.Window.Enabled(g) ? '1' : '0';
    return s;
  };
  ASSERT_EQ(states(), "1111");
  f.RunCommand(cmAnswer);
  EXPECT_TRUE(f.Modem.IsAnswering());
  EXPECT_EQ(states(), "0011") << "init, answer, break, local";
  f.RunCommand(cmBreak);
  EXPECT_FALSE(f.Modem.IsAnswering());
  EXPECT_EQ(states(), "1111");
  std::string in_call;
  // StartSession calls this procedure during the call, the one moment at which the states can be
  // caught; they are compared after it returns.
  SessionMainProc = [&] { in_call = states(); };
  f.StartSession();
  EXPECT_EQ(in_call, "0000");
  SessionMainProc.Reset();
  EndMainForm();
}

} // namespace
