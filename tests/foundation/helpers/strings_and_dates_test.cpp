// Strings and numbers of the helper library.
#include "foundation/helpers/strings_and_dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vel;

TEST(VmiscHex, DigitsAndValues) {
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
  EXPECT_EQ(WordToHex(0x1F2E), "1F2E");
  EXPECT_EQ(LongToHex(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(LongToHex(0x00000001), "00000001");

  struct Case {
    char c;
    // Lower-case letters, letters past F and blanks give 0, the same as a real '0', so the result
    // alone does not tell a bad digit from a zero.
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 0}, {'f', 0}, {'G', 0}, {' ', 0}};
  for (const auto& d : digits)
    EXPECT_EQ(HexDigitValue(d.c), d.value) << d.c;

  EXPECT_EQ(HexToByte(""), 0);
  EXPECT_EQ(HexToByte("7F"), 0x7F);
  EXPECT_EQ(HexToByte("1FF"), 0xFF); // kept to 8 bits
  EXPECT_EQ(HexToByte("ff"), 0);     // lower case reads as zero digits
  EXPECT_EQ(HexToLong("340BC6D9"), 0x340BC6D9u);
  EXPECT_EQ(HexToLong("1340BC6D9"), 0x340BC6D9u); // kept to 32 bits

  // The argument is the number 0 or 1, not its character: '0' is 48 and so fails.
  EXPECT_TRUE(IsBinaryDigit(0));
  EXPECT_TRUE(IsBinaryDigit(1));
  EXPECT_FALSE(IsBinaryDigit('0'));
  EXPECT_EQ(HiNibble(0xA5), 0xA);
  EXPECT_EQ(LoNibble(0xA5), 0x5);
}

TEST(VmiscNumbers, Str2Word) {
  // The forms that pass are plain decimal, hexadecimal with a trailing H and hexadecimal after 0x,
  // in either case. "1F" fails because nothing marks it as hexadecimal. Too large a number still
  // counts as read: 12345H keeps its low 16 bits, 0x2345, and 65536 becomes 0.
  struct Case {
    const char* text;
    bool ok;
    uint16_t value;
  } cases[] = {
      {"31", true, 31},         {"1FH", true, 31},      {"1fh", true, 31},  {"0x1f", true, 31},
      {"0X1F", true, 31},       {"65535", true, 65535}, {"65536", true, 0}, // kept to 16 bits
      {"12345H", true, 0x2345}, {"3 1", false, 0},      {"31 ", false, 0},  {"1FH ", false, 0},
      {"", false, 0},           {"H", false, 0},        {"0x", false, 0},   {"1F", false, 0},
      {"-1", false, 0},         {"0xG1", false, 0},
  };
  for (const auto& c : cases) {
    // 999 is not a value in the table, so a call that reports success without storing a number is
    // noticed.
    uint16_t v = 999;
    EXPECT_EQ(Str2Word(c.text, v), c.ok) << '"' << c.text << '"';
    // What v holds after a failed call is not part of the check; the zeros in those rows are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(VmiscNumbers, DecimalTexts) {
  EXPECT_EQ(NumToStr(0), "0");
  EXPECT_EQ(NumToStr(-42), "-42");
  EXPECT_EQ(NumToStr(1234567), "1234567");

  // Text that is no number and a value outside 32 bits both give 0, so 2147483648 must not wrap
  // round to a negative number. Blanks around the number are accepted, blanks inside it are not.
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"  17 ", 17},
               {"-5", -5},
               {"", 0},
               {"12a", 0},
               {"1 2", 0},
               {"\t3", 0}, // only blanks are removed
               {"2147483647", 2147483647},
               {"2147483648", 0},
               {"99999999999999", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(StrToIntDef0(c.text), c.value) << '"' << c.text << '"';
}

TEST(VmiscNumbers, TransferSeconds) {
  // With no usable cps, 28800 / 10 gives 2880 bytes a second, and 10000 / 2880 is cut to 3. A
  // speed of 9 gives 9 / 10 = 0, which would be a zero divisor, so the 240 fallback applies: 10000
  // / 240 is cut to 41.
  struct Case {
    int64_t bytes;
    int32_t cps, speed, secs;
  } cases[] = {
      {10000, 1000, 0, 10}, // bytes / cps
      {10999, 1000, 0, 10}, // integer division
      {10000, 0, 28800, 3}, // no cps: speed / 10
      {10000, -1, 9, 41},   // neither: 240 cps
      {10000, 0, 0, 41},
      {0, 0, 0, 0},                         // nothing to move
      {int64_t{1} << 40, 1, 0, 2147483647}, // stays within 32 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransferSeconds(c.bytes, c.cps, c.speed), c.secs) << c.bytes << "/" << c.cps;
}

TEST(VmiscNumbers, SizeToStr) {
  // The unit changes just above 1024 and 1024000, but the value is divided by 1000 or 1000000:
  // 1050 gives 1.1K, where a division by 1024 would give 1.0K. M is the largest unit here, so
  // 5000000000 stays 5000.0M, and a negative size reads 0K.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0b"},
               {512, "512b"},
               {1024, "1024b"},
               {1025, "1.0K"},
               {2048, "2.0K"},
               {1050, "1.1K"},
               {1024000, "1024.0K"},
               {1024001, "1.0M"},
               {1500000, "1.5M"},
               {5000000000, "5000.0M"},
               {-1, "0K"}};
  for (const auto& c : cases)
    EXPECT_EQ(SizeToStr(c.bytes), c.text) << c.bytes;
}

TEST(VmiscNumbers, NumberInRangeList) {
  // A single entry is compared as text, so "07" and " 7" do not match 7, while a range is compared
  // by number with both ends included. With its upper bound kept to 8 bits, "1-300" behaves as
  // 1-44: 44 is in and 100 is out.
  struct Case {
    int32_t n;
    const char* list;
    bool in;
  } cases[] = {
      {6, "1,3,5-7", true},   {4, "1,3,5-7", false}, {3, "1,3,5-7", true}, {5, "5-7", true},
      {7, "5-7", true},       {8, "5-7", false},     {7, "07", false}, // text must match exactly
      {7, " 7", false},       {0, "", false},        {-5, "-5", true}, // a leading "-" is no range
      {44, "1-300", true},    {100, "1-300", false}, // bounds are 8-bit values (300 -> 44)
      {12, "10,11,12", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NumberInRangeList(c.n, c.list), c.in) << c.n << " in " << c.list;
}

TEST(VmiscLayout, PaddingAndCentring) {
  // A text longer than the field keeps its first characters, even though the filling goes in on
  // the left.
  EXPECT_EQ(PadLeftCh("12345", '0', 3), "123"); // cut on the right
  EXPECT_EQ(PadLeftCh("7", '0', 3), "007");
  EXPECT_EQ(PadLeftCh("abc", '0', 0), "");
  EXPECT_EQ(PadLeft("ab", 4), "  ab");
  EXPECT_EQ(PadRightCh("ab", '.', 4), "ab..");
  EXPECT_EQ(PadRightCh("abcdef", '.', 4), "abcd");
  EXPECT_EQ(PadRightCh("ab", '.', -1), "");
  EXPECT_EQ(PadRightCh("", '.', 300).size(), 255u); // a short string at most
  // Five fill characters are needed here; the odd one goes to the right, giving two before and
  // three after.
  EXPECT_EQ(CenterStr("abc", '*', 8), "**abc***");
  EXPECT_EQ(CenterStr("abc", '*', 3), "abc");
  EXPECT_EQ(CenterStr("abcdef", '*', 3), "abcdef"); // not cut
  EXPECT_EQ(RepeatChar('-', 3), "---");
  EXPECT_EQ(RepeatChar('-', 0), "");
  EXPECT_EQ(RepeatChar('-', -2), "");
  EXPECT_EQ(RepeatChar('-', 1000).size(), 255u);
}

TEST(VmiscLayout, Trimming) {
  // StripLeading and StripTrailing remove control characters as well as blanks, TrimSpaces only
  // blanks. That is why the second row comes back from TrimSpaces unchanged: a tab stands at each
  // end and shields the blank behind it.
  struct Case {
    const char* in;
    const char* leading;
    const char* trailing;
    const char* trimmed;
  } cases[] = {
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\t\r a\t", "a\t", "\t\r a", "\t\r a\t"}, // control characters; blanks only trimmed
      {"", "", "", ""},
      {"   ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripLeading(c.in), c.leading) << '"' << c.in << '"';
    EXPECT_EQ(StripTrailing(c.in), c.trailing) << '"' << c.in << '"';
    EXPECT_EQ(TrimSpaces(c.in), c.trimmed) << '"' << c.in << '"';
  }
  EXPECT_EQ(NormalizeSpaces("  a   b    c "), "a b c");
  EXPECT_EQ(NormalizeSpaces("   "), "");
  EXPECT_EQ(NormalizeSpaces("a\tb  c"), "a\tb c"); // only blanks separate words
  // Code page 866 letters are above 127: never taken for control characters.
  EXPECT_EQ(StripLeading("\x80\x81"), "\x80\x81");
}

TEST(VmiscLayout, WrapWordsBreaksAtBlanks) {
  // The blank at a break belongs to the line and counts towards its width. In "aaa bb cc" with
  // width 6 the words "aaa bb" would fit, but the blank after them would be a seventh character,
  // so the line goes back to "aaa ". At the end of the text no blank is needed and "aaa bb" stays
  // whole.
  struct Case {
    const char* source;
    int width;
    const char* line;
    const char* rest;
  } cases[] = {
      {"hello world", 20, "hello world", ""}, // it all fits
      {"aaa bbb ccc", 8, "aaa bbb ", "ccc"},  // line ends after a blank
      {"aaa bb", 6, "aaa bb", ""},            // exactly the width at the end
      {"aaa bb cc", 6, "aaa ", "bb cc"},
      {"abcdefghij", 4, "abcd", "efghij"},       // a word longer than the line is cut
      {"   abcdefghij", 6, "   abc", "defghij"}, // blanks then a long word fill the line
      {"aa abcdefghij", 5, "aa ", "abcdefghij"},
      {"", 10, "", ""},
  };
  for (const auto& c : cases) {
    // WrapWords takes the returned line off its argument and leaves the rest there, so it needs a
    // string of its own to change.
    std::string src = c.source;
    EXPECT_EQ(WrapWords(src, c.width), c.line) << '"' << c.source << "\" / " << c.width;
    EXPECT_EQ(src, c.rest) << '"' << c.source << "\" / " << c.width;
  }
}

TEST(VmiscLayout, WrapWordsAlwaysMakesProgress) {
  // Repeated calls must take the whole text apart, every line within the
  // width (at least one character for widths of zero or less), and nothing
  // lost or added on the way.
  const std::string text = "the quick  brown fox jumps over the lazy dog  averyveryverylongword x";
  // The widths run from values that count as 1 up to one longer than the whole text.
  for (int width : {-5, 0, 1, 2, 3, 7, 10, 79, 300}) {
    std::string src = text, joined;
    int calls = 0;
    // The limit ends the loop if the text never runs out; even one character per call stays far
    // below 1000 calls.
    while (!src.empty() && calls < 1000) {
      std::size_t before = src.size();
      std::string line = WrapWords(src, width);
      ++calls;
      // A call that takes nothing off would repeat for ever, so the test stops here rather than
      // going on with the loop.
      ASSERT_LT(src.size(), before) << "width " << width;
      // The width is raised to 1 before the cast, since a negative int would turn into a huge size
      // and let a line of any length pass.
      EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(width, 1))) << "width " << width;
      joined += line;
    }
    // The lines are joined without adding anything, so this holds only if the blanks at the
    // breaks, double ones included, stay in the lines.
    EXPECT_EQ(joined, text) << "width " << width;
  }
}

TEST(VmiscWords, PlainWords) {
  // Positions count from 1, and 0 means there is no such word. A run of delimiters is one
  // separator, and delimiters at either end make no word: in " one, two,,three " the second word
  // starts at 7 and the count is 3.
  struct Case {
    const char* text;
    const TCharSet* set;
    int count;
    int pos2;
    const char* word2;
  } cases[] = {
      {"a  b", &csBlank, 2, 4, "b"},
      {"  ", &csBlank, 0, 0, ""},
      {"", &csBlank, 0, 0, ""},
      {" one, two,,three ", &csBlankComma, 3, 7, "two"},
      {"a|b c", &csBlankCommaBar, 3, 3, "b"},
      {"a|b c", &csBlank, 2, 5, "c"},
      {"12:30", &csColon, 2, 4, "30"},
      {"01-02.2003", &csDateSep, 3, 4, "02"},
      {"/usr/local", &csSlash, 2, 6, "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WordCount(c.text, *c.set), c.count) << '"' << c.text << '"';
    EXPECT_EQ(WordPosition(2, c.text, *c.set), c.pos2) << '"' << c.text << '"';
    EXPECT_EQ(ExtractWord(2, c.text, *c.set), c.word2) << '"' << c.text << '"';
  }
  // A word number past the last one, or 0, gives an empty text instead of an error.
  EXPECT_EQ(ExtractWord(3, "a  b", csBlank), "");
  EXPECT_EQ(ExtractWord(0, "a b", csBlank), "");
  EXPECT_EQ(ExtractWord(1, "  a b", csBlank), "a");
  EXPECT_EQ(WordPosition(1, "  a b", csBlank), 3);
  EXPECT_EQ(WordPosition(0, "a", csBlank), 0);
}

TEST(VmiscWords, QuotedWords) {
  // Unlike the plain words above, a delimiter at the very start does make a word: ",a,b" has
  // three, the first one empty at position 1, while "a,,b" has two. A quote that is never closed
  // runs to the end of the text, so the comma in it separates nothing.
  struct Case {
    const char* text;
    int count;
    int n;
    int pos;
    const char* word;
  } cases[] = {
      {",a,b", 3, 1, 1, ""}, // a leading delimiter run is an empty first word
      {",a,b", 3, 2, 2, "a"},
      {"a,b", 2, 2, 3, "b"},
      {"a,b", 2, 3, 0, ""},
      {"\"x,y\",z", 2, 1, 1, "\"x,y\""}, // delimiters inside quotes, quotes kept
      {"\"x,y\",z", 2, 2, 7, "z"},
      {"a,,b", 2, 2, 4, "b"}, // runs inside the text are one separator
      {"k=\"1,2\"x,q", 2, 1, 1, "k=\"1,2\"x"},
      {"\"open,never closed", 1, 1, 1, "\"open,never closed"},
      {"", 0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedWordCount(c.text, csComma, '"'), c.count) << c.text;
    EXPECT_EQ(QuotedWordPosition(c.n, c.text, csComma, '"'), c.pos) << c.text << " #" << c.n;
    EXPECT_EQ(ExtractQuotedWord(c.n, c.text, csComma, '"'), c.word) << c.text << " #" << c.n;
  }
  EXPECT_EQ(ExtractQuotedWord(2, "say \"hello world\" now", csBlank, '"'), "\"hello world\"");
  EXPECT_EQ(QuotedWordCount("say \"hello world\" now", csBlank, '"'), 3);
}

TEST(VmiscSearch, Positions) {
  EXPECT_EQ(RPosChar('.', "a.b.c"), 4);
  EXPECT_EQ(RPosChar('x', "a.b.c"), 0);
  EXPECT_EQ(RPosChar('x', ""), 0);

  // The result counts from the start of the text, not from the starting point: "ab" searched from
  // 2 in "abcab" is found at 4. A start of 0 works like 1, and an empty pattern is never found.
  struct Case {
    const char* pattern;
    const char* text;
    int start;
    int pos;
  } from[] = {
      {"b", "abcab", 1, 2},
      {"b", "abcab", 3, 5},
      {"b", "abcab", 5, 5}, // a match at the last
                            // position is found
      {"b", "abcab", 6, 0},
      {"ab", "abcab", 2, 4},
      {"ab", "abcab", 5, 0},
      {"x", "abcab", 1, 0},
      {"", "abc", 1, 0},
      {"a", "abc", 0, 1},
      {"a", "", 0, 0},
  };
  for (const auto& c : from)
    EXPECT_EQ(PosFrom(c.pattern, c.text, c.start), c.pos)
        << c.pattern << " in " << c.text << " @" << c.start;

  // This search runs backwards from the start position; a start past the end, such as 99, finds
  // the last match in the text.
  Case rfrom[] = {
      {"|", "a|b|c", 5, 4},  {"|", "a|b|c", 3, 2}, {"|", "a|b|c", 1, 0},
      {"|", "a|b|c", 99, 4}, {"|x", "a|b", 3, 2}, // only the first character counts
      {"|", "a|b", 0, 0},    {"", "a|b", 3, 0},
  };
  for (const auto& c : rfrom)
    EXPECT_EQ(RPosFrom(c.pattern, c.text, c.start), c.pos)
        << c.pattern << " in " << c.text << " @" << c.start;
  EXPECT_EQ(CharCount("a,b,,c", ','), 3);
  EXPECT_EQ(CharCount("", ','), 0);
}

TEST(VmiscSearch, ReplaceAll) {
  // Searching again from the start turns four blanks into three, two and then one. Doing the same
  // with "a" and "aa" would never end, so there each of the three old letters is replaced once,
  // giving six.
  struct Case {
    const char* text;
    const char* old;
    const char* with;
    const char* result;
  } cases[] = {
      {"a    b", "  ", " ", "a b"}, // searched again from the start: runs collapse
      {"aXbXc", "X", "--", "a--b--c"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"aaa", "a", "aa", "aaaaaa"}, // a new text holding the old one: one pass, no hang
      {"", "a", "b", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceAll(c.text, c.old, c.with), c.result)
        << c.text << ": " << c.old << "->" << c.with;
  // The full result would have 400 characters; it is cut to the length of a short string.
  EXPECT_EQ(ReplaceAll(std::string(200, 'a'), "a", "bb").size(), 255u);
}

TEST(VmiscSearch, SetsAndLists) {
  EXPECT_TRUE(AllCharsInSet("0101", TCharSet("01")));
  EXPECT_FALSE(AllCharsInSet("0121", TCharSet("01")));
  // An empty text gives false, although no character in it lies outside the set.
  EXPECT_FALSE(AllCharsInSet("", TCharSet("01")));
  EXPECT_EQ(DeleteCharsInSet(csBlank, "a b "), "ab");
  EXPECT_EQ(DeleteCharsInSet(csDateSep, "01-02/03.04"), "01020304");
  // Where char is signed, '\xFF' is -1, so the set has to use its unsigned value 255 to find the
  // bit. The next line makes sure that 127 is not mistaken for it.
  EXPECT_TRUE(TCharSet("\xFF").has('\xFF')); // the top of the 256 bits
  EXPECT_FALSE(TCharSet("\xFF").has('\x7F'));

  // Blanks around the word are ignored, and both commas and blanks separate the list. An entry
  // must match as a whole, so "ZI" does not find "ZIP".
  struct Case {
    const char* word;
    const char* list;
    bool in;
  } cases[] = {
      {"zip", "ARJ, ZIP LHA", true},  {" lha ", "ARJ,ZIP,LHA", true},
      {"RAR", "ARJ, ZIP LHA", false}, {"", "ARJ", false},
      {"\xA0\xA1", "\x80\x81", true}, // code page 866 letters compare case-blind
      {"ZI", "ZIP", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WordInList(c.word, c.list), c.in) << c.word;
}

TEST(VmiscSearch, SplitNumberText) {
  // The second word is the text and anything after it is dropped, as "CD" is in the third row. A
  // first word that is no number gives 0 but still counts as the first word, so "x ABCDEF" yields
  // "ABCDEF", cut to three characters.
  struct Case {
    const char* text;
    int max_len;
    int32_t number;
    const char* rest;
  } cases[] = {
      {"100 ABC", 26, 100, "ABC"},
      {"20,XYz", 26, 20, "XYz"},
      {"5:AB|CD", 26, 5, "AB"},
      {"30", 26, 30, ""},
      {"", 26, 0, ""},
      {"x ABCDEF", 3, 0, "ABC"},
      {"  7   FLAGS  ", 26, 7, "FLAGS"},
  };
  for (const auto& c : cases) {
    // Both outputs start with values no row expects, so an empty input must be seen to overwrite
    // them.
    int32_t n = -1;
    std::string t = "old";
    SplitNumberText(c.text, n, t, c.max_len);
    EXPECT_EQ(n, c.number) << c.text;
    EXPECT_EQ(t, c.rest) << c.text;
  }
}

TEST(VmiscSearch, UnescapeHex) {
  // An escape is a backslash and two upper-case hexadecimal digits; anything else is copied as it
  // stands. In the row with two backslashes the first is no escape and stays, and the second
  // starts \41, which becomes "A".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"A\\41\\x", "AA\\x"},  {"\\1b[0m", "\\1b[0m"}, // lower-case digits are no escape
      {"\\1B[0m", "\x1b[0m"}, {"end\\4", "end\\4"},   {"\\\\41", "\\A"}, {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnescapeHex(c.in), c.out) << c.in;
  // This case stands outside the table because a NUL in a C string would end the expected text and
  // make it look empty.
  EXPECT_EQ(UnescapeHex("\\00"), std::string(1, '\0'));
}

TEST(VmiscMemory, FixedArrays) {
  const char raw[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  EXPECT_EQ(ArrayToStr(raw, 6), "ab"); // cut at the NUL
  // No NUL lies within the first two characters, so the given length ends the text.
  EXPECT_EQ(ArrayToStr("xyz", 2), "xy");
  EXPECT_EQ(ArrayToStr(raw, 0), "");

  struct Case {
    // The expected bytes spell out the zeros up to len, so the comparison also covers the filling
    // after the text.
    const char* text;
    std::size_t len;
    const char* expect; // len bytes
  } cases[] = {
      {"ab", 5, "ab\0\0\0"},
      {"abcde", 5, "abcd\0"}, // length or more: len-1 characters and a NUL
      {"abcdefg", 3, "ab\0"},
      {"", 2, "\0\0"},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The fill shows which bytes were written; without it a leftover zero could pass for one that
    // StrToArray stored.
    std::memset(buf, 'Z', sizeof buf);
    StrToArray(c.text, c.len, buf);
    EXPECT_EQ(std::memcmp(buf, c.expect, c.len), 0) << c.text;
    EXPECT_EQ(buf[c.len], 'Z') << c.text; // nothing written past the array
  }

  char x[4100], y[4100];
  std::memset(x, 1, sizeof x);
  std::memset(y, 2, sizeof y);
  // A mark in the very last byte shows a swap that stops short of the full size.
  x[4099] = 7;
  ExchangeBlocks(x, y, sizeof x);
  EXPECT_EQ(x[0], 2);
  EXPECT_EQ(y[0], 1);
  EXPECT_EQ(y[4099], 7);
  DebugLogNop("nothing happens");
}
