// Unit vFSed.
// MsgFsEd: the full-screen editor over the edit buffer.
#include <algorithm>
#include <vector>

#include "line/callerio/caller_io.h"
#include "session/messages/editors.h"
#include "session/messages/msg_common.h"

namespace vel {

using namespace msgs;

namespace {

std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}
std::string LTrim(const std::string& s) {
  const std::size_t p = s.find_first_not_of(' ');
  return p == std::string::npos ? std::string() : s.substr(p);
}

class TFullScreen {
public:
  TFullScreen(TEditLines& ed, uint8_t quote, uint8_t text, int left, int top, int right, int bottom,
              bool below_text)
      : ed_(ed), quote_(quote), text_(text), left_(left), top_(top),
        rows_(std::max(bottom - top + 1, 1)) {
    (void)right;
    if (below_text) {
      // The caller writes under what is there already (the quote of a reply).
      line_ = ed_.Count;
      col_ = Len(line_) + 1;
      top_line_ = std::max(1, line_ - rows_ + 1);
    }
  }

  uint8_t Run(const TCharSet& exits) {
    Redraw();
    Checked();
    for (;;) {
      const char key = GetKey();
      if (LineGone())
        return 0;
      if (key == 0)
        continue;
      if (exits.has(key))
        return static_cast<uint8_t>(key);
      Handle(key);
      Checked();
    }
  }

private:
  void Checked() const {
    if (FullScreenKeyCheck)
      FullScreenKeyCheck(ed_, {line_, col_, top_line_});
  }
  std::string& Line(int n) { return ed_.Lines[static_cast<std::size_t>(n)]; }
  int Len(int n) { return static_cast<int>(Line(n).size()); }
  // A window wider than the buffer's lines wraps them at their length.
  int Width() const { return std::clamp(ed_.WrapWidth, 1, static_cast<int>(kEditLineLen)); }
  uint8_t AttrOf(int n) {
    return Line(n).substr(0, 7).find('>') != std::string::npos ? quote_ : text_;
  }
  void SetAttr(uint8_t a) {
    if (a != attr_) {
      Put(Color(a), 0);
      attr_ = a;
    }
  }
  void Goto(int col, int row) { Put(HookTable.HookGotoXYCode(left_ + col - 1, top_ + row), 0); }
  void Place() { Goto(col_, line_ - top_line_); }

  // Keeps the cursor's line inside the window.
  bool Scroll() {
    const int half = (rows_ + 1) / 2;
    if (line_ < top_line_) {
      top_line_ = std::max(1, std::min(line_, top_line_ - half));
      return true;
    }
    if (line_ > top_line_ + rows_ - 1) {
      top_line_ = std::min(top_line_ + half, std::max(1, ed_.Count - rows_ + 1));
      top_line_ = std::max(top_line_, line_ - rows_ + 1);
      return true;
    }
    return false;
  }

  void DrawRow(int r) {
    const int n = top_line_ + r;
    Goto(1, r);
    if (n <= ed_.Count) {
      SetAttr(AttrOf(n));
      PutRaw(Line(n));
    }
    Put(HookTable.HookClearEolCode(), 0);
  }
  void Redraw(int from_row = 0) {
    for (int r = from_row; r < rows_; ++r)
      DrawRow(r);
    Place();
  }

  // A line whose end came from word wrap goes on in the next line; a line
  // the caller ended with Enter (and every line of the file as loaded) stays
  // ended, however the words before its end move.  Word wrap ends a line
  // between two words, or inside a word longer than the line: words that
  // flow back over that end are apart or one word again.
  enum : uint8_t { kEnded = 0, kBetweenWords = 1, kInsideWord = 2 };
  uint8_t EndOf(int n) const { return ends_[static_cast<std::size_t>(n)]; }
  void SetEnd(int n, uint8_t end) { ends_[static_cast<std::size_t>(n)] = end; }
  bool Soft(int n) const { return EndOf(n) != kEnded; }
  void SetSoft(int n, bool soft) { SetEnd(n, soft ? kBetweenWords : kEnded); }

  bool InsertLine(int at, const std::string& text,
                  uint8_t end = kEnded) { // becomes line `at`
    if (ed_.Count >= kEditMaxLines)
      return false;
    for (int i = ed_.Count; i >= at; --i) {
      Line(i + 1) = Line(i);
      SetEnd(i + 1, EndOf(i));
    }
    Line(at) = text;
    SetEnd(at, end);
    ++ed_.Count;
    return true;
  }
  void RemoveLine(int at) {
    for (int i = at; i < ed_.Count; ++i) {
      Line(i) = Line(i + 1);
      SetEnd(i, EndOf(i + 1));
    }
    Line(ed_.Count).clear();
    SetEnd(ed_.Count, kEnded);
    if (ed_.Count > 1)
      --ed_.Count;
  }

  void FitColumn() { col_ = std::min(col_, Len(line_) + 1); }

  // Word wrap from line n after typing; the cursor follows its character.
  // False when the text needed a line more than the buffer holds: the lines
  // are then left part way.
  bool Wrap(int n) {
    bool cursor_here = true;
    while (n <= ed_.Count && Len(n) > Width()) {
      const std::string whole = RTrim(Line(n));
      if (static_cast<int>(whole.size()) <= Width()) {
        // Only blanks went past the margin: they are the break between this
        // line and the next, and what the caller types after a blank typed
        // at the margin starts the next line.
        const bool on_line = cursor_here && line_ == n;
        const bool at_end = on_line && col_ > Len(n);
        const bool goes_on = n < ed_.Count && Soft(n);
        if (at_end && !goes_on && !InsertLine(n + 1, "", EndOf(n)))
          return false;
        Line(n) = whole;
        if (at_end) {
          SetSoft(n, true);
          line_ = n + 1;
          col_ = 1;
        } else if (on_line) {
          col_ = std::min(col_, Len(n) + 1);
        }
        break;
      }
      std::string keep = whole.substr(0, static_cast<std::size_t>(Width()));
      std::size_t cut = keep.size();
      bool moved_word = false;
      if (keep.back() != ' ' && WordCount(keep, csBlank) > 1) {
        cut = keep.find_last_of(' ') + 1;
        keep.erase(cut);
        moved_word = true;
      }
      const std::string over = whole.substr(cut);
      const bool cut_inside_word = !moved_word && keep.back() != ' ' && whole[cut] != ' ';
      const uint8_t new_end = cut_inside_word ? kInsideWord : kBetweenWords;
      keep = RTrim(keep);
      const bool at_end = cursor_here && line_ == n && col_ > static_cast<int>(whole.size());
      const bool cursor_moves = cursor_here && line_ == n && col_ - 1 >= static_cast<int>(cut);
      if (at_end || n == ed_.Count || !Soft(n)) {
        // The words pushed out of the line start a line of their own, which
        // ends where this line ended (and is wrapped in turn when they are
        // more than a line: a line that took the overflow of the one above).
        if (!InsertLine(n + 1, over, EndOf(n)))
          return false;
        Line(n) = keep;
        SetEnd(n, new_end);
        if (cursor_moves) {
          line_ = n + 1;
          col_ = std::min(col_ - static_cast<int>(cut), Len(n + 1) + 1);
        } else {
          if (cursor_here && line_ == n)
            col_ = std::min(col_, Len(n) + 1); // it stood in blanks the cut removed
          cursor_here = false;
        }
        ++n;
        continue;
      }
      Line(n) = keep;
      const std::string next = LTrim(Line(n + 1));
      const bool apart = EndOf(n) != kInsideWord;
      Line(n + 1) = over + (apart && !next.empty() ? " " : "") + next;
      SetEnd(n, new_end);
      if (cursor_moves) {
        line_ = n + 1;
        col_ = col_ - static_cast<int>(cut);
      } else {
        if (cursor_here && line_ == n)
          col_ = std::min(col_, Len(n) + 1);
        cursor_here = false;
      }
      ++n;
    }
    return true;
  }

  void TypeChar(char c) {
    std::string& l = Line(line_);
    if (Len(line_) > Width())
      return;
    // In a full buffer a character that would need one more line is not
    // taken: the text stays as it was before it.
    std::vector<std::string> lines_before;
    std::vector<uint8_t> ends_before;
    const int line_before = line_, col_before = col_;
    if (ed_.Count >= kEditMaxLines) {
      lines_before = ed_.Lines;
      ends_before = ends_;
    }
    SetAttr(AttrOf(line_));
    l.insert(static_cast<std::size_t>(col_ - 1), 1, c);
    ++col_;
    ed_.Modified = true;
    if (Len(line_) > Width()) {
      if (!Wrap(line_)) {
        ed_.Lines = std::move(lines_before);
        ends_ = std::move(ends_before);
        line_ = line_before;
        col_ = col_before;
        Place();
        return;
      }
      Scroll();
      Redraw();
      return;
    }
    PutRaw(l.substr(static_cast<std::size_t>(col_ - 2)));
    Place();
  }

  void Enter() {
    ed_.Modified = true;
    if (col_ == 1) {
      if (!InsertLine(line_, ""))
        return;
      if (line_ > 1)
        SetSoft(line_ - 1, false);
      ++line_;
    } else {
      // The part from the cursor (empty at the line's end) ends where the
      // line ended; the part before it ends here.
      const std::string rest = Line(line_).substr(static_cast<std::size_t>(col_ - 1));
      if (!InsertLine(line_ + 1, rest, EndOf(line_)))
        return;
      Line(line_).erase(static_cast<std::size_t>(col_ - 1));
      SetSoft(line_, false);
      ++line_;
      col_ = 1;
    }
    Scroll();
    Redraw();
  }

  void Backspace() {
    ed_.Modified = true;
    if (col_ > 1) {
      Line(line_).erase(static_cast<std::size_t>(col_ - 2), 1);
      --col_;
      Put("\b", 0);
      PutRaw(Line(line_).substr(static_cast<std::size_t>(col_ - 1)) + " ");
      Place();
      return;
    }
    if (line_ > 1 && Len(line_ - 1) + Len(line_) < Width()) {
      const int join = Len(line_ - 1);
      Line(line_ - 1) += Line(line_);
      SetEnd(line_ - 1, EndOf(line_));
      RemoveLine(line_);
      --line_;
      col_ = join + 1;
      Scroll();
      Redraw();
    }
  }

  void Delete() {
    ed_.Modified = true;
    if (col_ <= Len(line_)) {
      Line(line_).erase(static_cast<std::size_t>(col_ - 1), 1);
      PutRaw(Line(line_).substr(static_cast<std::size_t>(col_ - 1)) + " ");
      Place();
      return;
    }
    if (line_ >= ed_.Count)
      return;
    if (Len(line_) == 0) {
      RemoveLine(line_);
      Redraw();
      return;
    }
    std::string& next = Line(line_ + 1);
    if (next.empty()) {
      SetEnd(line_, EndOf(line_ + 1));
      RemoveLine(line_ + 1);
      Redraw();
      return;
    }
    const int room = Width() - Len(line_);
    if (room <= 0)
      return;
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(room), next.size());
    if (take < next.size() && next[take] != ' ') {
      const std::size_t sp = next.substr(0, take).find_last_of(' ');
      if (sp == std::string::npos)
        return; // not even one whole word fits
      take = sp + 1;
    }
    Line(line_) += RTrim(next.substr(0, take));
    next = LTrim(RTrim(next.substr(take)));
    if (next.empty()) {
      SetEnd(line_, EndOf(line_ + 1));
      RemoveLine(line_ + 1);
    } else {
      SetSoft(line_, true); // the rest of the joined line follows
    }
    Redraw();
  }

  void DeleteLine() {
    ed_.Modified = true;
    if (ed_.Count == 1) {
      Line(1).clear();
      col_ = 1;
      Goto(1, line_ - top_line_);
      Put(HookTable.HookClearEolCode(), 0);
      Place();
      return;
    }
    const bool last = line_ == ed_.Count;
    RemoveLine(line_);
    if (last)
      line_ = ed_.Count;
    col_ = 1;
    if (!Scroll() && !last)
      Redraw(line_ - top_line_);
    else
      Redraw();
  }

  void Handle(char key) {
    const int old_line = line_;
    switch (key) {
    case kKeyUp:
      if (line_ > 1) {
        --line_;
        FitColumn();
        Scroll();
        Redraw();
      }
      break;
    case kKeyDown:
      if (line_ < ed_.Count) {
        ++line_;
        FitColumn();
        Scroll();
        Redraw();
      }
      break;
    case kKeyRight:
      if (col_ <= Len(line_)) {
        SetAttr(AttrOf(line_));
        PutRaw(Line(line_).substr(static_cast<std::size_t>(col_ - 1), 1));
        ++col_;
      } else if (line_ < ed_.Count) {
        ++line_;
        col_ = 1;
        if (Scroll())
          Redraw();
        else
          Place();
      }
      break;
    case kKeyLeft:
      if (col_ > 1) {
        --col_;
        Place();
      } else if (line_ > 1) {
        --line_;
        col_ = Len(line_) + 1;
        if (Scroll())
          Redraw();
        else
          Place();
      }
      break;
    case kKeyHome:
      col_ = 1;
      Place();
      break;
    case kKeyEnd:
      col_ = Len(line_) + 1;
      Place();
      break;
    case 8:
      Backspace();
      break;
    case 13:
      Enter();
      break;
    case 25:
      DeleteLine();
      break;
    case kKeyDel:
      Delete();
      break;
    default:
      if (static_cast<uint8_t>(key) >= 32)
        TypeChar(key);
      break;
    }
    (void)old_line;
  }

  TEditLines& ed_;
  uint8_t quote_, text_;
  int left_, top_, rows_;
  int line_ = 1, col_ = 1, top_line_ = 1;
  int attr_ = -1;
  std::vector<uint8_t> ends_ = std::vector<uint8_t>(kEditMaxLines + 2);
};

} // namespace

std::function<void(const TEditLines&, const TFullScreenCursor&)> FullScreenKeyCheck;

uint8_t EditMsgFullScreen(const std::string& FileName, const TCharSet& ExitKeys, uint8_t QuoteAttr,
                          uint8_t TextAttr, uint8_t LeftCol, uint8_t TopRow, uint8_t RightCol,
                          uint8_t BottomRow, bool StartBelowText) {
  TEditLines ed;
  ed.FileName = FileName;
  ed.WrapWidth = std::max(RightCol - LeftCol, 1);
  LoadEditBuffer(ed);
  TFullScreen screen(ed, QuoteAttr, TextAttr, LeftCol, TopRow, RightCol, BottomRow, StartBelowText);
  const uint8_t key = screen.Run(ExitKeys);
  if (Terminated())
    return key;
  if (ed.Modified)
    SaveEditBuffer(ed);
  return key;
}

} // namespace vel
