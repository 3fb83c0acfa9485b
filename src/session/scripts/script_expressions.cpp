// vScript: number, text and truth-value expressions.
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"
#include "session/scripts/script.h"

namespace vel {

namespace {

// Evaluates script expressions against the variables of a run. Numbers are split into tokens, put
// into postfix order by a recursive-descent parser and worked out on a stack. Text is assembled
// from left to right out of quoted pieces, variable values and character codes. Conditions replace
// bracketed groups by 0 or 1, innermost first, until a plain chain of '&' and '|' is left, and
// hand the right side of a comparison to the number or text evaluator. Errors are reported through
// ScriptError; text and condition evaluation then look at run.Stopped, while EvalNumber also
// returns false.
bool IsNameChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '#' || c == '_' || b >= 128;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional '-' and digits, within 32 bits.
bool ReadInt32(const std::string& s, int32_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size())
    return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i]))
      return false;
    v = v * 10 + (s[i] - '0');
    // The bound is one above INT32_MAX so that -2147483648 can be read before its sign is applied.
    // Checking after each digit also keeps v far from overflowing 64 bits, however long the input
    // is.
    if (v > int64_t{INT32_MAX} + 1)
      return false;
  }
  if (neg)
    v = -v;
  if (v < INT32_MIN || v > INT32_MAX)
    return false;
  out = static_cast<int32_t>(v);
  return true;
}
// A leading '+' is refused although ReadInt32 takes it, so "+5" goes through the full parser and
// comes out as "5".
bool IsPlainInteger(const std::string& s) {
  int32_t v = 0;
  return !s.empty() && s[0] != '+' && ReadInt32(s, v);
}

enum : uint8_t { tkOperand = 0, tkPlus, tkMinus, tkTimes, tkDivide, tkOpen, tkClose, tkPower };
// An operand carries its value; one that does not read as a 32-bit number
// is reported when the expression is evaluated.
struct TToken {
  uint8_t Kind;
  bool Empty = false;
  bool Valid = true;
  int32_t Value = 0;
};
TToken Operand(const std::string& text) {
  TToken t{tkOperand};
  t.Valid = ReadInt32(text, t.Value);
  return t;
}

// Each level emits its operands first and then the operator, so 2+3*4 becomes 2 3 4 * +. Sum calls
// Product, Product calls Power and Power calls Primary, which gives '^' the tightest binding. The
// loops make equal operators group from the left: 2^3^2 is 64.
struct TNumberParser {
  TScriptRun& run;
  const std::vector<TToken>& tokens;
  std::size_t pos = 0;
  int open = 0;
  std::vector<TToken> out;
  int error = 0;

  bool Emit(const TToken& t) {
    // The limit counts operands and operators in the postfix output; parentheses are never emitted
    // and cost nothing.
    if (out.size() >= 40) {
      error = 358;
      return false;
    }
    out.push_back(t);
    return true;
  }
  bool Peek(uint8_t kind) const { return pos < tokens.size() && tokens[pos].Kind == kind; }
  bool Primary() {
    if (pos >= tokens.size()) {
      error = 356;
      return false;
    }
    const TToken& t = tokens[pos];
    if (t.Kind == tkOperand) {
      ++pos;
      return Emit(t);
    }
    if (t.Kind == tkOpen) {
      ++pos;
      ++open;
      if (!Sum())
        return false;
      if (!Peek(tkClose)) {
        error = 359;
        return false;
      }
      ++pos;
      --open;
      return true;
    }
    // The sign is not consumed here. It stays for the loop in Sum, which takes it as a binary
    // operator on the empty operand, later read as 0. So -3^2 becomes 0 3 2 ^ - and gives -9.
    if (t.Kind == tkPlus || t.Kind == tkMinus) { // a leading sign: the left operand is empty
      TToken empty{tkOperand};
      empty.Empty = true;
      return Emit(empty);
    }
    error = 356;
    return false;
  }
  bool Power() {
    if (!Primary())
      return false;
    while (Peek(tkPower)) {
      const TToken op = tokens[pos++];
      if (!Primary() || !Emit(op))
        return false;
    }
    return true;
  }
  bool Product() {
    if (!Power())
      return false;
    while (Peek(tkTimes) || Peek(tkDivide)) {
      const TToken op = tokens[pos++];
      if (!Power() || !Emit(op))
        return false;
    }
    return true;
  }
  bool Sum() {
    if (!Product())
      return false;
    while (Peek(tkPlus) || Peek(tkMinus)) {
      const TToken op = tokens[pos++];
      if (!Product() || !Emit(op))
        return false;
    }
    return true;
  }
};

// Results wrap at 32 bits; powers beyond them stop at the nearest bound.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

bool Apply(uint8_t op, int32_t a, int32_t b, int32_t& r, int& error) {
  switch (op) {
  case tkPlus:
    // Working in 64 bits avoids signed overflow before the wrap: 2147483647 + 1 gives -2147483648.
    r = Wrap(int64_t{a} + b);
    return true;
  case tkMinus:
    r = Wrap(int64_t{a} - b);
    return true;
  case tkTimes:
    r = Wrap(int64_t{a} * b);
    return true;
  case tkDivide:
    if (b == 0) {
      error = 360;
      return false;
    }
    // Division drops the fraction towards zero, so -7/2 is -3. The 64-bit operand also lets
    // -2147483648 / -1 be computed; the result wraps back to -2147483648.
    r = Wrap(int64_t{a} / b);
    return true;
  case tkPower: {
    // Negative exponents lose their fraction, so 2^-1 is 0. Zero to a negative power is infinite
    // and ends at the upper bound. The bounds must be tested before the cast, because converting
    // an out-of-range double to int32_t is undefined.
    double p = std::trunc(std::pow(static_cast<double>(a), static_cast<double>(b)));
    if (std::isnan(p))
      p = 0;
    if (p >= 2147483647.0)
      r = INT32_MAX;
    else if (p <= -2147483648.0)
      r = INT32_MIN;
    else
      r = static_cast<int32_t>(p);
    return true;
  }
  }
  error = 356;
  return false;
}

void Fail(TScriptRun& run, int code) { ScriptError(code, run); }

} // namespace

// Replaces text with the decimal result, cut to max_len characters. On failure the error has been
// reported and text is unchanged.
bool EvalNumber(TScriptRun& run, std::string& text, std::size_t max_len) {
  // A plain integer is left exactly as written: leading zeros stay and max_len is not applied.
  if (IsPlainInteger(text))
    return true;
  const std::string trimmed = TrimSpaces(text);
  if (trimmed.empty()) {
    Fail(run, 356);
    return false;
  }
  if (trimmed.back() == '(') {
    Fail(run, 359);
    return false;
  }
  std::string s;
  s.reserve(trimmed.size() + 4);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    s += trimmed[i];
    // Gives a minus right after an opening parenthesis a left operand: "(-3)" is read as "(0-3)".
    if (trimmed[i] == '(' && i + 1 < trimmed.size() && trimmed[i + 1] == '-')
      s += '0';
  }
  std::vector<TToken> tokens;
  tokens.reserve(16);
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // Digits are tested before names because IsNameChar accepts them too. A name may therefore
    // contain digits but not begin with one.
    if (IsDigit(c)) {
      std::size_t j = i;
      while (j < s.size() && IsDigit(s[j]))
        ++j;
      // A run of up to 23 digits passes here even if it exceeds 32 bits; it becomes an invalid
      // operand and gives error 356 during evaluation. Longer runs give 358 at once.
      if (j - i > 23) {
        Fail(run, 358);
        return false;
      }
      tokens.push_back(Operand(s.substr(i, j - i)));
      i = j;
      continue;
    }
    if (IsNameChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsNameChar(s[j]))
        ++j;
      if (j - i > 23) {
        Fail(run, 358);
        return false;
      }
      const std::string name = s.substr(i, j - i);
      TScriptVariable* v = FindScriptVariable(run, name);
      if (v == nullptr) {
        Fail(run, 357);
        return false;
      }
      if (v->Kind != svNumber) {
        Fail(run, 355);
        return false;
      }
      // The value enters as one operand with its sign included, not as text put into the
      // expression. With X holding -3, X^2 is 9, whereas a written -3^2 is -9. An empty variable
      // counts as 0.
      tokens.push_back(v->Value.empty() ? Operand("0") : Operand(TrimSpaces(v->Value)));
      i = j;
      continue;
    }
    uint8_t kind = 0;
    switch (c) {
    case '+':
      kind = tkPlus;
      break;
    case '-':
      kind = tkMinus;
      break;
    case '*':
      kind = tkTimes;
      break;
    case '/':
    case ':':
      kind = tkDivide;
      break;
    case '(':
      kind = tkOpen;
      break;
    case ')':
      kind = tkClose;
      break;
    case '^':
      kind = tkPower;
      break;
    default:
      Fail(run, 357);
      return false;
    }
    tokens.push_back(TToken{kind});
    ++i;
  }
  TNumberParser p{run, tokens, 0, 0, {}, 0};
  // A closing parenthesis left after a complete sum has no partner, as in "1)". The parser sets no
  // error for it, so the fallback 359 is reported.
  if (!p.Sum() || (p.open == 0 && p.Peek(tkClose))) {
    Fail(run, p.error != 0 ? p.error : 359);
    return false;
  }
  std::vector<int32_t> stack;
  for (const TToken& t : p.out) {
    if (t.Kind == tkOperand) {
      if (!t.Empty && !t.Valid) {
        Fail(run, 356);
        return false;
      }
      stack.push_back(t.Empty ? 0 : t.Value);
      continue;
    }
    if (stack.size() < 2) {
      Fail(run, 356);
      return false;
    }
    const int32_t b = stack.back();
    stack.pop_back();
    // The left operand is copied but not popped, because Apply writes the result straight into its
    // slot. For 7-2 the stack goes from 7 2 to 5.
    const int32_t a = stack.back();
    int error = 0;
    if (!Apply(t.Kind, a, b, stack.back(), error)) {
      Fail(run, error);
      return false;
    }
  }
  if (stack.empty()) {
    Fail(run, 356);
    return false;
  }
  text = NumToStr(stack.back()).substr(0, max_len);
  return true;
}

std::string EvalString(TScriptRun& run, const std::string& text, bool commas_are_errors,
                       std::string* from_caller) {
  // marks runs parallel to out, one byte per character: 1 where the character came from a variable
  // with FromCaller set, 0 elsewhere. Every append to out must be followed by a resize of marks,
  // which fills only the new positions.
  std::string out, marks;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && !run.Stopped) {
    const char c = text[i];
    // Blanks and '+' are skipped alike, so pieces are joined whether or not a plus stands between
    // them.
    if (c == ' ' || c == '+') {
      ++i;
      continue;
    }
    if (c == ',') {
      if (commas_are_errors) {
        ScriptError(353, run);
        break;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      // A quote without a partner takes the rest of the text.
      const std::size_t end = text.find('"', i + 1);
      out += text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      marks.resize(out.size(), '\0');
      i = end == std::string::npos ? n : end + 1;
      continue;
    }
    std::size_t j = i;
    while (j < n && IsNameChar(text[j]))
      ++j;
    const std::string name = UpCaseStr(text.substr(i, j - i));
    TScriptVariable* v = name.empty() ? nullptr : FindScriptVariable(run, name);
    if (v != nullptr) {
      // The clock variables are brought up to date just before they are read.
      if (name == "$TIME" || name == "$ETME" || name == "$OTME" || name == "$TTME")
        RefreshClockVariables(run);
      out += GetScriptVariableValue(run, name);
      marks.resize(out.size(), v->FromCaller ? '\1' : '\0');
      i = j + 1; // the character that ends the name goes with it
      continue;
    }
    // Reached only when no variable has this name, since '#' is also a name character. "#65#66" is
    // first looked up as a single name; then the digits end at the second '#', giving "A", and the
    // next round gives "B". Codes are reduced to one byte, so #321 is also "A".
    if (!name.empty() && name[0] == '#') {
      std::size_t k = i + 1;
      while (k < n && IsDigit(text[k]))
        ++k;
      out += static_cast<char>(StrToIntDef0(text.substr(i + 1, k - i - 1)) & 0xFF);
      marks.resize(out.size(), '\0');
      i = k;
      continue;
    }
    ScriptError(352, run);
    break;
  }
  if (out.size() > 255)
    out.resize(255);
  if (from_caller != nullptr) {
    // Keeps the marks as long as the text after the cut to 255 characters, so both can be read
    // with the same index.
    marks.resize(out.size(), '\0');
    *from_caller = std::move(marks);
  }
  return out;
}

// ---- conditions ----

namespace {

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '$' || c == '.' ||
         c == '_' || static_cast<unsigned char>(c) >= 128;
}

// Positions of a character outside double quotes.
std::vector<std::size_t> Outside(const std::string& s, char ch) {
  std::vector<std::size_t> at;
  // Each double quote flips the state, so an unpaired one hides everything after it.
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"')
      quoted = !quoted;
    else if (!quoted && s[i] == ch)
      at.push_back(i);
  }
  return at;
}

// Words at blanks; double quotes suspend the division.
std::vector<std::string> QuotedWords(const std::string& s) {
  std::vector<std::string> words;
  std::string w;
  bool quoted = false;
  for (char c : s) {
    // The quotes stay in the word, so later steps can still tell quoted text from names and
    // operators.
    if (c == '"')
      quoted = !quoted;
    if (c == ' ' && !quoted) {
      if (!w.empty())
        words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty())
    words.push_back(w);
  return words;
}

// One comparison: "1", "0", or empty after an error.
std::string Compare(TScriptRun& run, const std::string& text) {
  const std::string t = TrimSpaces(text);
  // The first word ends at a blank or a comparison sign, so "X=1" and "X = 1" yield the same name.
  std::size_t e = 0;
  while (e < t.size() && t[e] != ' ' && t[e] != '<' && t[e] != '=' && t[e] != '>')
    ++e;
  const std::string first = UpCaseStr(t.substr(0, e));
  TScriptVariable* v = first.empty() ? nullptr : FindScriptVariable(run, first);
  if (v == nullptr || first == "NOT") {
    if (first != "NOT") {
      ScriptError(352, run);
      return {};
    }
    const std::vector<std::string> words = QuotedWords(t);
    const std::string second = words.size() > 1 ? UpCaseStr(words[1]) : std::string();
    if (second.empty() || FindScriptVariable(run, second) == nullptr) {
      ScriptError(352, run);
      return {};
    }
    // Only an exact "0" is negated to true. A value that is neither "0" nor "1" is false both here
    // and when tested without NOT.
    return GetScriptVariableValue(run, second) == "0" ? "1" : "0";
  }
  const std::string value = GetScriptVariableValue(run, first);
  switch (v->Kind) {
  case svString: {
    // Only signs outside quotes count, so S = "a=b" has one operator.
    const auto eq = Outside(t, '=');
    std::string right;
    bool equal_op = true;
    if (eq.size() == 1) {
      right = t.substr(eq[0] + 1);
    } else {
      const auto lt = Outside(t, '<'), gt = Outside(t, '>');
      if (eq.empty() && lt.size() == 1 && gt.size() == 1) {
        right = t.substr(std::max(lt[0], gt[0]) + 1);
        equal_op = false;
      } else {
        ScriptError(356, run);
        return {};
      }
    }
    std::string r = EvalString(run, right, true);
    if (run.Stopped)
      return {};
    // The right side is cut but the variable's value is not, so a longer text can equal only a
    // value of exactly 80 characters.
    if (r.size() > 80)
      r.resize(80);
    // For '<>' equal_op is false, which turns the result of the comparison round.
    return (r == value) == equal_op ? "1" : "0";
  }
  case svNumber: {
    const bool has_eq = t.find('=') != std::string::npos;
    const bool has_lt = t.find('<') != std::string::npos;
    const bool has_gt = t.find('>') != std::string::npos;
    if (!has_eq && !has_lt && !has_gt) {
      ScriptError(356, run);
      return {};
    }
    // The signs were collected as flags, so their order does not matter: "=<" works like "<=". The
    // right side starts after the run of signs and may be a whole expression, as in X > 2*Y+1.
    std::size_t a = t.find_first_of("<=>");
    while (a < t.size() && (t[a] == '<' || t[a] == '=' || t[a] == '>'))
      ++a;
    std::size_t b = t.find_first_of("<=>", a);
    std::string right = t.substr(a, b == std::string::npos ? std::string::npos : b - a);
    if (!EvalNumber(run, right, 23))
      return {};
    const int32_t l = StrToIntDef0(value), r = StrToIntDef0(right);
    bool ok = false;
    if (has_lt && has_gt)
      ok = l != r;
    else
      ok = (has_eq && l == r) || (has_lt && l < r) || (has_gt && l > r);
    return ok ? "1" : "0";
  }
  default:
    return value == "1" ? "1" : "0";
  }
}

// Operands joined by '&' and '|', from the left.
std::string Reduce(TScriptRun& run, const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ')
      s += c;
  std::string r;
  std::string word;
  // Turns the collected operand into a single '0' or '1' in r. Because operands and operators each
  // take one character there, the loop below can work by fixed positions.
  auto flush = [&]() -> bool {
    if (word.empty())
      return true;
    if (word == "0" || word == "1") {
      r += word;
    } else {
      const std::string name = UpCaseStr(word);
      if (FindScriptVariable(run, name) == nullptr) {
        ScriptError(352, run);
        return false;
      }
      r += GetScriptVariableValue(run, name) == "1" ? '1' : '0';
    }
    word.clear();
    return true;
  };
  for (char c : s) {
    if (c == '&' || c == '|') {
      if (!flush())
        return {};
      r += c;
    } else {
      word += c;
    }
  }
  if (!flush())
    return {};
  // Each pass folds the first three characters into one, with no precedence between the operators:
  // 1|0&0 becomes 1&0 and then 0. A remainder of two characters means an operand is missing, as in
  // "1&".
  while (r.size() >= 3) {
    const bool a = r[0] == '1', b = r[2] == '1';
    char v = 0;
    if (r[1] == '&')
      v = a && b ? '1' : '0';
    else if (r[1] == '|')
      v = a || b ? '1' : '0';
    else {
      ScriptError(353, run);
      return {};
    }
    r = std::string(1, v) + r.substr(3);
  }
  if (r.size() == 2) {
    ScriptError(353, run);
    return {};
  }
  return r;
}

// Tells a group whose inner groups are already reduced, such as "1 & 0", from one that still holds
// a comparison.
bool OnlyLogic(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '0' && c != '1' && c != '&' && c != '|')
      return false;
  return true;
}

} // namespace

bool EvalCondition(TScriptRun& run, const std::string& text) {
  std::string t;
  for (const std::string& w : QuotedWords(text)) {
    const std::string u = w.find('"') == std::string::npos ? UpCaseStr(w) : w;
    if (!t.empty())
      t += ' ';
    t += u == "AND" ? "&" : u == "OR" ? "|" : w;
  }
  // Counts the non-empty stretches between opening parentheses. With fewer than two the whole text
  // is a single comparison, so comparisons to be joined need their own parentheses: "(X=1) &
  // (Y=2)" counts two, while "X=1 & Y=2" counts one and fails in EvalNumber for a numeric X.
  int pieces = 0;
  {
    std::size_t start = 0;
    for (std::size_t p : Outside(t, '(')) {
      if (p > start)
        ++pieces;
      start = p + 1;
    }
    if (start < t.size())
      ++pieces;
  }
  std::string result;
  if (pieces < 2) {
    result = Compare(run, t);
  } else {
    for (;;) {
      if (run.Stopped)
        return false;
      // Positions are looked up anew in each pass because the replacement below shortens the text.
      const auto closes = Outside(t, ')');
      const auto opens = Outside(t, '(');
      if (closes.empty() && opens.empty()) {
        result = Reduce(run, t);
        break;
      }
      // Besides catching unbalanced text, this guarantees an opening parenthesis before the first
      // closing one, which the search below relies on.
      if (closes.empty() || opens.empty() || opens.front() > closes.front()) {
        ScriptError(356, run);
        return false;
      }
      const std::size_t close = closes.front();
      std::size_t open = 0;
      // The last opening parenthesis before the first closing one marks an innermost group.
      for (std::size_t o : opens)
        if (o < close)
          open = o;
      // A group may not touch a word, so NOT(X=1) is an error. Digits count as word characters,
      // which also catches (A=1)(B=2): after the first group is reduced, the second stands right
      // behind a 0 or 1.
      if ((open > 0 && IsWordChar(t[open - 1])) ||
          (close + 1 < t.size() && IsWordChar(t[close + 1]))) {
        ScriptError(356, run);
        return false;
      }
      const std::string inner = t.substr(open + 1, close - open - 1);
      const std::string value = OnlyLogic(inner) ? Reduce(run, inner) : Compare(run, inner);
      if (run.Stopped)
        return false;
      // With X=1 and Y=3, "(X=1) & (Y=2)" becomes "1 & (Y=2)", then "1 & 0", which Reduce turns
      // into 0. Every group is evaluated, even when an earlier one already settles the outcome, so
      // an error in a later group still counts.
      t = t.substr(0, open) + value + t.substr(close + 1);
    }
  }
  return !run.Stopped && result == "1";
}

} // namespace vel
