// Unit vFSed.
// MsgEdit: the edit buffer and the line editor.
#include "session/messages/editors.h"

#include <unistd.h>

#include <cstdio>

#include "line/callerio/caller_io.h"
#include "session/messages/msg_common.h"

namespace vel {

using namespace msgs;

namespace {

// Written over a line to mark it. Lines leave the buffer only after the whole answer is read, so
// the numbers the caller saw stay valid until then.
const std::string kDeletedMark = "\xFD\xFE\xFF";

// Returns false only when nothing was left to read: a blank line gives true with an empty text,
// and a last line without a line feed still counts. Carriage returns are dropped, and characters
// past 255 are skipped but reported in `longer`.
bool ReadFileLine(std::FILE* f, std::string& line, bool& longer) {
  line.clear();
  longer = false;
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    if (c == '\r')
      continue;
    if (line.size() < 255)
      line += static_cast<char>(c);
    else
      longer = true;
  }
  return any;
}

// With `within` 5, "AB> text" is a quote, while a line whose first '>' is its sixth character is
// not.
bool IsQuoteLine(const std::string& line, std::size_t within) {
  return line.substr(0, within).find('>') != std::string::npos;
}

std::string Number2(int n) { return PadLeft(NumToStr(n), 2) + ": "; }

void ListLines(const TEditLines& ed, uint8_t quote_attr, uint8_t text_attr, bool pausing) {
  if (pausing)
    ResetLineCount(0);
  for (int i = 1; i < ed.Count && !Terminated(); ++i) {
    Put(Color(text_attr) + Number2(i), 0);
    if (IsQuoteLine(ed.Lines[i], 5))
      Put(Color(quote_attr), 0);
    PutRaw(ed.Lines[i]);
    NewLine();
    if (pausing && !MorePrompt())
      break;
  }
}

bool AllDigitsOrDash(const std::string& w) {
  return !w.empty() && w.find_first_not_of("0123456789-") == std::string::npos;
}

} // namespace

// A file that cannot be opened counts as a new, empty text and gives true, with Count at 1.
bool LoadEditBuffer(TEditLines& ed) {
  ed.Count = 1;
  ed.Current = 1;
  ed.Modified = false;
  for (std::string& l : ed.Lines)
    l.clear();
  std::FILE* f = std::fopen(ed.FileName.c_str(), "rb");
  if (f == nullptr)
    return true;
  bool fits = true, longer = false;
  int read = 0;
  std::string line;
  const std::size_t width =
      std::min<std::size_t>(kEditLineLen, static_cast<std::size_t>(std::max(ed.WrapWidth, 1)));
  while (ReadFileLine(f, line, longer)) {
    // Tested after a line was read, so a file of exactly 255 lines still fits and only a 256th
    // makes the result false.
    if (read == kEditMaxLines) {
      fits = false;
      break;
    }
    if (longer || line.size() > width)
      fits = false;
    ed.Lines[++read] = line.substr(0, width);
  }
  std::fclose(f);
  // Three lines read give Count 4, the empty line after the text; 255 lines read give 255, as
  // there is no room for one more.
  if (read > 0)
    ed.Count = std::min(read + 1, kEditMaxLines);
  return fits;
}

bool SaveEditBuffer(const TEditLines& ed) {
  // The copy lies in the same directory as the file, so the rename replaces it in one step and a
  // failure before that leaves the old text whole.
  const std::string tmp = ed.FileName + ".v$$";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr)
    return false;
  bool ok = true;
  for (int i = 1; i <= ed.Count && i <= kEditMaxLines; ++i) {
    const std::string out = ed.Lines[i] + "\r\n";
    ok = ok && std::fwrite(out.data(), 1, out.size(), f) == out.size();
  }
  // The calls stand before `ok` so that they run even after a failed write; otherwise the file
  // would stay open. The data is forced to disk before the rename puts it in place.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(::fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), ed.FileName.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// A key's place in menu.Keys, counted from 1, is one more than its command code, so the order of
// the keys must not change. A refused confirmation or an empty answer asks again, and a session
// that ends gives ecAbort.
int EditMenuPrompt(const TEditMenu& menu, std::string& work_line) {
  while (!Terminated()) {
    const int pos = HookTable.HookWaitForKeys(menu.Prompt, menu.Keys);
    if (Terminated())
      break;
    switch (pos) {
    case 1:
      return ecSave;
    case 2:
      if (menu.NewLineFirst)
        NewLine();
      if (HookTable.HookAskYesNo(L("ARE_YOU_SURE"), false, 0))
        return ecAbort;
      break;
    case 3:
      if (menu.NewLineFirst)
        NewLine();
      return ecContinue;
    case 4:
      work_line = TrimSpaces(HookTable.HookPromptInput("|" + L("ENTER_MSG_LINE"), 2, 2, ""));
      if (!work_line.empty())
        return ecEditLine;
      break;
    case 5:
      NewLine();
      PutLine(menu.ListHead, kFull);
      return ecList;
    case 6:
      work_line = TrimSpaces(HookTable.HookPromptInput("||" + L("DEL_LINES"), 20, 2, ""));
      if (!work_line.empty())
        return ecDelete;
      break;
    default:
      break;
    }
  }
  return ecAbort;
}

void EditLineInput(std::string& line, int max_length) {
  line = HookTable.HookPromptInput("", 73, efInPlace, line)
             .substr(0, static_cast<std::size_t>(max_length));
}

void DeleteEditLines(TEditLines& ed, const std::string& answer) {
  if (ed.Count <= 1)
    return;
  const int last = ed.Count - 1;
  static constexpr TCharSet dash{"-"};
  const int words = WordCount(answer, csBlankComma);
  for (int w = 1; w <= words; ++w) {
    const std::string word = ExtractWord(w, answer, csBlankComma);
    if (!AllDigitsOrDash(word))
      continue;
    if (word.find('-') == std::string::npos) {
      const int n = StrToIntDef0(word);
      if (n >= 1 && n <= last)
        ed.Lines[n] = kDeletedMark;
      continue;
    }
    // A range must rise: "5-5", "5-3" and "5-" are passed over, and only its upper end is cut to
    // the last line.
    const int a = StrToIntDef0(ExtractWord(1, word, dash));
    int b = StrToIntDef0(ExtractWord(2, word, dash));
    if (a < 1 || a > last || b <= a)
      continue;
    b = std::min(b, last);
    for (int i = a; i <= b; ++i)
      ed.Lines[i] = kDeletedMark;
  }
  // `to` never runs ahead of `from`, so the kept lines can move up within the same buffer.
  int to = 1;
  for (int from = 1; from <= ed.Count; ++from)
    if (ed.Lines[from] != kDeletedMark)
      ed.Lines[to++] = ed.Lines[from];
  for (int i = to; i <= ed.Count; ++i)
    ed.Lines[i].clear();
  ed.Count = std::max(to - 1, 1);
  ed.Modified = true;
}

// Starts in typing mode below the loaded text, then takes commands until save or abort.
int EditMsgByLines(const std::string& FileName, const TEditCommandPrompt& CommandPrompt,
                   const TEditLineInput& LineInput, uint8_t QuoteAttr, uint8_t TextAttr) {
  TEditLines ed;
  ed.FileName = FileName;
  ed.WrapWidth = 78;
  LoadEditBuffer(ed);
  ed.Modified = true;
  ListLines(ed, QuoteAttr, TextAttr, false);

  // Typing new lines until an empty line (or a full buffer).
  auto type_lines = [&]() {
    std::string cur;
    auto show_number = [&]() { Put(Color(TextAttr) + Number2(ed.Count), 0); };
    auto store = [&](const std::string& text) {
      ed.Lines[ed.Count] = text.substr(0, kEditLineLen);
      ++ed.Count;
      ed.Lines[ed.Count].clear();
    };
    show_number();
    while (!Terminated()) {
      if (ed.Count >= kEditMaxLines) {
        NewLine();
        return;
      }
      const char c = GetKey();
      if (LineGone())
        return;
      if (c == 0)
        continue;
      const auto u = static_cast<uint8_t>(c);
      if (c == 8) {
        if (!cur.empty()) {
          cur.pop_back();
          Put("\b \b", 0);
        }
      } else if (c == 13) {
        NewLine();
        if (cur.empty())
          return;
        store(cur);
        cur.clear();
        if (ed.Count < kEditMaxLines)
          show_number();
      } else if (u >= 32 && c != kKeyDel) {
        const char ch = u == 141 ? 'H' : c;
        cur += ch;
        PutRaw(std::string(1, ch));
        // At 74 characters the line is stored without Enter. If it ends inside a word, that word
        // is wiped from the screen and carried to the next line; if it ends in a blank, nothing is
        // carried.
        if (cur.size() >= 74) {
          std::string carry;
          if (WordCount(cur, csBlank) > 1) {
            if (cur.back() != ' ') {
              const std::size_t sp = cur.find_last_of(' ');
              carry = cur.substr(sp + 1);
              cur.erase(sp + 1);
              Put(std::string(carry.size(), '\b') + HookTable.HookClearEolCode(), 0);
            }
          } else {
            // One word fills the line: its first 72 characters stay, the
            // rest begins the next line.
            carry = cur.substr(72);
            cur.erase(72);
            Put(std::string(carry.size(), '\b') + HookTable.HookClearEolCode(), 0);
          }
          NewLine();
          // The blank before the carried word is still at the end of `cur` and is cut off here.
          store(StripTrailing(cur));
          cur = carry;
          if (ed.Count >= kEditMaxLines) {
            NewLine();
            return;
          }
          show_number();
          PutRaw(cur);
        }
      }
    }
  };

  type_lines();
  int code = ecSave;
  while (!Terminated()) {
    // Cleared each round so that an answer from an earlier command cannot be taken for this one's.
    ed.WorkLine.clear();
    code = CommandPrompt(ed.WorkLine);
    if (Terminated())
      return ecAbort;
    if (code == ecSave || code == ecAbort)
      break;
    switch (code) {
    case ecContinue:
      type_lines();
      break;
    case ecEditLine: {
      const int n = StrToIntDef0(TrimSpaces(ed.WorkLine));
      // Line Count is the empty line after the text and cannot be edited; new lines come from
      // ecContinue.
      if (n < 1 || n >= ed.Count)
        break;
      // In a frame the line's number stands in it, before the line.
      if (CurrentUser.Frames != 0)
        DrawInputFrame();
      Put(Color(IsQuoteLine(ed.Lines[n], 5) ? QuoteAttr : TextAttr) + Number2(n), 0);
      std::string line = ed.Lines[n];
      LineInput(line, 255);
      // The input may return up to 255 characters, but a buffer line holds at most 100.
      ed.Lines[n] = line.substr(0, kEditLineLen);
      NewLine();
      break;
    }
    case ecList:
      ListLines(ed, QuoteAttr, TextAttr, true);
      break;
    case ecDelete:
      DeleteEditLines(ed, ed.WorkLine);
      break;
    default:
      break;
    }
  }
  // When the session ends the file is left as it was before the editor started.
  if (Terminated())
    return ecAbort;
  // The buffer is written on abort too, so whoever called must act on the code and not on the
  // file. A failed write changes the result only after a save.
  if (!SaveEditBuffer(ed))
    return code == ecAbort ? ecAbort : ecNotSaved;
  return code;
}

} // namespace vel
