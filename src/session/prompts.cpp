// MainCOvr: the caller prompts and the protocol choice.
#include "session/prompts.h"

#include <algorithm>
#include <bitset>
#include <optional>

#include "foundation/config/ctl_parser.h"
#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/iemsi.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace vel {

// Each loop here that waits for a key tests this straight after GetKey and leaves, so a key handed
// back during shutdown is never taken for an answer.
bool AppTerminated() { return plat::Application().Terminated(); }

std::string LangText(const char* key) { return GetPrompt(LangPromptSlot(key)); }

namespace {

constexpr uint8_t kFull = ofMacros | ofBars | ofColors; // 7

// While set, the line editor's drawing of each key is left out: a scrolling
// field draws the answer itself once the key is taken.
bool g_field_quiet = false;

// Only Put, and so Echo and Backs, obey the quiet flag; PutLine writes whatever its state.
void Put(const std::string& s, uint8_t flags) {
  if (!g_field_quiet)
    HookTable.HookWriteStr(s, flags);
}
void PutLine(const std::string& s, uint8_t flags) { HookTable.HookWriteLine(s, flags); }
// The caller's own text goes out as it is: nothing in it is expanded.
void Echo(const std::string& s) { Put(s, ofRaw); }
// A count of zero or less writes nothing, so callers pass plain differences such as text length
// minus cursor without testing them first.
void Backs(int n) {
  if (n > 0)
    Put(std::string(static_cast<std::size_t>(n), '\b'), 0);
}

// Scope guard for g_field_quiet. The flag is one global without nesting: the end of any guard
// turns drawing on again, which is why copies are forbidden. EditLine makes a guard for each key
// and calls End early wherever output must reach the terminal.
struct TFieldQuiet {
  explicit TFieldQuiet(bool on) { g_field_quiet = on; }
  ~TFieldQuiet() { End(); }
  TFieldQuiet(const TFieldQuiet&) = delete;
  TFieldQuiet& operator=(const TFieldQuiet&) = delete;
  void End() { g_field_quiet = false; }
};

// The part of an answer that a narrower field shows, drawn on the terminal
// by its difference from what the field shows now; the field moves by half
// its width when the cursor leaves it.
struct TScrollField {
  explicit TScrollField(int field_width) : width(field_width) {}
  int width;
  int first = 0;     // the answer's first character in the field
  std::string shown; // what the field shows
  int at = 0;        // the terminal cursor's column in the field

  // Picks the window first, then sends only what changed. With width 10 and a cursor at the end of
  // 25 characters, first becomes 25 - 5 = 20 and is then pulled back to 25 - 9 = 16: nine
  // characters show and the cursor stands in the tenth column, free for the next key.
  void Show(const std::string& t, int cursor) {
    const int n = static_cast<int>(t.size());
    if (cursor < first || cursor >= first + width)
      first = std::max(0, cursor - width / 2);
    // No column is left empty at the field's end while text lies before it.
    first = std::min(first, std::max(0, n - (width - 1)));
    const std::string want =
        t.substr(static_cast<std::size_t>(std::min(first, n)), static_cast<std::size_t>(width));
    const int target = cursor - first;
    // Everything before the first differing column stays on the screen. For "abcdef" turning into
    // "abXdef" with the cursor in column 5, three backspaces lead to column 2 and only "Xdef" is
    // sent.
    if (want != shown) {
      std::size_t same = 0;
      while (same < want.size() && same < shown.size() && want[same] == shown[same])
        ++same;
      const int from = static_cast<int>(same);
      // Leftward moves are backspaces and rightward moves write the characters already there
      // again, so the field needs no cursor positioning from the terminal.
      if (at > from)
        Backs(at - from);
      else if (at < from)
        Echo(shown.substr(static_cast<std::size_t>(at), same - static_cast<std::size_t>(at)));
      Echo(want.substr(same));
      at = static_cast<int>(want.size());
      // A shorter text leaves old characters behind it. They are blanked, and the cursor then
      // stands after the old text, so at takes the old length and not the new one.
      if (shown.size() > want.size()) {
        Put(std::string(shown.size() - want.size(), ' '), 0);
        at = static_cast<int>(shown.size());
      }
      shown = want;
    }
    if (at > target)
      Backs(at - target);
    else if (at < target)
      Echo(shown.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(target - at)));
    at = target;
  }
};

bool HotKeysOn() { return CurrentUser.HotKeys != 0; }
bool Frames() { return CurrentUser.Frames != 0; }
// The code for a position is asked for and not sent; an empty one means the terminal cannot place
// its cursor.
bool CanPosition() { return !HookTable.HookGotoXYCode(1, 1).empty(); }

// The text passed in is what stands before the character. Mode 1 gives capitals, 3 small letters,
// and 2 a capital at the start and after a blank, comma, hyphen, dot or slash: "ANNA-mary" becomes
// "Anna-Mary". With other modes the character stays as it is.
char ApplyCase(const std::string& text, char c) {
  switch (InputCaseMode) {
  case 1:
    return UpCaseCyr(c);
  case 3:
    return LoCaseCyr(c);
  case 2: {
    if (text.empty())
      return UpCaseCyr(c);
    const char last = text.back();
    if (last == ' ' || last == ',' || last == '-' || last == '.' || last == '/')
      return UpCaseCyr(c);
    return LoCaseCyr(c);
  }
  default:
    return c;
  }
}

// Builds the result one character at a time, so an answer taken whole gets the same case as one
// typed key by key.
std::string ApplyCaseAll(const std::string& s) {
  std::string out;
  for (char c : s)
    out += ApplyCase(out, c);
  return out;
}

// In the teleconference the editor shows what reached this line while the
// caller types; the watchdog's poll key wakes it when nobody types.
int64_t g_last_conference_look = 0;

void ShowConferenceLines(const std::string& t, int cursor) {
  const int64_t now = plat::Clock().MonotonicMs() / 1000;
  // At most one look in five seconds, however fast the caller types. The time is kept between
  // calls, so starting a new line does not bring an earlier look.
  if (now - g_last_conference_look < 5)
    return;
  g_last_conference_look = now;
  // Puts the unfinished line back under the message and returns the cursor to its place: for
  // "hello" with the cursor at 2, three backspaces follow the text.
  auto redraw = [&](uint8_t color) {
    Put(HookTable.HookColorCode(11) + "> " + HookTable.HookColorCode(color), 0);
    Echo(t);
    Backs(static_cast<int>(t.size()) - cursor);
  };
  TLineMessage m;
  // Each message taken is erased: at most one look at every possible file.
  for (int n = 0; n < 255 && HookTable.HookReadLineMessage(m, 1); ++n) {
    // The message takes over the row of the unfinished line, which has to be cleared first or its
    // tail would show behind a shorter message.
    Put("\r" + HookTable.HookColorCode(15) + HookTable.HookClearEolCode(), 0);
    // A leading \x0B marks a text shown without a sender; the mark itself is cut off before
    // writing.
    if (!m.Text.empty() && m.Text[0] == '\x0B') {
      Put(HookTable.HookColorCode(10), 0);
      HookTable.HookWriteLine(m.Text.substr(1), ofRaw);
    } else {
      Echo("<" + m.SenderName.substr(0, 37) + "> ");
      Put(HookTable.HookColorCode(11), 0);
      HookTable.HookWriteLine(m.Text, ofRaw);
    }
    redraw(15);
  }
  // The second kind is shown with a bell, its sender in square brackets, and the typed line comes
  // back in color 14 instead of 15.
  for (int n = 0; n < 255 && HookTable.HookReadLineMessage(m, 0); ++n) {
    Put("\r\a" + HookTable.HookColorCode(12) + HookTable.HookClearEolCode(), 0);
    Echo("[" + m.SenderName + "] ");
    Put(HookTable.HookColorCode(11), 0);
    HookTable.HookWriteLine(m.Text, ofRaw);
    redraw(14);
  }
}

} // namespace

// ---- the line editor ----

constexpr int kMsgLineCut = 413;

// Edits a working copy, t, and writes text only when the line is finished, so a shutdown in the
// middle leaves the caller's value as it was. The cursor stays on the answer's row unless the
// notice about a cut line was shown; InputLine adds the line end.
void EditLine(std::string& text, int buffer_size, int max_chars, uint8_t flags) {
  // Cleared on entry, so that true can only mean this call has moved off the answer's row.
  EditLineLeftRow = false;
  if (AppTerminated())
    return;
  plat::Application().ProcessMessages();
  // The limit is brought into the range 0 to buffer_size before it is used as a length: a negative
  // number cast to size_t would become huge.
  if (max_chars > buffer_size)
    max_chars = buffer_size;
  if (max_chars < 0)
    max_chars = 0;
  // Scrolling needs a buffer larger than the field and a field of at least two columns. The field
  // takes its width before max_chars is raised: with 255 and 40 it shows 40 columns while the line
  // may grow to 255 characters. From then on max_chars limits the text, not the columns.
  const bool scroll = (flags & efScroll) != 0 && buffer_size > max_chars && max_chars > 1;
  TScrollField field(max_chars);
  if (scroll)
    max_chars = buffer_size;
  // Without hot keys, a command typed ahead is the whole answer: it replaces the default, is
  // limited by buffer_size and leaves no chance to edit. With hot keys on it is dropped and the
  // caller is asked.
  if (!StackedCommand.empty()) {
    if (!HotKeysOn()) {
      std::string answer = StackedCommand.substr(0, static_cast<std::size_t>(buffer_size));
      StackedCommand.clear();
      text = ApplyCaseAll(answer);
      Echo(text);
      return;
    }
    StackedCommand.clear();
  }
  const bool history = (flags & efHistory) != 0;
  bool overflowed = false; // keys past the last character were left out
  std::string t = text.substr(0, static_cast<std::size_t>(max_chars));
  if (!scroll)
    Echo(t);
  int cursor = static_cast<int>(t.size());
  if (scroll)
    field.Show(t, cursor);
  // The index points at the newest entry, or is -1 when there is no history, in which case the Up
  // key does nothing.
  int32_t index = InputHistory.Count - 1;
  // stored means that the last history entry is a live copy of the line being typed. modified
  // means that the line has been edited since it was last recalled, and decides whether Enter adds
  // it to the history.
  bool stored = false, modified = false;
  // A shown default stands until the caller types over it: Enter keeps it,
  // the editing keys change it, the first character replaces it.
  bool fresh_default = !t.empty() && (flags & efInPlace) == 0;

  // Overwrites in place and blanks the rest of a longer line: "dir" over "format" is followed by
  // three blanks and three backspaces.
  auto show_entry = [&](const std::string& entry) {
    Backs(cursor);
    Echo(entry);
    const int extra = static_cast<int>(t.size()) - static_cast<int>(entry.size());
    if (extra > 0) {
      Put(std::string(static_cast<std::size_t>(extra), ' '), 0);
      Backs(extra);
    }
    t = entry;
    cursor = static_cast<int>(t.size());
  };
  // Keeps one live copy at most: the previous one is removed before the line goes in again.
  // Without that, each typed character would leave an entry of its own.
  auto store_live = [&] {
    if (stored && InputHistory.Count > 0) {
      InputHistory.FreeAt(InputHistory.Count - 1);
    }
    CollectionInsertString(InputHistory, t);
    stored = true;
    index = InputHistory.Count - 1;
  };
  // Expects t to be changed already and the terminal cursor to stand at cursor. Removing "b" from
  // "abcd" leaves the cursor at 1; "cd" and one blank are written over the old tail, then three
  // backspaces return to it.
  auto redraw_rest = [&](int erase) {
    const std::string rest = t.substr(static_cast<std::size_t>(cursor));
    Echo(rest);
    if (erase > 0)
      Put(std::string(static_cast<std::size_t>(erase), ' '), 0);
    Backs(static_cast<int>(rest.size()) + erase);
  };

  for (;;) {
    // A terminal program that speaks interactive EMSI answers the name
    // prompt with its packet; the exchange gives the caller's name, or none
    // (the name prompt is then asked again).
    if (LogonInProgress && IemsiState.IemsiPrompt &&
        UpCaseStr(t).find(kEmsiIci) != std::string::npos) {
      // The packet arrives as ordinary typed characters, so it is looked for in the line before
      // the next key is read. The search is in upper case because ApplyCase may have changed its
      // letters. Clearing IemsiPrompt keeps later prompts from starting the exchange again.
      PutLine("", 0);
      RunIemsiSession();
      IemsiState.IemsiPrompt = false;
      text = CurrentUser.Name.str();
      return;
    }
    const char key = GetKey();
    if (AppTerminated())
      return;
    // This comes before the test for key 0, so that a wake-up without a real key still shows
    // waiting messages.
    if (TeleconferenceActive)
      ShowConferenceLines(t, cursor);
    if (key == 0)
      continue;
    const int newest = InputHistory.Count - 1;
    // Made after the conference lines are shown, so it mutes only the drawing done by the key's
    // own handling.
    TFieldQuiet quiet(scroll);
    if (fresh_default) {
      fresh_default = false;
      // The first key ends the default's special state whatever it is, but only a character the
      // line accepts wipes it. Delete is named because its code is not below 32.
      if (static_cast<uint8_t>(key) >= 32 && key != kKeyDel && InputCharSet.has(key)) {
        Backs(cursor);
        Put(std::string(t.size(), ' '), 0);
        Backs(static_cast<int>(t.size()));
        t.clear();
        cursor = 0;
      }
    }
    switch (key) {
    case kKeyUp:
      if (!history)
        break;
      // The second test serves a history of one entry with nothing stored yet: index is 0, the
      // live copy goes in at 1, and the step back lands on the old entry. Once stored, Up at index
      // 0 stays there.
      if ((index > 0 && InputHistory.Count > 1) || (index == 0 && !stored)) {
        // The unfinished line is saved before it is left, so Down can bring it back. With "a" and
        // "b" in the history and "x" typed, the live "x" is at 2 and Up shows entry 1, "b".
        if (index == newest || newest < 0) {
          store_live();
        }
        if (index > 0) {
          --index;
          show_entry(CollectionItemOrEmpty(InputHistory, index));
          // A recalled line entered without a change is not added to the history a second time.
          modified = false;
        }
      }
      break;
    case kKeyDown:
      if (history && index < newest) {
        ++index;
        show_entry(CollectionItemOrEmpty(InputHistory, index));
        modified = false;
      }
      break;
    case kKeyRight:
      if (cursor < static_cast<int>(t.size())) {
        // Writing the character under the cursor moves the cursor right on any terminal; End does
        // the same with the whole tail.
        Echo(std::string(1, t[static_cast<std::size_t>(cursor)]));
        ++cursor;
      }
      break;
    case kKeyLeft:
      if (cursor > 0) {
        Backs(1);
        --cursor;
      }
      break;
    case kKeyHome:
      Backs(cursor);
      cursor = 0;
      break;
    case kKeyEnd:
      Echo(t.substr(static_cast<std::size_t>(cursor)));
      cursor = static_cast<int>(t.size());
      break;
    case 8:
      if (cursor > 0) {
        // The backspace must come before redraw_rest, which starts writing where the terminal
        // cursor stands.
        t.erase(static_cast<std::size_t>(cursor - 1), 1);
        --cursor;
        Backs(1);
        redraw_rest(1);
        modified = true;
      }
      break;
    case kKeyDel:
      if (cursor < static_cast<int>(t.size())) {
        t.erase(static_cast<std::size_t>(cursor), 1);
        redraw_rest(1);
        modified = true;
      }
      break;
    // Ctrl-X empties the line. Blanks are written over its full length, since the cursor may have
    // stood in the middle.
    case 24:
      Backs(cursor);
      Put(std::string(t.size(), ' '), 0);
      Backs(static_cast<int>(t.size()));
      t.clear();
      cursor = 0;
      modified = true;
      break;
    case 13: {
      // Without efEmptyOk a line that is empty or only blanks is not accepted: Enter is ignored
      // and editing goes on.
      if ((flags & efEmptyOk) == 0 && TrimSpaces(t).empty())
        break;
      // The output below has to show in a scrolling field too, so drawing is turned on before the
      // end of the round.
      quiet.End();
      // Moves past the unused columns as if the field had been filled: with a limit of 30 and 12
      // characters typed, 18 columns to the right.
      if ((flags & efSkipField) != 0 && max_chars > static_cast<int>(t.size()))
        Put(HookTable.HookCursorRightCode(max_chars - static_cast<int>(t.size())), 0);
      // The live copy is taken out first, otherwise the finished line would be in the history
      // twice.
      if (history) {
        if (stored && InputHistory.Count > 0)
          InputHistory.FreeAt(InputHistory.Count - 1);
        if (modified && !t.empty())
          CollectionInsertString(InputHistory, t);
      }
      if (overflowed) {
        // The rest of an over-long line is gone, never the next answer.
        FlushInput();
        PutLine("", 0);
        Put("\\12" + ReplaceAll(GetMessageText(kMsgLineCut), "%1", NumToStr(max_chars)),
            ofBars | ofColors);
        EditLineLeftRow = true;
      }
      text = t;
      return;
    }
    default: {
      const auto c = static_cast<uint8_t>(key);
      if (!InputCharSet.has(key) || c < 32)
        break;
      // Keys past the limit are only noted here; Enter then throws the waiting input away and
      // tells the caller the limit. In the teleconference a full line is broken instead, so
      // nothing counts as cut.
      if (static_cast<int>(t.size()) >= max_chars && !TeleconferenceActive) {
        overflowed = true;
        // The field is full: the characters that follow go unread one by
        // one, and a paste of megabytes would hold the node for minutes.
        if (StuffedKeys.empty() && RemoteInputOn && !LastKeyLocal)
          PortDropPrintable();
      }
      if (static_cast<int>(t.size()) < max_chars) {
        // Only the text left of the cursor is passed, so a letter inserted in the middle takes its
        // case from its left neighbour.
        const char conv = ApplyCase(t.substr(0, static_cast<std::size_t>(cursor)), key);
        t.insert(static_cast<std::size_t>(cursor), 1, conv);
        Echo(std::string(1, conv));
        ++cursor;
        redraw_rest(0);
        modified = true;
        // Storing at each character also sets index to the newest entry, so after typing over a
        // recalled line Up starts from the end again.
        if (history)
          store_live();
      } else if (TeleconferenceActive) {
        // A line without a blank is broken where it is full: only the
        // typed key goes on to the next line.
        const auto blank = t.rfind(' ');
        // With "see you at the sta" full and "t" typed, the line ends as "see you at the" and
        // "stat" is stuffed as keys, so the next line begins with the whole word.
        std::string word = blank == std::string::npos ? std::string() : t.substr(blank + 1);
        if (blank != std::string::npos)
          t = StripTrailing(t.substr(0, blank));
        StuffKeys(word + key);
        text = t;
        return;
      }
      break;
    }
    }
    // Show draws through Put, so the quiet state must end before it.
    quiet.End();
    if (scroll)
      field.Show(t, cursor);
  }
  text = t;
}

// After a shutdown no line end is written.
void InputLine(std::string& text, int buffer_size, int max_chars, uint8_t flags) {
  EditLine(text, buffer_size, max_chars, flags);
  if (AppTerminated())
    return;
  HookTable.HookWriteLine("", 0);
}

// ---- numbered lists ----

std::string SelectFromList(const std::string& title, const std::string& prompt,
                           TItemCollection& list) {
  // Three kinds of result: "0" for an empty list or a shutdown, an empty string when the answer is
  // no valid number, otherwise the number as typed without its outer blanks.
  std::string result = "0";
  if (list.Count == 0 || AppTerminated())
    return result;
  ResetLineCount(3);
  const int count = list.Count;
  // Digits are checked before the conversion, so "5x" or "-1" is refused rather than read as some
  // number; then 1 to count is the range.
  auto valid = [&](const std::string& a) {
    const std::string s = TrimSpaces(a);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int32_t n = StrToIntDef0(s);
    return n >= 1 && n <= count;
  };
  // An answer typed ahead makes drawing the list pointless, so both outputs are off while it is
  // taken. The exits that follow an answer turn them on again, the second one only outside
  // LocalMode.
  const bool silent = !StackedCommand.empty();
  if (silent) {
    SetOutputTargets(false, false);
  } else {
    PutLine(title, kFull);
    PutLine("", 0);
    const int per_row = MainConfig.ONE_COLUMN_MENUS != 0 ? 1 : 2;
    auto item_text = [&](int i) {
      // Two blanks, three columns of number, a dot and a blank make 7 columns; with the item's 33
      // a cell is 40, so two fill a row of 80. The color codes take no columns.
      std::string cell = "  " + HookTable.HookColorCode(MainConfig.LIST_NUMBER) +
                         PadLeft(NumToStr(i + 1), 3) +
                         HookTable.HookColorCode(MainConfig.LIST_DOT) + ". " +
                         HookTable.HookColorCode(MainConfig.LIST_ITEM);
      const std::string item = ItemToShortString(list.At(i));
      Put(cell, 0);
      // The item is shown as it is (a "|" in it is no line end here), so
      // its cell is 33 columns like any other: two cells fill the row.
      Echo(item.substr(0, 33));
      if (item.size() < 33)
        Put(std::string(33 - item.size(), ' '), 0);
    };
    // Items run across the rows: five items in two columns give 1 2, 3 4 and a last row with 5
    // alone.
    for (int i = 0; i < count; i += per_row) {
      item_text(i);
      if (per_row == 2 && i + 1 < count)
        item_text(i + 1);
      PutLine("", 0);
      std::string answer;
      // The pause can take an answer before the list ends. A false result stops the list even if
      // nothing valid was typed; a true one lets it go on unless a valid number came with it.
      if (!MorePromptWithInput(answer, 4, prompt)) {
        SetOutputTargets(true, !LocalMode);
        return valid(answer) ? TrimSpaces(answer) : std::string();
      }
      if (AppTerminated())
        return result;
      if (valid(answer)) {
        SetOutputTargets(true, !LocalMode);
        return TrimSpaces(answer);
      }
    }
    PutLine("", 0);
    Put(prompt, kFull);
  }
  std::string answer;
  HookTable.HookInputLine(answer, 255, 4, efEmptyOk);
  SetOutputTargets(true, !LocalMode);
  if (AppTerminated())
    return result;
  return valid(answer) ? TrimSpaces(answer) : std::string();
}

std::string PromptInput(const std::string& prompt, int max_len, uint8_t flags,
                        const std::string& default_text) {
  return PromptInputField(prompt, 255, max_len, flags, default_text);
}

// The color in use is read before the frame or prompt can change it and is put back at the end.
// The input goes through HookTable, so a replaced HookInputLine serves here too. On a shutdown at
// entry the default is the answer.
std::string PromptInputField(const std::string& prompt, int buffer_size, int max_len, uint8_t flags,
                             const std::string& default_text) {
  if (AppTerminated())
    return default_text;
  const uint8_t attr = CallerOutput().Attr;
  const bool framed = Frames() && DrawInputFrame();
  Put(framed ? FramedPrompt(prompt) : prompt, kFull);
  std::string text = default_text;
  HookTable.HookInputLine(text, buffer_size, max_len, flags);
  if (framed)
    LeaveInputFrame();
  Put(HookTable.HookColorCode(attr), 0);
  return text;
}

// ---- yes and no ----

namespace {

// The protocol's log and list paths are values of 80 characters: a longer
// one is refused and named, never cut into another file's name.
bool FitsField(TCtlParser& q, const std::string& key, const std::string& value) {
  if (value.size() <= 80)
    return true;
  CtlError(q, "Value of the parameter is a path longer than 80 characters: " + key);
  return false;
}

// A bare name of the protocol file: its extension and directory supplied.
// Completed, it must still fit its field; empty when it does not.
std::string CompletedPath(TCtlParser& q, const std::string& key, const std::string& value,
                          const char* ext, const std::string& dir) {
  const std::string path = BuildFileName(value, ext, dir);
  // An empty path from a value that is not blank is reported as too long; a blank value gives an
  // empty path without an error.
  if (path.empty() && !TrimSpaces(value).empty()) {
    CtlError(q, "Value of the parameter is a path longer than 80 characters: " + key);
    return {};
  }
  return FitsField(q, key, path) ? path : std::string();
}

// The color codes are removed so that the length of the word is the number of columns it takes.
std::string Plain(const char* key) { return StripColorCodes(LangText(key), true); }

// The first key means yes and the second no; up to three more act like Enter and keep the current
// choice. With fewer than two configured, "YN" is used.
std::string YesNoKeys() {
  std::string k = UpCaseStr(LangText("YESNO_KEYS")).substr(0, 5);
  if (k.size() < 2)
    k = "YN";
  return k;
}

// A key that is no answer ends what was typed with it: a word typed as a
// line is no answer, whatever letters it holds.
void DropTypedAnswer() {
  StackedCommand.clear();
  FlushInput();
}

} // namespace

// Asks with a bar moved by the arrow keys or, on a TTY or with another YESNO_STYLE, with a hint
// line and a single key. Both ways return default_yes when the program is ending.
bool AskYesNo(const std::string& prompt, bool default_yes, uint8_t flags) {
  if (AppTerminated())
    return default_yes;
  const bool framed = (flags & 4) != 0 && DrawInputFrame();
  Put((framed ? FramedPrompt(prompt) : prompt) + " ", kFull);
  const std::string keys = YesNoKeys();
  const std::string yes = Plain("YES"), no = Plain("NO");
  if (CurrentUser.Emulation != emTty && MainConfig.YESNO_STYLE == 1) {
    // Finds the letter to highlight; a word that does not contain its key has its first letter
    // highlighted.
    auto hot = [](const std::string& word, char letter) {
      const auto p = UpCaseStr(word).find(letter);
      return p == std::string::npos ? std::size_t{0} : p;
    };
    const std::size_t hy = hot(yes, keys[0]), hn = hot(no, keys[1]);
    // Each word has a blank on both sides and one more stands between them: "Yes" and "No" take 3
    // + 2 + 5 = 10 columns. Backs uses this number to return to the bar's start, so it must change
    // together with word and draw.
    const int bar_len = static_cast<int>(yes.size() + no.size()) + 5;
    bool sel = default_yes;
    auto word = [&](const std::string& w, std::size_t h, bool selected) {
      std::string s;
      const std::string base = HookTable.HookColorCode(selected ? 31 : 15);
      const std::string hl = HookTable.HookColorCode(selected ? 30 : 14);
      if (selected)
        s += HookTable.HookColorCode(27) + " ";
      else
        s += " ";
      for (std::size_t i = 0; i < w.size(); ++i)
        s += (i == h ? hl : base) + std::string(1, w[i]);
      if (selected)
        s += HookTable.HookColorCode(27) + " ";
      else
        s += " ";
      return s;
    };
    auto draw = [&] {
      Put(word(yes, hy, sel) + HookTable.HookColorCode(15) + " " + word(no, hn, !sel), 0);
    };
    draw();
    for (;;) {
      const char k = UpCaseCyr(GetKey());
      if (AppTerminated())
        return default_yes;
      // Yes is drawn on the left, so Left selects it and Right selects no. Pressing towards the
      // word already selected draws nothing.
      if (k == kKeyLeft || k == kKeyRight) {
        const bool want = k == kKeyLeft;
        if (want != sel) {
          sel = want;
          Backs(bar_len);
          draw();
        }
        continue;
      }
      if (k == keys[0]) {
        sel = true;
        break;
      }
      if (k == keys[1]) {
        sel = false;
        break;
      }
      if (k == 13 || (k != 0 && keys.find(k) != std::string::npos))
        break;
      // The cast makes characters from 128 up count as typed text too; as a signed char they would
      // be negative and slip past the test.
      if (static_cast<uint8_t>(k) > 31)
        DropTypedAnswer();
    }
    Put(HookTable.HookColorCode(7), 0);
    Backs(bar_len);
    // The chosen word is padded to three columns more than the bar, so nothing of the bar is left
    // on the row.
    PutLine(PadRightCh(sel ? yes : no, ' ', bar_len + 3), 0);
    if ((flags & (2 | 16)) == 0)
      PutLine("", 0);
    if (framed)
      LeaveInputFrame();
    return sel;
  }
  const std::string hint = LangText(default_yes ? "YES_NO" : "NO_YES");
  Put(hint, kFull);
  bool answer = default_yes;
  for (;;) {
    ReadStackedCommand();
    const char k = UpCaseCyr(GetKey());
    if (AppTerminated())
      return default_yes;
    if (k == keys[0]) {
      answer = true;
      break;
    }
    if (k == keys[1]) {
      answer = false;
      break;
    }
    if (k == 13 || (k != 0 && keys.find(k) != std::string::npos))
      break;
    if (static_cast<uint8_t>(k) > 31)
      DropTypedAnswer();
  }
  const int hint_len = static_cast<int>(StripColorCodes(hint, true).size());
  Backs(hint_len);
  // The answer is written over the hint and padded to hide it. With words under six letters the
  // width comes from the hint: one of 7 columns gives 8 + 9 = 17.
  int width = static_cast<int>(std::max(yes.size(), no.size()));
  if (yes.size() < 6 && no.size() < 6)
    width = hint_len + 1;
  PutLine(PadRightCh(answer ? yes : no, ' ', width + 9), 0);
  PutLine("", 0);
  if (framed)
    LeaveInputFrame();
  return answer;
}

// The result is 'y', 'n' or 'q' whatever letters the language file uses, because it comes from the
// key's position. Enter counts as the first key, yes. A shutdown, or a configured key past the
// third, gives 0.
char AskYesNoQuit(const std::string& prompt) {
  if (AppTerminated())
    return 0;
  const uint8_t attr = CallerOutput().Attr;
  const std::string hint = LangText("YES_NO_QUIT");
  Put(prompt + " " + hint, kFull);
  std::string keys = UpCaseStr(LangText("YESNOQUIT_KEYS"));
  if (keys.size() < 3)
    keys = "YNQ";
  char k = 0;
  for (;;) {
    ReadStackedCommand();
    k = UpCaseCyr(GetKey());
    if (AppTerminated())
      return 0;
    if (k == 13 || (k != 0 && keys.find(k) != std::string::npos))
      break;
  }
  const std::size_t pos = k == 13 ? 0 : keys.find(k);
  if (pos > 2)
    return 0;
  const std::string words[3] = {Plain("YES"), Plain("NO"), Plain("QUIT")};
  const std::size_t longest = std::max({words[0].size(), words[1].size(), words[2].size()});
  Backs(static_cast<int>(StripColorCodes(hint, true).size()));
  PutLine(PadRightCh(words[pos], ' ', static_cast<int>(std::max<std::size_t>(8, longest)) + 30), 0);
  Put(HookTable.HookColorCode(attr), 0);
  return "ynq"[pos];
}

// Returns the key's position counted from 1, whatever its case: for "SQ", s gives 1 and q gives 2.
// There is no default and Enter has no special meaning; 0 comes back only on a shutdown.
int WaitForKeys(const std::string& prompt, const std::string& keys) {
  const std::string up = UpCaseStr(keys);
  std::optional<std::bitset<256>> useless;
  bool shown = false;
  for (;;) {
    if (AppTerminated())
      return 0;
    if (!shown || !StackedCommand.empty()) {
      // A typed-ahead key the prompt has no use for: the prompt again, on a
      // row of its own, not run on after the last one past the screen's edge.
      if (shown)
        PutLine("", 0);
      Put(prompt, kFull);
      shown = true;
    }
    ReadStackedCommand();
    const char k = UpCaseCyr(GetKey());
    if (AppTerminated())
      return 0;
    const auto p = k == 0 ? std::string::npos : up.find(k);
    if (p != std::string::npos)
      return static_cast<int>(p) + 1;
    // The characters waiting behind a key the prompt has no use for that
    // it cannot take either go at once, not one wait for a key each.
    if (StuffedKeys.empty() && StackedCommand.empty() && RemoteInputOn && !LastKeyLocal) {
      // The set is built once, when first needed. It holds the characters from 32 up, except
      // Delete, that are not in keys even after upper-casing; control codes are left out, so they
      // end the dropping and reach GetKey.
      if (!useless) {
        useless.emplace();
        for (int c = 32; c < 256; ++c)
          if (c != kKeyDel && up.find(UpCaseCyr(static_cast<char>(c))) == std::string::npos)
            useless->set(static_cast<std::size_t>(c));
      }
      PortDropWhile(*useless);
    }
  }
}

void ConditionalNewLine() {
  if (Frames() && CanPosition())
    PutLine("", 0);
}

void PressEnter(const std::string& text) {
  if (AppTerminated())
    return;
  if (!text.empty()) {
    PutLine("\r" + text, kFull);
    PutLine("", 0);
  } else {
    PutLine("", 0);
  }
  Put(LangText("ENTER_FOR_CONTINUE"), kFull);
  // A command typed ahead skips the wait, and the command stays in place for the next prompt.
  if (StackedCommand.empty()) {
    for (;;) {
      const char k = GetKey();
      if (AppTerminated())
        return;
      if (k == 13)
        break;
    }
  }
  // Wipes the prompt and leaves the cursor in the first column, so the next output takes the same
  // row.
  Put("\r" + HookTable.HookClearEolCode() + "\r", 0);
}

void ClearScreen() {
  if (CallOver())
    return;
  TMacroOutput& out = CallerOutput();
  const std::string code = HookTable.HookClearScreenCode().substr(0, 10);
  // The code goes to the output character by character, not through Put; buffering is turned on
  // first so that the flush sends it in one piece.
  out.BufferOn();
  for (char c : code)
    out.PutChar(c);
  out.FlushUnbuffered();
}

// ---- protocol choice ----

namespace {

// The position in the table is the protocol's key: ZMODEM is seventh and gets '7'. That key is
// saved in the user's record, so a changed order would give saved choices another meaning.
const char* const kInternalNames[8] = {"XMODEM", "XMODEMCRC", "XMODEM1K", "XMODEM1KG",
                                       "YMODEM", "YMODEMG",   "ZMODEM",   "ZMODEM8K"};

struct TOffer {
  char Key;
  std::string Name;
  bool External;
};

// The next statement's key; `header` is set when a section header came
// before it (two [EXTERNAL] sections in a row have the same name, so only
// the header itself tells them apart).
std::string NextKey(TCtlParser& p, std::string& section, bool& header) {
  std::string met;
  const std::string k = CtlReadDirective(p, met);
  // section keeps its old value when no header was met, so the caller can go on using it for each
  // statement of the section.
  header = !met.empty();
  if (header)
    section = UpCaseStr(met);
  return k;
}

bool OpenProtocolFile(TCtlParser& p) {
  return CtlOpen(p, MainConfig.PROTOCOL_CTL.str(), coLogErrors);
}

bool IsExternalHeader(const std::string& section) { return UpCaseStr(section) == "EXTERNAL"; }

} // namespace

// Gives '1' to '8', or 0 for a keyword that is not in the table.
char InternalProtocolKey(const std::string& keyword) {
  const std::string up = UpCaseStr(keyword);
  for (int i = 0; i < 8; ++i)
    if (up == kInternalNames[i])
      return static_cast<char>('1' + i);
  return 0;
}

// Reads the protocol file once to collect what can be offered and, for an external choice, a
// second time for all its settings. Key 0 asks the caller; another key is looked up among the
// offers without a question. Either way the choice is saved in the user's record.
void SelectProtocol(char key) {
  bool asked = false;
  char choice = key;
  TCtlParser p;
  if (OpenProtocolFile(p)) {
    std::vector<TOffer> offers;
    std::string section;
    std::string ext_name;
    char ext_key = static_cast<char>(255);
    bool ext_avail = true, in_external = false;
    // The values of a section may come in any order, so it is judged only when it ends. It is
    // offered if it has a name and a key, 255 standing for no key, and was not marked unavailable.
    auto close_external = [&] {
      if (in_external && !ext_name.empty() && ext_key != static_cast<char>(255) && ext_avail)
        offers.push_back({ext_key, ext_name, true});
      ext_name.clear();
      ext_key = static_cast<char>(255);
      ext_avail = true;
    };
    for (;;) {
      bool header = false;
      const std::string k = NextKey(p, section, header);
      if (header) {
        // A new header closes the external section read so far.
        if (in_external)
          close_external();
        in_external = IsExternalHeader(section);
      }
      // An empty key alone does not end the reading; only together with the end of the file does
      // it.
      if (k.empty()) {
        if (CtlAtEnd(p))
          break;
        continue;
      }
      if (section == "INTERNAL") {
        const std::string line = CtlValueText(p);
        const std::string yes = UpCaseStr(ExtractWord(1, line, csBlank));
        const std::string third = ExtractWord(2, line, csBlank);
        char pk = InternalProtocolKey(k);
        // A second word replaces the built-in key: "ZMODEM Yes Z" is offered under Z instead of 7.
        // A keyword outside the table is offered only if it brings a key this way.
        if (!third.empty())
          pk = UpCaseCyr(third[0]);
        if (yes.rfind("Y", 0) == 0 && pk != 0)
          offers.push_back({pk, k, false});
      } else if (in_external) {
        if (k == "NAME") {
          CtlGetValue(p, cvString, "", ext_name);
        } else if (k == "AVAILABLE") {
          uint8_t v = 1;
          CtlGetValue(p, cvYesNo, "", v);
          ext_avail = v != 0;
        } else if (k == "SELECTION") {
          const std::string v = CtlValueText(p);
          ext_key = v.empty() ? static_cast<char>(255) : UpCaseCyr(v[0]);
        }
      }
    }
    // The last section has no header after it to close it.
    close_external();
    CtlClose(p);
    std::string keys;
    for (const auto& o : offers)
      keys += o.Key;
    // A single offer is taken without a question, even if another key was asked for.
    if (offers.size() == 1) {
      choice = offers[0].Key;
    } else if (key == 0 && StackedCommand.empty() && !offers.empty()) {
      asked = true;
      PutLine("", 0);
      Put(LangText("SELECTPROTOCOL"), kFull);
      PutLine("", 0);
      for (const auto& o : offers) {
        Put("  \\12[\\14" + std::string(1, o.Key) + "\\12] \\15", ofColors);
        HookTable.HookWriteLine(o.Name, ofRaw);
      }
      PutLine("", 0);
      Put(LangText("YOUR_CHOICE"), kFull);
      for (;;) {
        ReadStackedCommand();
        const char k = UpCaseCyr(GetKey());
        // Leaves before ProtocolDef or the user's record is touched, so the earlier choice stands.
        if (AppTerminated())
          return;
        if (k != 0 && keys.find(k) != std::string::npos) {
          choice = k;
          break;
        }
      }
    }
    // Cleared first, so a key that matches no offer leaves no settings of an earlier protocol
    // behind.
    ProtocolDef = TProtocolDef{};
    const auto hit = std::find_if(offers.begin(), offers.end(),
                                  [&](const TOffer& o) { return o.Key == UpCaseCyr(choice); });
    if (hit != offers.end()) {
      ProtocolDef.Name = hit->Name.substr(0, 40);
      ProtocolDef.Available = true;
      ProtocolDef.Key = hit->Key;
      if (hit->External) {
        // An external protocol: read its whole section.  (A built-in one
        // under a key of its own keeps its keyword as the name.)
        TCtlParser q;
        if (OpenProtocolFile(q)) {
          ProtocolDef.Name.clear();
          TProtocolDef cur;
          std::string sec;
          bool ext = false, found = false;
          // Judges the section just read by ext, so it has to run before ext is set for the new
          // one. The fresh cur needs Available set again, because a section without that statement
          // counts as available.
          auto end_section = [&] {
            if (ext && !cur.Name.empty() && cur.Key == hit->Key) {
              ProtocolDef = cur;
              found = true;
            }
            cur = TProtocolDef{};
            cur.Available = true;
          };
          cur.Available = true;
          for (;;) {
            bool header = false;
            const std::string k = NextKey(q, sec, header);
            if (header) {
              end_section();
              if (found)
                break;
              ext = IsExternalHeader(sec);
            }
            if (k.empty()) {
              if (CtlAtEnd(q))
                break;
              continue;
            }
            if (!ext)
              continue;
            std::string v;
            uint8_t b = 0;
            if (k == "NAME") {
              CtlGetValue(q, cvString, "", v);
              cur.Name = v.substr(0, 40);
            } else if (k == "AVAILABLE") {
              b = 1;
              CtlGetValue(q, cvYesNo, "", b);
              cur.Available = b != 0;
            } else if (k == "BATCH") {
              CtlGetValue(q, cvYesNo, "", b);
              cur.Batch = b != 0;
            } else if (k == "LOG") {
              // The length is checked before and after completion: a value that fits 80 characters
              // may pass them once directory and extension are added.
              if (CtlGetValue(q, cvPath, "", v) && FitsField(q, k, v))
                cur.LogPath = CompletedPath(q, k, v, "log", MainConfig.PATH.str());
            } else if (k == "LIST") {
              if (CtlGetValue(q, cvPath, "", v) && FitsField(q, k, v))
                cur.ListPath = CompletedPath(q, k, v, "lst", MainConfig.DOORINFODIR.str());
            } else if (k == "SELECTION") {
              v = CtlValueText(q);
              cur.Key = v.empty() ? static_cast<char>(255) : UpCaseCyr(v[0]);
            } else if (k == "DL_COMMAND") {
              CtlGetValue(q, cvString, "", v);
              cur.DlCommand = v;
            } else if (k == "UL_COMMAND") {
              CtlGetValue(q, cvString, "", v);
              cur.UlCommand = v;
            } else if (k == "DL_KEYWORD") {
              CtlGetValue(q, cvQuoted, "", v);
              cur.DlKeyword = v.substr(0, 40);
            } else if (k == "UL_KEYWORD") {
              CtlGetValue(q, cvQuoted, "", v);
              cur.UlKeyword = v.substr(0, 40);
            } else if (k == "WORD_OFFSET") {
              CtlGetValue(q, cvByte, "", b);
              cur.WordOffset = b;
            }
          }
          // If the wanted section is the last in the file, no header has closed it yet.
          if (!found)
            end_section();
          CtlClose(q);
        }
      }
    }
  }
  // Only after a question is the name written, behind the prompt that is still waiting on its row.
  if (asked)
    HookTable.HookWriteLine(ProtocolDef.Name, ofRaw);
  // This happens even when the protocol file could not be opened; choice is then the key passed
  // in.
  CurrentUser.Protocol = static_cast<uint8_t>(UpCaseCyr(choice));
  RefreshUserMacrosProc();
}

// This has to run before the prompts are used: SelectFromList and PromptInputField reach the line
// input through the table and not directly.
void InstallPromptHooks() {
  HookTable.HookEditLine = EditLine;
  HookTable.HookInputLine = InputLine;
  HookTable.HookSelectFromList = SelectFromList;
  HookTable.HookSelectProtocol = SelectProtocol;
  HookTable.HookPromptInput = PromptInput;
  HookTable.HookAskYesNo = AskYesNo;
  HookTable.HookAskYesNoQuit = AskYesNoQuit;
  HookTable.HookWaitForKeys = WaitForKeys;
  HookTable.HookLineBreak = ConditionalNewLine;
  HookTable.HookPressEnter = PressEnter;
  HookTable.HookClearScreen = ClearScreen;
}

} // namespace vel
