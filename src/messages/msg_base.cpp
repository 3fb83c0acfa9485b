// Unit MbMsgAbs.
#include "messages/msg_base.h"

#include <cstdint>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

// ---- number list ----

int TMsgNumberList::Compare(void* a, void* b) {
  // The items are numbers cast to pointers, so they are cast back and compared as signed values;
  // comparing rather than subtracting keeps a wide difference from being cut to int.
  auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void TMsgNumberList::InsertNumber(int32_t n) { Insert(reinterpret_cast<void*>(intptr_t(n))); }

int32_t TMsgNumberList::NumberAt(int32_t index) const {
  return int32_t(reinterpret_cast<intptr_t>(At(index)));
}

// ---- shared defaults ----

TMsgBase::~TMsgBase() = default;
bool TMsgBase::LockBase() { return true; }
bool TMsgBase::UnlockBase() { return true; }
void TMsgBase::SetMsgCost(uint16_t) {}
void TMsgBase::SetHoldFlag(bool v) { FlagHld = v; }
void TMsgBase::SetDirectFlag(bool v) { FlagDir = v; }
void TMsgBase::SetImmediateFlag(bool v) { FlagImm = v; }

// The \x01 is added only when missing, so callers may pass a control line with or without it.
void TMsgBase::AppendKludge(std::string_view s) {
  if (!s.empty() && s[0] == '\x01')
    return AppendLine(s);
  AppendLine("\x01" + std::string(s));
}

uint16_t TMsgBase::RewriteCurrentMsg() { return 0; }

std::string TMsgBase::ReadVisibleLine(uint16_t width) {
  std::string line = ReadTextLine(width);
  // Control lines are dropped here; the TextEnded test stops the loop when the text runs out among
  // them.
  while (!line.empty() && line[0] == '\x01' && !TextEnded())
    line = ReadTextLine(width);
  return line;
}

uint16_t TMsgBase::GetMsgCost() { return 0; }
int32_t TMsgBase::GetNextReply() { return 0; }
void TMsgBase::SetNextReply(int32_t) {}
bool TMsgBase::GetDirectFlag() { return FlagDir; }
bool TMsgBase::GetHoldFlag() { return FlagHld; }
bool TMsgBase::GetUnmovedFlag() { return false; }
bool TMsgBase::GetImmediateFlag() { return FlagImm; }

int32_t TMsgBase::GetHighestNumber() {
  return NumberList.Count == 0 ? 0 : NumberList.NumberAt(NumberList.Count - 1);
}

void TMsgBase::SetEchoFlag(bool) {}
int32_t TMsgBase::GetMsgCount() { return NumberList.Count; }
int32_t TMsgBase::GetMsgIndexPos() { return GetMsgNumber(); }

// Moves the current message: it seeks the highest listed number and, when that fails, steps back
// once; 0 means neither seek succeeded.
int32_t TMsgBase::GetHighestExisting() {
  SeekMsgFrom(GetHighestNumber());
  if (!SeekSucceeded())
    SeekPrevMsg();
  return SeekSucceeded() ? GetMsgNumber() : 0;
}

int32_t TMsgBase::GetLowestNumber() { return NumberList.Count == 0 ? 0 : NumberList.NumberAt(0); }

// Positions count from 1, since 0 means not found: with the numbers 3, 7 and 9 listed,
// ListIndexOf(7) gives 2 and ListNumberAt(2) gives 7 back.
int32_t TMsgBase::ListIndexOf(int32_t n) {
  if (n == 0)
    return 0;
  for (int32_t i = 0; i < NumberList.Count; ++i)
    if (NumberList.NumberAt(i) == n)
      return i + 1;
  return 0;
}

int32_t TMsgBase::ListNumberAt(int32_t pos) {
  if (pos < 1 || pos > NumberList.Count)
    return 0;
  return NumberList.NumberAt(pos - 1);
}

// ---- shared routines ----

void MsgClearFlags(TMsgBase& b) { b.FlagDir = b.FlagHld = b.FlagImm = b.FlagLok = false; }

namespace {
const TCharSet kBlank(" ");

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A whole unsigned number, 0 when the word is not one.
uint16_t WordNumber(std::string_view w) {
  uint16_t v = 0;
  return Str2Word(w, v) ? v : 0;
}
} // namespace

// An MSGID or origin line settles the address alone, INTL and FMPT only as a pair. After that the
// walk goes on just for the flags, and the next FLAGS line ends it.
void MsgGetOrigAddr(TMsgBase& b, TFidoAddress& addr) {
  addr = TFidoAddress{};
  MsgClearFlags(b);
  bool found = false, half_seen = false, fmpt_seen = false;
  uint16_t fmpt_point = 0;
  b.ReadMsgText();
  while (!b.TextEnded()) {
    std::string line = b.ReadTextLine(79).substr(0, 79);
    if (StartsWith(line, "\x01"
                         "FLAGS ")) {
      const TCharSet delims(" ,");
      // The control byte, the word FLAGS and the blank make 7 characters.
      std::string rest = line.size() > 7 ? line.substr(7) : "";
      for (int i = 1, n = WordCount(rest, delims); i <= n; ++i) {
        std::string w = UpCaseStr(ExtractWord(i, rest, delims));
        if (w == "DIR")
          b.FlagDir = true;
        if (w == "HLD")
          b.FlagHld = true;
        if (w == "IMM")
          b.FlagImm = true;
        if (w == "LOK")
          b.FlagLok = true;
      }
      if (found)
        return;
      continue;
    }
    if (found)
      continue;
    if (StartsWith(line, "\x01"
                         "INTL ")) {
      addr = StrToFidoAddr(ExtractWord(3, TrimSpaces(line), kBlank));
      // INTL replaces the whole address, so a point from an earlier FMPT line is put back.
      if (fmpt_seen)
        addr.Point = fmpt_point;
      if (half_seen)
        found = true;
      half_seen = true;
    } else if (StartsWith(line, "\x01"
                                "FMPT ")) {
      fmpt_point = WordNumber(ExtractWord(2, line, kBlank));
      fmpt_seen = true;
      addr.Point = fmpt_point;
      if (half_seen)
        found = true;
      half_seen = true;
    } else if (StartsWith(line, "\x01"
                                "MSGID: ")) {
      // Kept so that an MSGID without a usable address does not wipe out what INTL or FMPT gave.
      TFidoAddress before = addr;
      addr = StrToFidoAddr(ExtractWord(2, TrimSpaces(line), kBlank));
      if (addr == TFidoAddress{})
        addr = before;
      else
        found = true;
    } else if (StartsWith(line, " * Origin: ")) {
      const TCharSet parens("()");
      // Split at the parentheses, the last piece holds the address: "Some board (NetName 1:2/3.4)"
      // gives "NetName 1:2/3.4", whose last word is 1:2/3.4.
      std::string piece = ExtractWord(WordCount(line, parens), line, parens);
      int words = WordCount(piece, kBlank);
      if (words > 1)
        piece = ExtractWord(words, piece, kBlank);
      addr = StrToFidoAddr(TrimSpaces(piece));
      found = true;
    }
  }
  // Reached with INTL or FMPT alone, or with nothing usable: the base itself is asked for the
  // address.
  if (!found)
    b.GetOrigAddr(addr);
}

void MsgGetDestPoint(TMsgBase& b, TFidoAddress& addr) {
  addr = TFidoAddress{};
  b.GetDestAddr(addr);
  b.ReadMsgText();
  while (!b.TextEnded()) {
    std::string line = b.ReadTextLine(79).substr(0, 79);
    if (StartsWith(line, "\x01"
                         "TOPT ")) {
      // Only the point is replaced; a word that is no whole number makes it 0.
      addr.Point = WordNumber(ExtractWord(2, TrimSpaces(line), kBlank));
      return;
    }
  }
}

bool MsgSeekAtOrAfter(TMsgBase& b, int32_t n) {
  if (n < 1)
    n = 1;
  b.SeekMsgFrom(n);
  if (!b.SeekSucceeded())
    return false;
  // With messages 3 and 7 and n = 5, a seek that lands on 3 fails this test and the step below
  // reaches 7; one that lands on 7 returns here.
  if (b.GetMsgNumber() >= n)
    return true;
  b.SeekNextMsg();
  return b.SeekSucceeded() && b.GetMsgNumber() >= n;
}

} // namespace vel
