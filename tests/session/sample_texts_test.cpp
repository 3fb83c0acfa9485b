// The sample's texts and screens fit the caller's 80 columns as they are
// shown: by their visible width (colour codes out), each line of a text
// with what the session writes beside it on that line, each line of a
// screen file as its terminal draws it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// The last column a line may fill: the 80th would wrap on many terminals.
constexpr int kLastColumn = 79;

std::string Text(const char* key) { return vel::GetPrompt(vel::LangPromptSlot(key)); }

// The widest line of a text as the caller sees it ("|" ends a line).
int ShownWidth(const std::string& text) {
  const std::string plain = vel::StripColorCodes(text, false);
  int widest = 0, run = 0;
  for (char c : plain) {
    run = c == '|' ? 0 : run + 1;
    widest = std::max(widest, run);
  }
  return widest;
}

// The visible width of the last line of a text: where a text written after
// it on the same line begins.
int TailWidth(const std::string& text) {
  const std::string plain = vel::StripColorCodes(text, false);
  return static_cast<int>(plain.size() - (plain.rfind('|') + 1));
}

TEST(SampleTexts, EveryTextFitsTheLineItIsShownOn) {
  ASSERT_TRUE(vel::LoadLanguage(vel::LangPrompts, VELTRIN_SOURCE_DIR "/sample/lang/english.lng"));
  const int yes_no = static_cast<int>(Text("YES").size() + Text("NO").size()) + 6;
  // What stands on a text's line besides it, by the widest case: the typed
  // answer of a prompt, a name or number written before or after it.
  const std::map<std::string, int> beside = {
      {"USER_NAME", 36},
      {"LOCATION", 50},
      {"ORGANIZATION", 50},
      {"ADDRESS1", 50},
      {"ADDRESS2", 50},
      {"ADDRESS3", 50},
      {"ALIAS", 15},
      {"DATA_PHONE", 15},
      {"HOME_PHONE", 15},
      {"BIRTHDATE", 14},    // "(DD-MM-YY): " and the date
      {"DISPLAY_LINES", 4}, // a blank and three digits
      {"CHOOSE_PASSWORD", 15},
      {"REPEAT_PASSWORD", 15},
      {"PASSWORD", 15},
      {"NAME_ENTERED", 36},                    // the name typed at logon
      {"ML_MESSAGE_FROM", 36 + 2 + 5 + 3 + 3}, // name, " (", "line ", number, ").."
      {"DL_LIMIT_EXCEED", 14},                 // after "NAME.EXT: "
      {"DL_TIME_LIMIT", 14},
      {"SECURITYLOW", 14},
      {"UPLOAD_PLUS_KB", 1 + 7 + 1 + 2}, // " 1234567 KB"
      {"PASSWORD_TOO_SHORT1", 2 + 12},   // the number and PASSWORD_TOO_SHORT2
      {"EVENT_TIME_LEFT", 4 + 9},        // minutes, " minutes."
      {"INFONAME", 36},
      {"INFOLOC", 50},
      {"INFOORG", 50},
      {"INFOADDRESS1", 50},
      {"INFOADDRESS2", 50},
      {"INFOADDRESS3", 50},
      {"INFOHPHONE", 15},
      {"INFOBPHONE", 15},
      {"INFOFIRSTCALL", 10},
      {"INFOLASTCALL", 10},
      {"INFOBIRTHDATE", 10},
      {"INFOSECURITY", 5},
      {"INFOCALLNUM", 10},
      {"MORE", 1 + 5},       // " (Y/n)"
      {"TAG_FILES_NUM", 10}, // the answer's field scrolls; ten columns of it show
      {"QWK_ENTERNUM", 10},
      {"MORE_NUMS", 10},
      {"ENTER_MSG_NUMS", 10},
      {"ENTER_USER_NUMS", 10},
      // Key prompts: the key pressed, or a short command typed without hot keys.
      {"FILES_MORE", 2},
      {"MSGSTRING", 2},
      {"MSGLSTSTRING", 2},
      {"POST_MENU", 2},
      {"FAREA_KEYS", 2},
      {"QWK_CONTROLS", 2},
  };
  // Texts that are no line of their own: names, words and keys.
  const std::string not_shown_alone =
      " LANGUAGE TXTFILES MENUS NEWS RAW_XLAT_NAME ASK_XLAT VRSFILES MSG_KEYS"
      " POST_KEYS YESNO_KEYS YESNOQUIT_KEYS MSGLST_KEYS ";
  for (int slot = 0; slot < vel::kLangPromptSlots; ++slot) {
    const std::string key = vel::kLangPromptKeys[slot];
    if (not_shown_alone.find(" " + key + " ") != std::string::npos)
      continue;
    const std::string text = vel::GetPrompt(slot);
    int extra = 0;
    if (const auto b = beside.find(key); b != beside.end())
      extra = b->second;
    else if (const std::string plain = vel::StripColorCodes(text, true);
             plain.find_last_not_of(' ') != std::string::npos &&
             plain[plain.find_last_not_of(' ')] == '?')
      extra = yes_no; // a question: its yes/no bar or "(y/N)" follows
    else if (!text.empty() && text.back() == ' ')
      extra = 10; // a prompt: the answer follows
    EXPECT_LE(ShownWidth(text), kLastColumn) << key << ": \"" << text << "\"";
    EXPECT_LE(TailWidth(text) + extra, kLastColumn)
        << key << ": \"" << text << "\" with " << extra << " columns after it";
  }
  vel::LangPrompts.Done();
}

// The columns a screen line fills: ANSI sequences take none, except the
// cursor moving right.
int ScreenLineWidth(const std::string& line) {
  int width = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < line.size() && !std::isalpha(static_cast<unsigned char>(line[end])))
        ++end;
      if (end < line.size() && line[end] == 'C')
        width += std::max(1, std::atoi(line.substr(i + 2, end - i - 2).c_str()));
      i = end;
      continue;
    }
    if (line[i] != '\r')
      ++width;
  }
  return width;
}

TEST(SampleTexts, EveryScreenLineFitsTheScreen) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELTRIN_SOURCE_DIR "/sample/txt")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".asc" && ext != ".ans"))
      continue;
    ++files;
    const std::string bytes = veltest::TempDir::read(e.path().string());
    std::size_t from = 0;
    for (int row = 1; from <= bytes.size(); ++row) {
      std::size_t to = bytes.find('\n', from);
      if (to == std::string::npos)
        to = bytes.size();
      const std::string line = vel::StripColorCodes(bytes.substr(from, to - from), false);
      EXPECT_LE(ScreenLineWidth(line), kLastColumn) << e.path().filename() << " line " << row;
      from = to + 1;
    }
  }
  EXPECT_GT(files, 10);
}

} // namespace
