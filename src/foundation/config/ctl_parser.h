// Parser: reads the one line-oriented control language of every text
// configuration file (main control file, language files, area and group
// definitions, limits, events, HatchWay, menus, protocols).  It follows
// #INCLUDE, collects #DEFINE texts, tracks [sections], filters {node lists},
// splits off comments, expands %ENV% names and converts a key's value into
// the typed form a reader asks for.  Each reader owns its key table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "foundation/helpers/short_string.h"

namespace vel {

// The typed forms of a value, numbered 0 to 11 as the readers' key tables
// store them.
enum TCtlValueKind : uint8_t {
  cvYesNo = 0,       // byte 1 or 0
  cvYesNoAsk = 1,    // byte 1, 0 or 2
  cvString = 2,      // as written
  cvUpperString = 3, // upper-cased
  cvPath = 4,        // a path or file name; "\" is read as "/"
  cvQuoted = 5,      // the text between matching quotes
  cvVariant = 6,     // byte: 0-based index into the blank-separated variant list
  cvByte = 7,        // 8-bit number, optionally tested against a range list
  cvWord = 8,        // 16-bit number
  cvTime = 9,        // a time window list as text
  cvLong = 10,       // signed 32-bit number
  cvColor = 11,      // attribute byte from "fore/back" colour names
};

// Options of CtlOpen.
inline constexpr uint8_t coLogErrors = 1;  // report errors to the log ("!")
inline constexpr uint8_t coEchoErrors = 2; // and to the standard output after "! "

// One open file of the include stack.
struct TCtlIncludeEntry {
  std::FILE* File = nullptr;
  std::string Name;   // as named by CtlOpen or the #INCLUDE line
  int32_t LineNo = 0; // lines read so far
  dev_t Dev = 0;      // identity of the open file, to refuse include cycles
  ino_t Ino = 0;
};

// One parser per file being read, owned by its reader.
struct TCtlParser {
  std::string CurrentLine; // after tab expansion and trimming of leading blanks
  bool PushedBack = false;
  bool LogErrors = false;
  bool EchoErrors = false;
  std::vector<TCtlIncludeEntry> IncludeStack;               // innermost last
  std::vector<std::pair<std::string, std::string>> Defines; // in the order made

  TCtlParser() = default;
  TCtlParser(const TCtlParser&) = delete;
  TCtlParser& operator=(const TCtlParser&) = delete;
  ~TCtlParser();
};

// Opens the file (name trimmed; empty or longer than 80 characters gives
// false) as the first entry of the include stack.  Nothing is reported when
// it cannot be opened.
bool CtlOpen(TCtlParser& p, std::string_view file_name, uint8_t options);

// Reads lines up to the next statement and returns its key, upper-cased;
// the line stays current for CtlGetValue.  Section headers met on the way
// are written to `section` (cut to `max_len`).  The end of the innermost
// file gives one empty key; the next call goes on in the including file.
std::string CtlReadDirective(TCtlParser& p, std::string& section, std::size_t max_len = 255);

// The current statement's value: comment removed, trimmed, %ENV% names and
// definitions expanded.  For readers that parse a value themselves.
std::string CtlValueText(const TCtlParser& p);

// Converts the current statement's value by `kind` into `field`.  `list`
// is the variant list of cvVariant or the optional range list of the
// numeric kinds.  A value that fails is reported and leaves the field as it
// was (cvColor stores 7); the result says whether the value was accepted.
// Numeric kinds (cvYesNo, cvYesNoAsk, cvVariant, cvByte, cvColor):
bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, uint8_t& field);
bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, uint16_t& field);
bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, int32_t& field);
// String kinds (cvString, cvUpperString, cvPath, cvQuoted, cvTime); the text
// is cut to 255 characters.
bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, std::string& field);
// The form for key tables that address record fields by offset: `field`
// points at `size` bytes, a length byte and size - 1 characters for the
// string kinds (a ShortString<size - 1>), or a 1-, 2- or 4-byte
// little-endian number for the numeric kinds.  A size that does not fit the
// kind leaves the field untouched and gives false.
bool CtlGetValueRaw(TCtlParser& p, TCtlValueKind kind, std::string_view list, void* field,
                    std::size_t size);
template <std::size_t N>
bool CtlGetValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, ShortString<N>& field) {
  return CtlGetValueRaw(p, kind, list, &field, sizeof(field));
}

// The next CtlReadDirective delivers the current line again.
void CtlPushBack(TCtlParser& p);
// True when every file has ended (the include stack is empty).
bool CtlAtEnd(const TCtlParser& p);
// Reports "Unknown parameter " and the first word of the current line.
void CtlUnknownParameter(TCtlParser& p);
// Reports "FILE (n): message" for the innermost open file, to the log and/or
// the standard output as the options of CtlOpen ask.
void CtlError(TCtlParser& p, std::string_view message);
// Closes every open file and forgets the definitions.
void CtlClose(TCtlParser& p);

} // namespace vel
