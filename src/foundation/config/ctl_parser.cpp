// Parser: the control-language reader declared in ctl_parser.h.
#include "foundation/config/ctl_parser.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "platform/text_conversion.h"

namespace vel {

namespace {

// Reads control files line by line and turns parameter lines into checked, typed values. CtlOpen
// puts the first file on a stack of open files, and CtlReadDirective takes lines from the top one,
// handles sections, node prefixes, #INCLUDE and #DEFINE itself and returns the key word of the
// next parameter. That line stays in CurrentLine, from which CtlGetValue then takes the value, so
// it must be called before the next read. CtlError reports against the file on top of the stack.
// An empty key means that one file ended; CtlAtEnd tells whether it was the outermost.
constexpr std::size_t kMaxName = kMaxPathLen; // file names of the include stack
constexpr std::size_t kMaxDefine = 128;       // #DEFINE names and values
// A physical line longer than this is read on, but not kept.
constexpr std::size_t kMaxRawLine = 4096;

// Environment names are made of the characters "A" to "z" of the ASCII table.
const TCharSet& EnvNameChars() {
  static const TCharSet set = [] {
    TCharSet s;
    // The range also takes in the signs between "Z" and "a", the underscore among them, but no
    // digits: a name such as TMP2 is left unexpanded.
    for (int c = 'A'; c <= 'z'; ++c)
      s.add(static_cast<char>(c));
    return s;
  }();
  return set;
}

constexpr TCharSet csPercent{"%"};
constexpr TCharSet csBrackets{"[]"};

// Reads one line ending in CR LF, LF or CR (or at the end of the file).
// False at the end of the file with nothing read.
bool ReadRawLine(std::FILE* f, std::string& line) {
  line.clear();
  int c = std::fgetc(f);
  // Only an end of file met at once counts as the end. An empty line, or a last line without a
  // line ending, still returns true.
  if (c == EOF)
    return false;
  while (c != EOF) {
    if (c == '\n')
      break;
    if (c == '\r') {
      // A CR may stand alone or begin a CR LF pair, so the next character is looked at and put
      // back when it belongs to the following line.
      int next = std::fgetc(f);
      if (next != '\n' && next != EOF)
        std::ungetc(next, f);
      break;
    }
    if (line.size() < kMaxRawLine)
      line.push_back(static_cast<char>(c));
    c = std::fgetc(f);
  }
  return true;
}

std::string ExpandTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Four blanks whatever the column, not up to the next tab stop.
    if (c == '\t')
      out.append(4, ' ');
    else
      out.push_back(c);
  }
  return out;
}

// Position (0-based) of the first ";" outside double quotes, or npos.
std::size_t CommentPos(std::string_view line) {
  // For Name "a;b" ; x the result is 11, the second semicolon. A quote left open hides every later
  // semicolon, so the rest of the line counts as statement.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == ';' && !quoted)
      return i;
  }
  return std::string_view::npos;
}

// The statement part of a line: everything before its comment.
std::string_view StatementPart(std::string_view line) {
  std::size_t pos = CommentPos(line);
  return pos == std::string_view::npos ? line : line.substr(0, pos);
}

// Every occurrence of `old` replaced in one left-to-right pass, so that a
// replacement that holds its own name is never expanded again.
std::string ReplaceOnePass(std::string_view s, std::string_view old, std::string_view with) {
  if (old.empty())
    return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // compare clips at the end of the text, so a short tail simply fails to match. With "A"
    // replaced by "AA", "AB" becomes "AAB", as the scan goes on behind the inserted text.
    if (s.compare(i, old.size(), old) == 0) {
      out.append(with);
      i += old.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string Cut(std::string s, std::size_t n) {
  if (s.size() > n)
    s.resize(n);
  return s;
}

// A decimal number with an optional sign, the whole text; false when the
// text is not one or does not fit in 64 bits.
bool ParseDecimal(std::string_view s, int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size())
    return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    // Tested before the digit is added, so that v * 10 + 9 stays within INT64_MAX; neither the
    // multiplication nor the negation below can overflow.
    if (v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10)
      return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool IsNumericKind(TCtlValueKind kind) {
  switch (kind) {
  case cvYesNo:
  case cvYesNoAsk:
  case cvVariant:
  case cvByte:
  case cvWord:
  case cvLong:
  case cvColor:
    return true;
  default:
    return false;
  }
}

// Bytes a numeric kind's result needs.
std::size_t KindWidth(TCtlValueKind kind) { return kind == cvWord ? 2 : kind == cvLong ? 4 : 1; }

// The outcome of converting one value.
struct Converted {
  bool ok = false;
  bool store = false; // cvColor stores its 7 even when it fails
  int64_t number = 0;
  std::string text;
};

bool PathChar(unsigned char c) {
  if (c < '!')
    return false;
  switch (c) {
  case '"':
  case '*':
  case '+':
  case ',':
  case ';':
  case '<':
  case '=':
  case '>':
  case '?':
    return false;
  default:
    return true; // "/" is the separator here, so it is a path character
  }
}

// Converts the value of the current line without touching the caller's field. Each failure is
// reported here through CtlError, so callers need not report it again. list holds the allowed
// ranges for numbers and the variant words for cvVariant; the other kinds ignore it.
Converted ConvertValue(TCtlParser& p, TCtlValueKind kind, std::string_view list) {
  Converted r;
  std::string value = CtlValueText(p);
  auto fail = [&](std::string_view message) {
    CtlError(p, message);
    // store is left alone, because a colour that fails must still be written.
    r.ok = false;
  };
  auto number = [&](int64_t lo, int64_t hi, std::string_view message) {
    int64_t n = 0;
    // The value is read as a 32-bit number and then kept to the field's
    // size, so 300 read as a byte stores 44.
    if (!ParseDecimal(value, n) || n < lo || n > hi) {
      fail(message);
      return;
    }
    // The range list is checked after the 32-bit limits, so the cast loses nothing, and before the
    // value is kept to the field's size, so 300 is tested as 300 and not as 44.
    if (!list.empty() && !NumberInRangeList(static_cast<int32_t>(n), list)) {
      fail("Value of the parameter is out of range");
      return;
    }
    r.ok = r.store = true;
    if (kind == cvByte)
      r.number = static_cast<uint8_t>(n);
    else if (kind == cvWord)
      r.number = static_cast<uint16_t>(n);
    else
      r.number = static_cast<int32_t>(n);
  };

  switch (kind) {
  case cvYesNo:
  case cvYesNoAsk: {
    std::string u = UpCaseStr(value);
    if (u == "YES")
      r.number = 1;
    else if (u == "NO")
      r.number = 0;
    else if (u == "ASK" && kind == cvYesNoAsk)
      r.number = 2;
    else {
      fail(kind == cvYesNo ? "Value of the parameter must be Yes or No"
                           : "Value of the parameter must be Yes, No or Ask");
      break;
    }
    r.ok = r.store = true;
    break;
  }
  case cvString:
    r.text = value;
    r.ok = r.store = true;
    break;
  case cvUpperString:
    r.text = UpCaseStr(value);
    r.ok = r.store = true;
    break;
  case cvPath: {
    // An empty value is refused. The cast to unsigned char keeps bytes above 127 from turning
    // negative, which would fail the test against "!"; they pass as path characters, while blanks
    // do not.
    bool good = !value.empty();
    for (char c : value)
      good = good && PathChar(static_cast<unsigned char>(c));
    if (!good) {
      fail("Value of the parameter isn't a path or a filename");
      break;
    }
    // Done after the check, so both kinds of separator are accepted and what is stored has only
    // "/".
    for (char& c : value)
      if (c == '\\')
        c = '/';
    r.text = value;
    r.ok = r.store = true;
    break;
  }
  case cvQuoted:
    // The length test keeps a lone quote from serving as both the opening and the closing one. Two
    // quotes with nothing between them give an empty text, which is valid.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      r.text = value.substr(1, value.size() - 2);
      r.ok = r.store = true;
    } else {
      fail("Value of the parameter must be in quotes");
    }
    break;
  case cvVariant: {
    std::string u = UpCaseStr(value);
    int words = WordCount(list, csBlank);
    for (int i = 1; i <= words; ++i) {
      if (UpCaseStr(ExtractWord(i, list, csBlank)) == u) {
        // The stored number is the word's place in the list, from 0: with "JAM SQUISH HUDSON" the
        // value squish gives 1. The order of the words must therefore match the numbers the
        // field's users expect.
        r.number = i - 1;
        r.ok = r.store = true;
        break;
      }
    }
    if (!r.ok)
      fail("Value of the parameter is out of a fixed range of valid variants");
    break;
  }
  case cvByte:
    number(INT32_MIN, INT32_MAX, "Value of the parameter must be a number between 0 and 255");
    break;
  case cvWord:
    number(INT32_MIN, INT32_MAX, "Value of the parameter must be a number between 0 and 65535");
    break;
  case cvLong:
    number(INT32_MIN, INT32_MAX,
           "Value of the parameter must be a number between -2147483648 and 2147483647");
    break;
  case cvTime: {
    // "CM" (the whole day) is a time window as much as a range of times is.
    static const TCharSet time_chars{"0123456789,-.:"};
    // CM is recognised in any letter case but kept as it was written.
    if (AllCharsInSet(value, time_chars) || UpCaseStr(value) == "CM") {
      r.text = value;
      r.ok = r.store = true;
    } else {
      fail("Invalid time specified");
    }
    break;
  }
  case cvColor: {
    uint8_t attr = ColorNamesToAttr(value);
    r.number = attr;
    r.store = true;
    // 7 is both the answer for an unknown name and the true attribute of LIGHTGRAY/BLACK, so only
    // the text can tell the two apart.
    if (attr == 7 && UpCaseStr(value) != "LIGHTGRAY/BLACK")
      fail("Invalid name of color");
    else
      r.ok = true;
    break;
  }
  }
  return r;
}

// Writing byte by byte needs no alignment, which fields of packed records lack. The number 7 in a
// 2-byte field becomes 07 00, so wider fields are filled up with zeros.
void StoreNumber(void* field, std::size_t size, int64_t n) {
  // Kept to the field's size, little-endian like every stored record.
  auto u = static_cast<uint64_t>(n);
  auto* b = static_cast<unsigned char*>(field);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Device and inode identify the file itself, so another spelling of its path or a link to it is
// still recognised.
bool SameFile(const TCtlIncludeEntry& e, const struct stat& st) {
  return e.Dev == st.st_dev && e.Ino == st.st_ino;
}

// Opens a control file by the name a reader or an #INCLUDE line gives.
std::FILE* OpenControlFile(const std::string& name, struct stat& st) {
  std::string path = ResolvePath(name);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return nullptr;
  // Opening a directory for reading can succeed on POSIX systems, so it is ruled out here. Asking
  // the open handle rather than the path makes st describe the very file that will be read. The
  // caller owns the returned handle.
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

void PopFile(TCtlParser& p) {
  if (p.IncludeStack.empty())
    return;
  if (p.IncludeStack.back().File)
    std::fclose(p.IncludeStack.back().File);
  p.IncludeStack.pop_back();
}

void DoInclude(TCtlParser& p, std::string_view stmt) {
  std::string name = ExtractWord(2, stmt, csBlank);
  struct stat st {};
  std::FILE* f = nullptr;
  if (!name.empty() && name.size() <= kMaxName)
    f = OpenControlFile(name, st);
  if (!f) {
    CtlError(p, "Unable to find the file specified by #include directive");
    return;
  }
  // Only files still being read are compared. This stops a file from including itself, directly or
  // through others, without end, yet allows the same file to be included again once it has been
  // finished.
  for (const auto& e : p.IncludeStack) {
    if (SameFile(e, st)) {
      std::fclose(f);
      CtlError(p, "File of the #include directive is already being read; include ignored");
      return;
    }
  }
  TCtlIncludeEntry e;
  e.File = f;
  e.Name = name;
  e.Dev = st.st_dev;
  e.Ino = st.st_ino;
  // From here the next line comes from the included file; when that ends, reading goes on in the
  // outer file behind the #INCLUDE line. Errors above are reported before this push and so name
  // the including file.
  p.IncludeStack.push_back(std::move(e));
}

void DoDefine(TCtlParser& p, std::string_view stmt) {
  if (WordCount(stmt, csBlank) < 3) {
    CtlError(p, "Too few arguments for the #define directive");
    return;
  }
  std::string name = Cut(ExtractWord(2, stmt, csBlank), kMaxDefine);
  int pos = WordPosition(3, stmt, csBlank);
  // The value is the rest of the statement, inner blanks included: "#DEFINE DIR my dir" has its
  // third word at position 13 and gives "my dir". The word count checked above guarantees that
  // this position exists.
  std::string value = Cut(TrimSpaces(stmt.substr(static_cast<std::size_t>(pos - 1))), kMaxDefine);
  // A name defined again takes its new value from here on.
  for (auto& d : p.Defines) {
    if (d.first == name) {
      // The entry keeps its place in the list, which matters because CtlValueText applies the
      // definitions in that order.
      d.second = value;
      return;
    }
  }
  p.Defines.emplace_back(std::move(name), std::move(value));
}

} // namespace

TCtlParser::~TCtlParser() { CtlClose(*this); }

bool CtlOpen(TCtlParser& p, std::string_view file_name, uint8_t options) {
  // A parser can be opened again while in use: its files are closed and its definitions dropped
  // first. When opening fails the stack is left empty, so CtlAtEnd is true.
  CtlClose(p);
  p.LogErrors = (options & coLogErrors) != 0;
  p.EchoErrors = (options & coEchoErrors) != 0;
  p.PushedBack = false;
  p.CurrentLine.clear();
  // A longer name is refused rather than cut into the name of another file.
  std::string name = TrimSpaces(file_name);
  if (name.empty() || name.size() > kMaxName)
    return false;
  struct stat st {};
  std::FILE* f = OpenControlFile(name, st);
  if (!f)
    return false;
  TCtlIncludeEntry e;
  e.File = f;
  e.Name = name;
  e.Dev = st.st_dev;
  e.Ino = st.st_ino;
  p.IncludeStack.push_back(std::move(e));
  return true;
}

// Returns the next key word in upper case. section is changed only when a section line is read, so
// the caller must keep the same string between calls; a section begun in an included file stays in
// force after that file ends.
std::string CtlReadDirective(TCtlParser& p, std::string& section, std::size_t max_len) {
  // The pushed-back line is served from CurrentLine without reading; the section is still the one
  // it was found in.
  if (p.PushedBack) {
    p.PushedBack = false;
    return UpCaseStr(ExtractQuotedWord(1, StatementPart(p.CurrentLine), csBlank, '"'));
  }
  std::string raw;
  while (!p.IncludeStack.empty()) {
    TCtlIncludeEntry& top = p.IncludeStack.back();
    if (!ReadRawLine(top.File, raw)) {
      PopFile(p);
      p.CurrentLine.clear();
      // Returned at the end of each file, an included one too. A caller that stopped at the first
      // empty key would lose the rest of the outer file, so it must ask CtlAtEnd.
      return std::string();
    }
    // Counted before the line is examined, so that errors found in it carry its own number. The
    // top entry is fetched anew on each pass, since DoInclude may put another file there.
    ++top.LineNo;
    std::string line = Cut(StripLeading(ExpandTabs(raw)), kShortStringMax);
    p.CurrentLine = line;
    if (line.empty() || line[0] == ';')
      continue;
    if (line[0] == '{') {
      std::size_t close = line.find('}');
      // A prefix without a closing brace or with nothing inside, "{}" having close at 1, drops the
      // whole line.
      if (close == std::string::npos || close < 2)
        continue;
      std::string list = DeleteCharsInSet(csBlank, std::string_view(line).substr(1, close - 1));
      if (!NumberInRangeList(NodeNumber, list))
        continue;
      line = StripLeading(std::string_view(line).substr(close + 1));
      // CurrentLine must lose the prefix as well, or CtlValueText would take the node list for the
      // key word.
      p.CurrentLine = line;
      if (line.empty() || line[0] == ';')
        continue;
    } else if (line[0] == '#') {
      std::string_view stmt = StatementPart(line);
      std::string word = UpCaseStr(ExtractWord(1, stmt, csBlank));
      if (word == "#INCLUDE")
        DoInclude(p, stmt);
      else if (word == "#DEFINE")
        DoDefine(p, stmt);
      else
        CtlError(p, "Invalid CTL directive");
      continue;
    } else if (line[0] == '[') {
      section = Cut(UpCaseStr(ExtractWord(1, line, csBrackets)), max_len);
      continue;
    }
    std::string key = UpCaseStr(ExtractQuotedWord(1, StatementPart(line), csBlank, '"'));
    // Skipped rather than returned, since an empty key is the sign for the end of a file.
    if (key.empty())
      continue;
    return key;
  }
  return std::string();
}

std::string CtlValueText(const TCtlParser& p) {
  std::string_view stmt = StatementPart(p.CurrentLine);
  // The value is what follows the key word, which may be quoted.
  std::string key = ExtractQuotedWord(1, stmt, csBlank, '"');
  int key_pos = QuotedWordPosition(1, stmt, csBlank, '"');
  std::string value;
  if (key_pos > 0) {
    // For "Name  Foo bar ; note" the key starts at position 1 and is 4 long, so the value is cut
    // from offset 4 and trimmed to "Foo bar".
    std::size_t after = static_cast<std::size_t>(key_pos - 1) + key.size();
    if (after < stmt.size())
      value = TrimSpaces(stmt.substr(after));
  }
  // %NAME% stands for the environment variable NAME; quotes protect.
  int parts = QuotedWordCount(value, csPercent, '"');
  // The names are looked up in the untouched value while the replacements go into this copy, so
  // the word numbers of the loop stay valid.
  std::string expanded = value;
  for (int i = 2; i <= parts; i += 2) {
    std::string name = ExtractQuotedWord(i, value, csPercent, '"');
    if (!AllCharsInSet(name, EnvNameChars()))
      continue;
    // Only a name that really stands between two percent signs.
    std::string marked = "%" + name + "%";
    if (value.find(marked) == std::string::npos)
      continue;
    expanded = ReplaceOnePass(expanded, marked, GetEnv(name));
  }
  // Definitions come after the environment, so they also apply to text it brought in. They match
  // letter for letter anywhere in the value, and later ones see the results of earlier ones: with
  // A defined as B and then B as C, the value A ends as C.
  for (const auto& d : p.Defines)
    expanded = ReplaceOnePass(expanded, d.first, d.second);
  return Cut(std::move(expanded), kShortStringMax);
}

bool CtlGetValueRaw(TCtlParser& p, TCtlValueKind kind, std::string_view list, void* field,
                    std::size_t size) {
  if (IsNumericKind(kind)) {
    // A size that does not suit the kind returns false before any conversion, without a message
    // and with the field unchanged.
    if ((size != 1 && size != 2 && size != 4) || size < KindWidth(kind))
      return false;
  } else if (size < 1 || size > kShortStringMax + 1) {
    return false;
  }
  Converted r = ConvertValue(p, kind, list);
  // On most failures the field keeps what it held, so a default set beforehand survives a bad
  // value.
  if (!r.store)
    return false;
  if (IsNumericKind(kind)) {
    StoreNumber(field, size, r.number);
  } else {
    // One byte of the field is the length, so a 16-byte field keeps 15 characters; longer text is
    // cut without an error.
    std::string t = Cut(r.text, size - 1);
    auto* b = static_cast<unsigned char*>(field);
    // Clearing the whole field first leaves no remains of an earlier, longer text behind the new
    // one.
    std::memset(b, 0, size);
    b[0] = static_cast<unsigned char>(t.size());
    std::memcpy(b + 1, t.data(), t.size());
  }
  return r.ok;
}

bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, uint8_t& field) {
  return CtlGetValueRaw(p, kind, list, &field, sizeof(field));
}

bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, uint16_t& field) {
  return CtlGetValueRaw(p, kind, list, &field, sizeof(field));
}

bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, int32_t& field) {
  return CtlGetValueRaw(p, kind, list, &field, sizeof(field));
}

bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, std::string& field) {
  if (IsNumericKind(kind))
    return false;
  Converted r = ConvertValue(p, kind, list);
  if (r.store)
    field = Cut(r.text, kShortStringMax);
  return r.ok;
}

// Holds one line only: the next CtlReadDirective returns the same key again, and its value can
// still be read.
void CtlPushBack(TCtlParser& p) { p.PushedBack = true; }

bool CtlAtEnd(const TCtlParser& p) { return p.IncludeStack.empty(); }

void CtlUnknownParameter(TCtlParser& p) {
  CtlError(p,
           "Unknown parameter " + ExtractQuotedWord(1, StatementPart(p.CurrentLine), csBlank, '"'));
}

void CtlError(TCtlParser& p, std::string_view message) {
  std::string text;
  // With no file open there is no place to name, and the message goes out alone.
  if (!p.IncludeStack.empty()) {
    const TCtlIncludeEntry& top = p.IncludeStack.back();
    text = UpCaseStr(top.Name) + " (" + NumToStr(top.LineNo) + "): ";
  }
  text.append(message);
  if (p.LogErrors)
    LogWrite('!', text);
  if (p.EchoErrors) {
    // Only the echoed text is converted to UTF-8; the log receives it as it stands.
    std::string out = "! " + plat::OemToUtf8(text) + "\n";
    std::fflush(stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

void CtlClose(TCtlParser& p) {
  while (!p.IncludeStack.empty())
    PopFile(p);
  p.Defines.clear();
  p.PushedBack = false;
}

} // namespace vel
