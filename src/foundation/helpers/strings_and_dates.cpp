// vMisc: strings, numbers, code page 866 case mapping, dates and time windows.
#include "foundation/helpers/strings_and_dates.h"

#include <algorithm>
#include <cstring>

namespace vel {

namespace {

// Every string result is a short string.
std::string cut(std::string s) {
  // Nearly all text results end here, so a result longer than kShortStringMax loses its tail
  // without any sign to the caller.
  if (s.size() > kShortStringMax)
    s.resize(kShortStringMax);
  return s;
}

// A plain char may be signed, so bytes from 0x80 up could compare as negative. Without this cast
// the "< 33" tests below would strip Cyrillic letters and the range tests for them would fail.
uint8_t ub(char c) { return static_cast<uint8_t>(c); }

// Characters pos..pos+len-1 (1-based), as much of them as exists.
std::string_view mid(std::string_view s, int pos, int len) {
  // The test against the size must come before substr, which throws when the start lies past the
  // end. A length running over the end needs no test, because substr shortens it.
  if (pos < 1 || len <= 0 || static_cast<std::size_t>(pos) > s.size())
    return {};
  return s.substr(static_cast<std::size_t>(pos - 1), static_cast<std::size_t>(len));
}

// A decimal number with an optional sign and nothing else; false otherwise.
bool parse_dec(std::string_view s, int64_t& out) {
  // An empty text and a lone sign are both refused, because at least one digit must follow. The
  // magnitude may reach 4294967295, wider than int32_t, so a caller that narrows the result checks
  // its own range.
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size())
    return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    v = v * 10 + (s[i] - '0');
    // Testing after each digit stops a long run of digits before it can overflow the 64-bit value.
    if (v > 0xFFFFFFFFll)
      return false;
  }
  out = neg ? -v : v;
  return true;
}

// Digits only, blanks around them allowed; -1 when the text is no such number.
int field_num(std::string_view s) {
  // No sign is accepted, so -1 cannot be mistaken for a number that was read. The limit of 1000000
  // keeps the int from overflowing on a long run of digits.
  std::string t = TrimSpaces(s);
  if (t.empty())
    return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return -1;
    v = v * 10 + (c - '0');
    if (v > 1000000)
      return -1;
  }
  return v;
}

// At least two digits, with a leading zero below 10.
std::string two(int v) { return (v >= 0 && v < 10 ? "0" : "") + NumToStr(v); }

// Unlike HexDigitValue this takes small letters and reports a bad character, which Str2Word needs
// to refuse a text.
int hex_any_case(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

const char kHexDigits[] = "0123456789ABCDEF";

} // namespace

// ---- numbers and hexadecimal digits ----

std::string ByteToHex(uint8_t b) { return {kHexDigits[b >> 4], kHexDigits[b & 15]}; }

std::string WordToHex(uint16_t w) { return ByteToHex(w >> 8) + ByteToHex(w & 0xFF); }

std::string LongToHex(uint32_t l) { return WordToHex(l >> 16) + WordToHex(l & 0xFFFF); }

// A character that is no digit counts as 0, and so does a small "a" to "f". A caller that has to
// tell these from a real 0 must check the text first, as UnescapeHex does.
uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F')
    return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Higher digits fall out of the byte as new ones come in, so the last two decide the result: "1FF"
// gives 0xFF.
uint8_t HexToByte(std::string_view s) {
  uint8_t v = 0;
  for (char c : s)
    v = static_cast<uint8_t>(v * 16 + HexDigitValue(c));
  return v;
}

uint32_t HexToLong(std::string_view s) {
  uint32_t v = 0;
  for (char c : s)
    v = v * 16 + HexDigitValue(c);
  return v;
}

bool IsBinaryDigit(uint8_t b) { return b == 0 || b == 1; }
uint8_t HiNibble(uint8_t b) { return b >> 4; }
uint8_t LoNibble(uint8_t b) { return b & 15; }

// Reads decimal, or hexadecimal marked by a final "H" or a leading "0x": "10", "0Ah" and "0x0A"
// all give 10. The value is zeroed first, so it is 0 after every failure. The low 16 bits of a
// larger number are kept, so "70000" gives 4464.
bool Str2Word(std::string_view s, uint16_t& value) {
  value = 0;
  std::size_t last = s.find_last_not_of(' ');
  bool hex = false;
  std::string_view digits = s;
  if (last != std::string_view::npos && (s[last] == 'H' || s[last] == 'h')) {
    // The final mark is tested first, so both marks cannot be combined: in "0x1H" the "x" is left
    // among the digits and the text is refused.
    hex = true;
    // The blanks after the mark stay, so they make the text no number.
    digits = std::string_view(s.data(), last);
    if (last + 1 < s.size())
      return false;
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = true;
    digits = s.substr(2);
  }
  if (digits.empty())
    return false;
  uint32_t v = 0;
  for (char c : digits) {
    int d = hex ? hex_any_case(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0)
      return false;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  value = static_cast<uint16_t>(v);
  return true;
}

std::string NumToStr(int64_t n) { return std::to_string(n); }

// The range test is needed because parse_dec accepts more than an int32_t holds: "4000000000"
// gives 0, the same as an unreadable text.
int32_t StrToIntDef0(std::string_view s) {
  int64_t v = 0;
  if (!parse_dec(TrimSpaces(s), v) || v < INT32_MIN || v > INT32_MAX)
    return 0;
  return static_cast<int32_t>(v);
}

// Without a measured cps a tenth of speed is used, so 2400 gives 240 characters a second. The
// division drops the remainder: 1000 bytes at 240 take 4 seconds.
int32_t TransferSeconds(int64_t bytes, int32_t cps, int32_t speed) {
  if (cps <= 0)
    cps = speed / 10;
  // Without a rate (a local session) 240 characters a second are assumed,
  // so the estimate still grows with the bytes.
  if (cps <= 0)
    cps = 240;
  // Clamping before the cast keeps a huge size from wrapping round to a small or negative time.
  return static_cast<int32_t>(std::clamp<int64_t>(bytes / cps, INT32_MIN, INT32_MAX));
}

std::string SizeToStr(int64_t bytes) {
  if (bytes < 0)
    return "0K";
  if (bytes <= 1024)
    return NumToStr(bytes) + "b";
  // One decimal, rounded half up, from whole numbers so no float drift.
  int64_t tenths = bytes <= 1024000 ? (bytes + 50) / 100 : (bytes + 50000) / 100000;
  // The unit changes at 1024 and 1024000, but the figures are divided by 1000 and 1000000. So 1024
  // gives "1024b", 1536 gives (1536 + 50) / 100 = 15 tenths or "1.5K", and 1024001 gives "1.0M".
  return NumToStr(tenths / 10) + "." + NumToStr(tenths % 10) + (bytes <= 1024000 ? "K" : "M");
}

bool NumberInRangeList(int32_t n, std::string_view list) {
  std::string text = NumToStr(n);
  std::size_t pos = 0;
  // The "<=" lets the last item, which may be empty, be handled too; after it pos is one past the
  // size and the loop ends.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos)
      comma = list.size();
    std::string_view item = list.substr(pos, comma - pos);
    pos = comma + 1;
    std::size_t dash = item.find('-');
    int64_t a = 0, b = 0;
    // A dash in the first place is a minus sign, so "-5" goes to the plain comparison below. That
    // comparison is on exact text, so a blank beside a single number prevents a match, while
    // blanks around the ends of a range are trimmed.
    if (dash != std::string_view::npos && dash > 0 &&
        parse_dec(TrimSpaces(item.substr(0, dash)), a) &&
        parse_dec(TrimSpaces(item.substr(dash + 1)), b)) {
      // The ends are held as bytes, so a range matches numbers from 0 to 255; a single item can
      // match any value of n.
      auto lo = static_cast<uint8_t>(a), hi = static_cast<uint8_t>(b);
      if (n >= lo && n <= hi)
        return true;
    } else if (item == text) {
      return true;
    }
  }
  return false;
}

// ---- padding, trimming and layout ----

std::string PadRightCh(std::string_view s, char fill, int width) {
  if (width <= 0)
    return {};
  // A text longer than the width is cut at its right end, so the result has exactly the width
  // asked for, up to kShortStringMax.
  auto w = std::min<std::size_t>(static_cast<std::size_t>(width), kShortStringMax);
  std::string r(s.substr(0, w));
  r.resize(w, fill);
  return r;
}

std::string PadLeftCh(std::string_view s, char fill, int width) {
  if (width <= 0)
    return {};
  auto w = std::min<std::size_t>(static_cast<std::size_t>(width), kShortStringMax);
  // A text that is too long keeps its left part here as well: "12345" at width 3 gives "123", not
  // its last digits.
  if (s.size() >= w)
    return std::string(s.substr(0, w));
  return std::string(w - s.size(), fill) + std::string(s);
}

std::string PadLeft(std::string_view s, int width) { return PadLeftCh(s, ' ', width); }

std::string CenterStr(std::string_view s, char fill, int width) {
  // Unlike the padding functions, this does not cut a text wider than the field to the width, so
  // the result may be longer than asked for.
  if (width <= 0 || s.size() >= static_cast<std::size_t>(width))
    return cut(std::string(s));
  // An odd blank goes to the right: "abc" in width 6 gets (6 - 3) / 2 = 1 fill character before it
  // and 2 after it.
  std::size_t left = (width - s.size()) / 2;
  std::string r(left, fill);
  r += s;
  r.resize(static_cast<std::size_t>(width), fill);
  return cut(std::move(r));
}

std::string RepeatChar(char c, int count) {
  if (count <= 0)
    return {};
  return std::string(std::min<std::size_t>(static_cast<std::size_t>(count), kShortStringMax), c);
}

// Everything below 33 goes, so tabs, line ends and NULs are removed with the blanks. TrimSpaces
// removes blanks alone.
std::string StripLeading(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ub(s[i]) < 33)
    ++i;
  return cut(std::string(s.substr(i)));
}

std::string StripTrailing(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && ub(s[n - 1]) < 33)
    --n;
  return cut(std::string(s.substr(0, n)));
}

std::string TrimSpaces(std::string_view s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos)
    return {};
  std::size_t e = s.find_last_not_of(' ');
  return cut(std::string(s.substr(b, e - b + 1)));
}

// Rebuilding the text from its words drops delimiters at both ends and turns each run between
// words into one blank.
std::string NormalizeSpaces(std::string_view s) {
  std::string r;
  int n = WordCount(s, csBlank);
  for (int i = 1; i <= n; ++i) {
    if (i > 1)
      r += ' ';
    r += ExtractWord(i, s, csBlank);
  }
  return cut(std::move(r));
}

std::string WrapWords(std::string& source, int width) {
  // A width below one would return empty lines for ever; a line is a short
  // string, so it never needs more than 255.
  width = std::clamp(width, 1, static_cast<int>(kShortStringMax));
  std::string line, word;
  const auto len = static_cast<int>(source.size());
  // Before each step, line and word together hold exactly the first i - 1 characters of source.
  // The loop therefore returns at i = width + 1 at the latest.
  for (int i = 1; i <= len; ++i) {
    char c = source[static_cast<std::size_t>(i - 1)];
    if (c == ' ' || i == len || i > width) {
      // The test is ">=" because the current character c needs a column too. With "hello brave
      // world" and width 10, the blank after "brave" finds 6 + 5 = 11, so "hello " is returned,
      // with its blank, and "brave world" stays in source.
      if (static_cast<int>(line.size() + word.size()) >= width) {
        if (line.empty()) {
          // A first word that fills the width is broken there. Since word holds at least one
          // character by then, each call shortens source and a caller's loop comes to an end.
          line = word;
        } else if (line.find_first_not_of(' ') == std::string::npos) {
          // A line of nothing but indentation is filled up with the start of the word, so the
          // indent stays with its text instead of becoming a blank line.
          line += word.substr(0, static_cast<std::size_t>(width) - line.size());
        }
        source.erase(0, line.size());
        return line;
      }
      line += word;
      line += c;
      word.clear();
    } else {
      word += c;
    }
  }
  // Everything fitted into one line; the emptied source tells the caller that no more lines
  // follow.
  source.clear();
  return line;
}

// ---- words, searching and counting ----

int WordCount(std::string_view s, const TCharSet& delims) {
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && delims.has(s[i]))
      ++i;
    // After trailing delimiters i is at the end, and this test keeps them from counting as one
    // more word. A run of delimiters thus separates two words and adds no empty one.
    if (i < s.size())
      ++count;
    while (i < s.size() && !delims.has(s[i]))
      ++i;
  }
  return count;
}

// The scan must split the text just as WordCount does, because callers loop from 1 to that count
// and fetch each word through here.
int WordPosition(int n, std::string_view s, const TCharSet& delims) {
  if (n <= 0)
    return 0;
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && delims.has(s[i]))
      ++i;
    if (i < s.size() && ++count == n)
      return static_cast<int>(i + 1);
    while (i < s.size() && !delims.has(s[i]))
      ++i;
  }
  return 0;
}

std::string ExtractWord(int n, std::string_view s, const TCharSet& delims) {
  int pos = WordPosition(n, s, delims);
  if (pos == 0)
    return {};
  std::size_t b = static_cast<std::size_t>(pos - 1), e = b;
  while (e < s.size() && !delims.has(s[e]))
    ++e;
  return cut(std::string(s.substr(b, e - b)));
}

namespace {

// Walks the quoted words of s and returns the 1-based start of word n (0
// when there is none), or the count of words when n is 0.
int quoted_scan(int n, std::string_view s, const TCharSet& delims, char quote) {
  // With n as 0 the comparisons never succeed, since count is already 1 or more at each of them,
  // and so the scan runs to the end and gives the total.
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && delims.has(s[i]) && s[i] != quote)
      ++i;
    // A text that begins with delimiters begins with an empty word.
    if (start == 0 && i > 0 && ++count == n)
      return 1;
    if (i >= s.size())
      break;
    if (++count == n)
      return static_cast<int>(i + 1);
    bool inside = false;
    // Delimiters inside quotes belong to the word: in a "b c" d, split at blanks, word 2 starts at
    // position 3 and covers "b c". A quote that is not closed takes the rest of the text.
    while (i < s.size() && (inside || s[i] == quote || !delims.has(s[i]))) {
      if (s[i] == quote)
        inside = !inside;
      ++i;
    }
  }
  return n == 0 ? count : 0;
}

} // namespace

int QuotedWordCount(std::string_view s, const TCharSet& delims, char quote) {
  return quoted_scan(0, s, delims, quote);
}

int QuotedWordPosition(int n, std::string_view s, const TCharSet& delims, char quote) {
  if (n <= 0)
    return 0;
  return quoted_scan(n, s, delims, quote);
}

std::string ExtractQuotedWord(int n, std::string_view s, const TCharSet& delims, char quote) {
  int pos = QuotedWordPosition(n, s, delims, quote);
  if (pos == 0)
    return {};
  std::size_t b = static_cast<std::size_t>(pos - 1), e = b;
  bool inside = false;
  // The same rule as in quoted_scan, so both agree on where a word ends; the quotes stay in the
  // result. For the empty word before leading delimiters the loop stops at once and gives an empty
  // text.
  while (e < s.size() && (inside || s[e] == quote || !delims.has(s[e]))) {
    if (s[e] == quote)
      inside = !inside;
    ++e;
  }
  return cut(std::string(s.substr(b, e - b)));
}

int RPosChar(char c, std::string_view s) {
  std::size_t p = s.rfind(c);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int PosFrom(std::string_view pattern, std::string_view s, int start) {
  if (pattern.empty() || start > static_cast<int>(s.size()))
    return 0;
  // A start below 1 means the beginning; without this the subtraction below would give a huge
  // offset and nothing would be found.
  if (start < 1)
    start = 1;
  std::size_t p = s.find(pattern, static_cast<std::size_t>(start - 1));
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int RPosFrom(std::string_view pattern, std::string_view s, int index) {
  if (pattern.empty() || index < 1 || s.empty())
    return 0;
  std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(index), s.size()) - 1;
  std::size_t p = s.rfind(pattern[0], from);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

int CharCount(std::string_view s, char c) {
  return static_cast<int>(std::count(s.begin(), s.end(), c));
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  std::string r = cut(std::string(s));
  if (old.empty())
    return r;
  if (with.find(old) != std::string_view::npos) {
    // Searching again from the start would find the new text for ever; one
    // pass from left to right is the most that can be done.
    std::string out;
    std::size_t pos = 0, p;
    while ((p = r.find(old, pos)) != std::string::npos) {
      out.append(r, pos, p - pos);
      out += with;
      pos = p + old.size();
    }
    out.append(r, pos);
    return cut(std::move(out));
  }
  // Searching from the start after each step also catches matches made by the replacement itself.
  // Replacing two blanks by one in a text with four blanks in a row leaves a single blank.
  std::size_t p;
  // Each step is cut to a short string as it is made; the bound only guards
  // against texts that rebuild the old one out of its neighbours for ever.
  for (int guard = 0; guard < 65536 && (p = r.find(old)) != std::string::npos; ++guard)
    r = cut(r.replace(p, old.size(), with));
  return r;
}

bool AllCharsInSet(std::string_view s, const TCharSet& set) {
  // all_of is true for an empty range, so the empty text needs its own answer: it does not count
  // as made of the set.
  if (s.empty())
    return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return set.has(c); });
}

std::string DeleteCharsInSet(const TCharSet& set, std::string_view s) {
  std::string r;
  for (char c : s)
    if (!set.has(c))
      r += c;
  return cut(std::move(r));
}

bool WordInList(std::string_view word, std::string_view list) {
  std::string w = TrimSpaces(UpCaseStr(word));
  int n = WordCount(list, csBlankComma);
  for (int i = 1; i <= n; ++i)
    if (TrimSpaces(UpCaseStr(ExtractWord(i, list, csBlankComma))) == w)
      return true;
  return false;
}

// Takes the first two words and ignores the rest: "5|hello world" gives 5 and "hello". A first
// word that is no number gives 0. The text is cleared before the second word is read, so s must
// not be a view of it.
void SplitNumberText(std::string_view s, int32_t& number, std::string& text, int max_len) {
  static constexpr TCharSet delims{" ,:|"};
  number = StrToIntDef0(TrimSpaces(ExtractWord(1, s, delims)));
  text.clear();
  if (WordCount(s, delims) >= 2)
    text = TrimSpaces(ExtractWord(2, s, delims))
               .substr(0, static_cast<std::size_t>(std::max(0, max_len)));
}

std::string UnescapeHex(std::string_view s) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be capitals, since HexDigitValue reads a small letter as 0;
    // anything else is copied as it stands. "\41" becomes 4 * 16 + 1 = 65, the letter "A". Decoded
    // characters are not read again, so "\5C41" gives the four characters "\41".
    if (s[i] == '\\' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      r += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return cut(std::move(r));
}

// ---- memory and fixed arrays ----

std::string ArrayToStr(const char* array, std::size_t len) {
  if (array == nullptr)
    return {};
  // The array need not end in a NUL: the search stops after len bytes, and a completely filled
  // array gives all of them.
  const void* nul = std::memchr(array, 0, len);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - array) : len;
  return cut(std::string(array, n));
}

void StrToArray(std::string_view s, std::size_t len, char* array) {
  if (len == 0 || array == nullptr)
    return;
  // One byte is kept for the closing NUL, so at most len - 1 characters are stored. With len 0
  // this subtraction would wrap round, hence the test above.
  std::size_t n = std::min(s.size(), len - 1);
  std::memcpy(array, s.data(), n);
  // The rest is zeroed so that nothing of an earlier value reaches a file.
  std::memset(array + n, 0, len - n);
}

void ExchangeBlocks(void* a, void* b, std::size_t count) {
  // swap_ranges requires ranges that do not overlap, so a block exchanged with itself is left out
  // here. Blocks that overlap in part are for the caller to avoid.
  if (a == b)
    return;
  std::swap_ranges(static_cast<char*>(a), static_cast<char*>(a) + count, static_cast<char*>(b));
}

void DebugLogNop(std::string_view) {}

// ---- code page 866 case mapping ----

char UpCaseCyr(char c) {
  // The small Cyrillic letters form two blocks, with the box-drawing characters between them, so
  // each has its own distance to its capitals: 0xA0 goes to 0x80 and 0xE0 to 0x90. In the last
  // three pairs the capital lies directly before the small letter.
  auto b = ub(c);
  if (b >= 'a' && b <= 'z')
    return static_cast<char>(b - 32);
  if (b >= 0xA0 && b <= 0xAF)
    return static_cast<char>(b - 0x20);
  if (b >= 0xE0 && b <= 0xEF)
    return static_cast<char>(b - 0x50);
  if (b == 0xF1 || b == 0xF3 || b == 0xF7)
    return static_cast<char>(b - 1);
  return c;
}

char LoCaseCyr(char c) {
  auto b = ub(c);
  if (b >= 'A' && b <= 'Z')
    return static_cast<char>(b + 32);
  if (b >= 0x80 && b <= 0x8F)
    return static_cast<char>(b + 0x20);
  // These capitals lie beside the first block, but their small letters come after the box-drawing
  // characters, so 0x9F becomes 0xEF.
  if (b >= 0x90 && b <= 0x9F)
    return static_cast<char>(b + 0x50);
  return c;
}

std::string UpCaseStr(std::string_view s) {
  std::string r = cut(std::string(s));
  for (char& c : r)
    c = UpCaseCyr(c);
  return r;
}

std::string LoCaseStr(std::string_view s) {
  std::string r = cut(std::string(s));
  for (char& c : r)
    c = LoCaseCyr(c);
  return r;
}

std::string ProperCase(std::string_view s) {
  std::string r = cut(std::string(s));
  bool first = true;
  for (char& c : r) {
    auto b = ub(c);
    // Each character in these ranges starts a new word, digits and apostrophes included: "o'neil
    // 2nd" becomes "O'Neil 2Nd".
    if (b <= 64 || b >= 0xF0 || (b >= '[' && b <= '`')) {
      first = true;
    } else {
      c = first ? UpCaseCyr(c) : LoCaseCyr(c);
      first = false;
    }
  }
  return r;
}

// ---- dates and times ----

int ExpandYear(int year) {
  // Two-digit years fall between 1950 and 2049: 50 gives 1950 and 49 gives 2049. A year from 100
  // up is returned unchanged, so expanding twice does no harm.
  if (year < 0 || year >= 100)
    return year;
  return year >= 50 ? 1900 + year : 2000 + year;
}

bool IsLeapYear(int year) {
  // The last test affects multiples of 4000 alone, all outside the years 1980 to 2107 that a
  // packed date-time can hold.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) && year % 4000 != 0;
}

int32_t DMYToDays(int day, int month, int year) {
  if (day < 1 || day > 31 || month < 1 || month > 12 || year < 0)
    return kNoDate;
  // The day was checked against 31 but not against the length of its month, so 31 February runs on
  // into March.
  year = ExpandYear(year);
  // Day numbers are stored in files: every fourth year counts as a leap
  // year here, whatever the calendar says about 1700, 1800 and 1900.
  if (year == 1600 && month <= 2)
    return month == 1 ? day - 1 : day + 30;
  // Years are counted from March, which puts the leap day last, and (153 * m + 2) / 5 gives the
  // days before month m. Day 0 is 1 January 1600, and 1 January 2000 gives 145734 + 306 + 1 + 59 =
  // 146100. January and February 1600 are handled above because y - 1600 would be -1, and division
  // rounding towards zero would put them one day late.
  int64_t m = month > 2 ? month - 3 : month + 9;
  int64_t y = month > 2 ? year : year - 1;
  return static_cast<int32_t>((y - 1600) * 1461 / 4 + (153 * m + 2) / 5 + day + 59);
}

int32_t MDYStrToDays(std::string_view mdy) {
  // The fields are read at fixed places, as in "03-15-2024", and the year must have four digits:
  // the last four characters of "03-15-99" are "5-99", which is no number. Any unreadable field is
  // -1 and makes DMYToDays return kNoDate.
  int month = field_num(mid(mdy, 1, 2));
  int day = field_num(mid(mdy, 4, 2));
  std::string_view y = mdy.size() >= 4 ? mdy.substr(mdy.size() - 4) : mdy;
  int year = field_num(y);
  return DMYToDays(day, month, year);
}

void DaysToDMY(int32_t days, int& day, int& month, int& year) {
  day = month = year = 0;
  if (days < 0 || days == kNoDate)
    return;
  if (days < 60) {
    year = 1600;
    month = days < 31 ? 1 : 2;
    day = days < 31 ? days + 1 : days - 30;
    return;
  }
  // This is 4 * (days - 60) + 3, counted from 1 March 1600, which is day 60. For day 146100 it
  // gives y = 399 and d = 1532, so m = 13, which becomes January of the next year, 2000. The 60
  // days before that start are handled above.
  int64_t t = 4 * int64_t{days} - 237;
  int64_t y = t / 1461;
  int64_t d = (t % 1461) / 4 * 5 + 2;
  int64_t m = d / 153 + 3;
  if (m > 12) {
    m -= 12;
    ++y;
  }
  day = static_cast<int>((d % 153 + 5) / 5);
  month = static_cast<int>(m);
  year = static_cast<int>(1600 + y);
}

// A missing date comes out as "00-00-0", since DaysToDMY sets all three parts to 0 and the year is
// not padded.
std::string DaysToMDYStr(int32_t days) {
  int d, m, y;
  DaysToDMY(days, d, m, y);
  return two(m) + "-" + two(d) + "-" + NumToStr(y);
}

int32_t DMYToJulian(int day, int month, int year) {
  int64_t m = month, y = year;
  if (m > 2) {
    m -= 3;
  } else {
    m += 9;
    --y;
  }
  // This follows the Gregorian century rule, unlike DMYToDays, so the two day numbers must not be
  // mixed. For 1 January 1970 m is 10 and y is 1969: 693960 + 25202 + 306 + 1 + 1721119 = 2440588.
  // Neither the ranges nor two-digit years are handled here.
  int64_t c = y / 100, ya = y - 100 * c;
  return static_cast<int32_t>(146097 * c / 4 + 1461 * ya / 4 + (153 * m + 2) / 5 + day + 1721119);
}

void JulianToDMY(int32_t julian, int& day, int& month, int& year) {
  // Undoes DMYToJulian by taking off the centuries, then the years, then the months counted from
  // March. For 2440588 this finds century 19, year 69 and month 10, which the last step turns into
  // January 1970.
  int64_t j = int64_t{julian} - 1721119;
  int64_t y = (4 * j - 1) / 146097;
  j = 4 * j - 1 - 146097 * y;
  int64_t d = j / 4;
  j = (4 * d + 3) / 1461;
  d = 4 * d + 3 - 1461 * j;
  d = (d + 4) / 4;
  int64_t m = (5 * d - 3) / 153;
  d = 5 * d - 3 - 153 * m;
  d = (d + 5) / 5;
  y = 100 * y + j;
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    ++y;
  }
  day = static_cast<int>(d);
  month = static_cast<int>(m);
  year = static_cast<int>(y);
}

namespace {

constexpr int32_t kUnixJulian = 2440588; // 1 January 1970

int days_in_month(int month, int year) {
  static const int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A length of 0 leaves no day valid for a month that does not exist, and the table is not read
  // outside its bounds.
  if (month < 1 || month > 12)
    return 0;
  return month == 2 && IsLeapYear(year) ? 29 : len[month - 1];
}

bool valid_rec(const TDateTimeRec& dt) {
  return dt.Month >= 1 && dt.Month <= 12 && dt.Day >= 1 &&
         dt.Day <= days_in_month(dt.Month, dt.Year) && dt.Hour < 24 && dt.Min < 60 && dt.Sec < 60;
}

} // namespace

uint32_t DateTimeRecToUnix(const TDateTimeRec& dt) {
  // The record's time is counted as it stands, with no time zone applied: 2 January 1970 at
  // 00:00:10 gives 86410.
  int64_t jd = DMYToJulian(dt.Day, dt.Month, dt.Year);
  int64_t secs = (jd - kUnixJulian) * 86400 + dt.Hour * 3600 + dt.Min * 60 + dt.Sec;
  return static_cast<uint32_t>(secs);
}

uint32_t PackedToUnix(uint32_t packed) {
  TDateTimeRec dt = UnpackDateTime(packed);
  if (dt.Month == 0)
    return 0; // no date-time
  return DateTimeRecToUnix(dt);
}

TDateTimeRec UnixToDateTimeRec(uint32_t unix_time) {
  TDateTimeRec dt;
  int d, m, y;
  JulianToDMY(static_cast<int32_t>(unix_time / 86400 + kUnixJulian), d, m, y);
  uint32_t secs = unix_time % 86400;
  dt.Year = static_cast<uint16_t>(y);
  dt.Month = static_cast<uint16_t>(m);
  dt.Day = static_cast<uint16_t>(d);
  dt.Hour = static_cast<uint16_t>(secs / 3600);
  dt.Min = static_cast<uint16_t>(secs / 60 % 60);
  dt.Sec = static_cast<uint16_t>(secs % 60);
  return dt;
}

uint32_t PackDateTime(const TDateTimeRec& dt) {
  // The year has 7 bits counted from 1980, so 2107 is the last one that fits. A record that cannot
  // be stored gives 0, which UnpackDateTime refuses in turn because its month is 0.
  if (!valid_rec(dt) || dt.Year < 1980 || dt.Year > 2107)
    return 0;
  uint32_t date = (uint32_t(dt.Year - 1980) << 9) | (uint32_t(dt.Month) << 5) | dt.Day;
  // Seconds are stored halved in 5 bits, so an odd second is lost: 13:45:31 is read back as
  // 13:45:30.
  uint32_t time = (uint32_t(dt.Hour) << 11) | (uint32_t(dt.Min) << 5) | (dt.Sec / 2u);
  // With the date in the upper half and the larger units in the higher bits, packed values compare
  // in order of time as plain numbers.
  return date << 16 | time;
}

TDateTimeRec UnpackDateTime(uint32_t packed) {
  TDateTimeRec dt;
  uint32_t date = packed >> 16, time = packed & 0xFFFF;
  dt.Year = static_cast<uint16_t>(1980 + (date >> 9));
  dt.Month = static_cast<uint16_t>((date >> 5) & 15);
  dt.Day = static_cast<uint16_t>(date & 31);
  dt.Hour = static_cast<uint16_t>(time >> 11);
  dt.Min = static_cast<uint16_t>((time >> 5) & 63);
  dt.Sec = static_cast<uint16_t>((time & 31) * 2);
  // The bit fields can hold more than a date-time allows, such as month 15, minute 63 or second
  // 62, so the result is checked and an empty record stands for any bad value.
  return valid_rec(dt) ? dt : TDateTimeRec{};
}

std::string PackedDateStr(uint32_t packed) {
  TDateTimeRec dt = UnpackDateTime(packed);
  return two(dt.Month) + "-" + two(dt.Day) + "-" + two(dt.Year % 100);
}

std::string PackedTimeStr(uint32_t packed) {
  TDateTimeRec dt = UnpackDateTime(packed);
  return two(dt.Hour) + ":" + two(dt.Min) + ":" + two(dt.Sec);
}

int32_t HMSStrToSecs(std::string_view hms) {
  // An unreadable field counts as 0. The seconds are the last two characters, so the text must
  // have the whole form "HH:MM:SS": "01:02:03" gives 3723.
  auto num = [](std::string_view f) { return std::max(0, field_num(f)); };
  int h = num(mid(hms, 1, 2)), m = num(mid(hms, 4, 2));
  int s = num(hms.size() >= 2 ? hms.substr(hms.size() - 2) : hms);
  return h * 3600 + m * 60 + s;
}

int32_t HMSToSecs(int hour, int min, int sec) {
  int64_t v = int64_t{hour % 24} * 3600 + int64_t{min} * 60 + sec;
  // The remainder of a negative number is negative in C++, so a day is added and the remainder
  // taken again: 0 hours and -1 minutes give 86340, or 23:59.
  return static_cast<int32_t>((v % 86400 + 86400) % 86400);
}

std::string SecsToHMSStr(int32_t secs) {
  int32_t s = (secs % 86400 + 86400) % 86400;
  return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
}

uint16_t HHMMToWord(std::string_view hhmm) {
  int h = std::max(0, field_num(mid(hhmm, 1, 2))), m = std::max(0, field_num(mid(hhmm, 4, 2)));
  // The hour goes into the high byte and the minute into the low one, the form WordToHHMM reads
  // back: "13:45" gives 13 * 256 + 45 = 3373. The fixed places need a two-digit hour;
  // HHMMStrToWord splits at the colon and also takes "9:05".
  return static_cast<uint16_t>(((h & 0xFF) << 8) | (m & 0xFF));
}

uint16_t HHMMStrToWord(std::string_view hm) {
  std::size_t colon = hm.find(':');
  int h = StrToIntDef0(hm.substr(0, colon));
  int m = colon == std::string_view::npos ? 0 : StrToIntDef0(hm.substr(colon + 1));
  return static_cast<uint16_t>(((h & 0xFF) << 8) | (m & 0xFF));
}

std::string WordToHHMM(uint16_t w) { return two(w >> 8) + ":" + two(w & 0xFF); }

int HHMMToMinutes(std::string_view hhmm) {
  // The shortest text accepted has four characters, as "9:05", which gives 545. The -1 for a bad
  // text lets ParseTimeWindow put its own default in place.
  std::size_t colon = hhmm.find(':');
  if (colon == std::string_view::npos || colon == 0 || hhmm.size() <= 3)
    return -1;
  uint16_t h = 0, m = 0;
  if (!Str2Word(hhmm.substr(0, colon), h) || !Str2Word(hhmm.substr(colon + 1, 2), m))
    return -1;
  if (h > 23 || m >= 60)
    return -1;
  return h * 60 + m;
}

int32_t HoursBetween(const TDateTimeRec& a, const TDateTimeRec& b) {
  auto secs = [](const TDateTimeRec& t) {
    return int64_t{DMYToJulian(t.Day, t.Month, t.Year)} * 86400 + t.Hour * 3600 + t.Min * 60 +
           t.Sec;
  };
  int64_t d = secs(a) - secs(b);
  // The order of the two times does not matter, and a part of an hour is dropped: 119 minutes give
  // 1.
  return static_cast<int32_t>((d < 0 ? -d : d) / 3600);
}

int CompareDateTimeStr(std::string_view a, std::string_view b) {
  auto num = [](std::string_view s, int pos, int len) {
    return std::max(0, field_num(mid(s, pos, len)));
  };
  // The result is 1 when the first text is later, 2 when the second is, and 0 when they are equal.
  auto cmp = [](int x, int y) { return x > y ? 1 : x < y ? 2 : 0; };
  // The year at position 7 is compared first, then the fields at 4 and 1, which suits texts like
  // "31-12-2024 23:59". Hours and minutes are compared when both texts are longer than 11
  // characters.
  int r = cmp(num(a, 7, 4), num(b, 7, 4));
  if (!r)
    r = cmp(num(a, 4, 2), num(b, 4, 2));
  if (!r)
    r = cmp(num(a, 1, 2), num(b, 1, 2));
  if (!r && a.size() > 11 && b.size() > 11) {
    r = cmp(num(a, 12, 2), num(b, 12, 2));
    if (!r)
      r = cmp(num(a, 15, 2), num(b, 15, 2));
  }
  return r;
}

std::string MonthAbbrev(int month) {
  static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? names[month - 1] : "???";
}

std::string FormatDateMask(const TDateTimeRec& dt, std::string_view mask) {
  std::string r = cut(std::string(mask));
  const std::string upper = UpCaseStr(r);
  std::string year = PadLeftCh(NumToStr(dt.Year % 10000), '0', 4);
  if (upper.find("YYYY") == std::string::npos)
    year = year.substr(2);
  auto put = [&](const char* token, const std::string& value) {
    // Tokens are looked up in the untouched copy of the mask, so letters already put in, such as a
    // month name, are not taken for a token. Positions stay right because each replacement keeps
    // the length of r. The first place of a token is the one filled.
    std::size_t p = upper.find(token);
    if (p == std::string::npos)
      return;
    // A value is cut where the mask ends, so the result is exactly as long as the mask.
    r.replace(p, std::min(value.size(), r.size() - p), value, 0,
              std::min(value.size(), r.size() - p));
  };
  put("DD", two(dt.Day % 100));
  put("MM", two(dt.Month % 100));
  put("YY", year);
  put("HH", two(dt.Hour % 100));
  put("II", two(dt.Min % 100));
  put("SS", two(dt.Sec % 100));
  put("NNN", MonthAbbrev(dt.Month));
  return r;
}

std::string ConvertDateMask(std::string_view date, std::string_view in_mask,
                            std::string_view out_mask) {
  const std::string upper = UpCaseStr(in_mask);
  auto at = [&](const char* token, int len) {
    std::size_t p = upper.find(token);
    if (p == std::string::npos)
      return 0;
    return std::max(0, field_num(mid(date, static_cast<int>(p + 1), len)));
  };
  TDateTimeRec dt;
  // The length of the mask decides the form of the year: "DD-MM-YY" has 8 characters and
  // "DD-MM-YYYY" has 10. "31-12-99" in the short form is read as 1999.
  bool four = in_mask.size() >= 9;
  int year = at("YY", four ? 4 : 2);
  dt.Year = static_cast<uint16_t>(four ? year : ExpandYear(year));
  dt.Month = static_cast<uint16_t>(at("MM", 2));
  dt.Day = static_cast<uint16_t>(at("DD", 2));
  return FormatDateMask(dt, out_mask);
}

bool ValidDateMask(std::string_view date, std::string_view mask) {
  if (date.size() != mask.size())
    return false;
  const std::string upper = UpCaseStr(mask);
  auto at = [&](const char* token, int len) {
    std::size_t p = upper.find(token);
    if (p == std::string::npos)
      return -1;
    return field_num(mid(date, static_cast<int>(p + 1), len));
  };
  // The day is tested against 31 whatever the month, so a caller that needs a date that really
  // exists must check further.
  int day = at("DD", 2), month = at("MM", 2);
  if (day < 1 || day > 31 || month < 1 || month > 12)
    return false;
  // A two-digit year always names a year; a four-digit one must not be 0.
  bool four = mask.size() >= 9;
  int year = four ? at("YYYY", 4) : at("YY", 2);
  if (year < 0 || (four && year == 0))
    return false;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if ((mask[i] == '-' || mask[i] == '.' || mask[i] == '/') && date[i] != mask[i])
      return false;
  return true;
}

void ParseDateMask(std::string_view date, std::string_view mask, int& month, int& day, int& year) {
  char sep = 0;
  // The separator comes from the mask and must be the one in the date too. Fields are split at it,
  // not read at fixed places, so "3/5/24" can be read. Without a separator the three results keep
  // the values the caller gave them.
  for (char c : {'-', '/', '.'})
    if (mask.find(c) != std::string_view::npos) {
      sep = c;
      break;
    }
  if (!sep)
    return;
  const TCharSet set{std::string_view(&sep, 1)};
  for (int i = 1; i <= 3; ++i) {
    std::string field = TrimSpaces(ExtractWord(i, date, set));
    std::string kind = UpCaseStr(ExtractWord(i, mask, set).substr(0, 1));
    int v = StrToIntDef0(field);
    if (kind == "M") {
      month = v;
    } else if (kind == "D") {
      day = v;
    } else if (kind == "Y") {
      // Four digits are taken as they are, two go through ExpandYear, and a three-digit year
      // counts from 1900, so "124" means 2024.
      year = field.size() >= 4 ? v : (v < 100 ? ExpandYear(v) : v + 1900);
    }
  }
}

uint32_t DMYStrToPacked(std::string_view date, std::string_view mask) {
  // Through a four-digit year, so that the century survives the conversion.
  std::string dmy = ConvertDateMask(date, mask, "DD-MM-YYYY");
  // The fields are read back from the fixed places of the mask above. An impossible date, such as
  // 31 February, or a year outside 1980 to 2107 makes PackDateTime return 0.
  TDateTimeRec dt;
  dt.Day = static_cast<uint16_t>(std::max(0, field_num(mid(dmy, 1, 2))));
  dt.Month = static_cast<uint16_t>(std::max(0, field_num(mid(dmy, 4, 2))));
  dt.Year = static_cast<uint16_t>(std::max(0, field_num(mid(dmy, 7, 4))));
  return PackDateTime(dt);
}

// ---- time windows ----

bool ParseTimeWindow(std::string_view text, TTimeWindow& w) {
  std::string t = TrimSpaces(text);
  w = TTimeWindow{};
  // The low four bits hold the first day and the high four the last, with 0 as Sunday.
  w.Days = 0x60; // Sunday to Saturday
  if (UpCaseStr(t) == "CM") {
    w.EndMin = 1439;
    return true;
  }
  std::size_t dash = t.find('-');
  std::string p1 = t.substr(0, dash);
  std::string p2 = dash == std::string::npos ? std::string() : t.substr(dash + 1);
  std::size_t dot1 = p1.find('.'), dot2 = p2.find('.');
  if (dot2 != std::string::npos) {
    auto day_of = [](const std::string& part, int& out) {
      if (part.empty() || part[0] < '0' || part[0] > '7')
        return false;
      // Sunday may be written as 0 or 7; both are stored as 0, the number InTimeWindow compares
      // with.
      out = part[0] == '7' ? 0 : part[0] - '0';
      return true;
    };
    int first = 0, last = 6;
    if ((dot1 != std::string::npos && !day_of(p1, first)) || !day_of(p2, last))
      return false;
    // "1.08:00-5.17:30" gives 1 | 5 << 4 = 0x51, start 480 and end 1050. Days count when the end
    // part names one; a start part without a day then begins at Sunday.
    w.Days = static_cast<uint8_t>(first | last << 4);
  }
  auto after_dot = [](const std::string& part, std::size_t dot) {
    return dot == std::string::npos ? part : part.substr(dot + 1);
  };
  std::string end_text = after_dot(p2, dot2);
  std::string start_text = p1.find(':') != std::string::npos ? after_dot(p1, dot1) : end_text;
  int start = HHMMToMinutes(start_text), end = HHMMToMinutes(end_text);
  // An unreadable start behaves as midnight.
  w.StartMin = static_cast<uint16_t>(start < 0 ? 0 : start);
  // A missing or unreadable end becomes the last minute of the day, so "08:00" alone runs from 480
  // to 1439.
  w.EndMin = static_cast<uint16_t>(end < 0 ? 1439 : end);
  return true;
}

bool ParseTimeWindows(std::string_view text, TTimeWindows& list) {
  list = TTimeWindows{};
  int n = WordCount(text, csComma);
  // Reading stops after seven windows. One that cannot be read is left out without using up a
  // place, and the result is false when none remains.
  for (int i = 1; i <= n && list.Count < 7; ++i) {
    TTimeWindow w;
    if (ParseTimeWindow(ExtractWord(i, text, csComma), w))
      list.Items[list.Count++] = w;
  }
  return list.Count > 0;
}

bool InTimeWindow(const TTimeWindow& w, int dow, int minute) {
  auto in_range = [](unsigned v, unsigned lo, unsigned hi) {
    // Both ends belong to the range, and one whose start lies after its end runs over the turn:
    // 22:00 to 06:00 is 1320 to 360, which holds 23:00 (1380) and 05:00 (300).
    return lo <= hi ? (lo <= v && v <= hi) : (v >= lo || v <= hi);
  };
  // Day and time are tested separately. In a window that runs over midnight, the early hours are
  // therefore judged by their own day and not by the evening before.
  return in_range(static_cast<unsigned>(dow), w.Days & 15u, w.Days >> 4u) &&
         in_range(static_cast<uint16_t>(minute), w.StartMin, w.EndMin);
}

bool InAnyTimeWindow(const TTimeWindows& list, int dow, int minute) {
  // The limit keeps a larger Count from leading past the seven windows that ParseTimeWindows can
  // fill.
  int n = std::min<int>(list.Count, 7);
  for (int i = 0; i < n; ++i)
    if (InTimeWindow(list.Items[i], dow, minute))
      return true;
  return false;
}

bool InTimeWindow(const TTimeWindow& w) {
  uint16_t y, m, d, dow;
  GetDate(y, m, d, dow);
  return InTimeWindow(w, dow, MinutesNow());
}

bool InAnyTimeWindow(const TTimeWindows& list) {
  uint16_t y, m, d, dow;
  GetDate(y, m, d, dow);
  // The day and minute are read once for the whole list, so every window is tested against the
  // same moment.
  return InAnyTimeWindow(list, dow, MinutesNow());
}

} // namespace vel
