// Code page 866 <-> UTF-8: all system text is CP866 bytes, the sysop's
// terminal and dialogs speak UTF-8.  These stand in for the OEM conversions.
#pragma once
#include <string>
#include <string_view>

namespace vel::plat {

// CP866 bytes to UTF-8 (OemToCharA).  Bytes 0x00-0x7F pass through.
std::string OemToUtf8(std::string_view oem);
// UTF-8 to CP866 bytes (CharToOemA).  A character the code page lacks, or a
// malformed sequence, becomes "?" so that one bad byte never eats its neighbours.
std::string Utf8ToOem(std::string_view utf8);

// The Unicode character of one CP866 byte; 0x00-0x7F map to themselves.
char32_t Cp866ToUnicode(unsigned char c);
// The CP866 byte of a Unicode character, or -1 when the code page lacks it.
int UnicodeToCp866(char32_t u);

// What a DOS screen shows for a byte: as Cp866ToUnicode, except that the
// control bytes 0x01-0x1F and 0x7F show their pictures (smiley, arrows, house)
// and 0x00 shows a blank.  For drawing the console grid only.
char32_t Cp866Glyph(unsigned char c);
// The byte whose screen glyph is u (inverse of Cp866Glyph), or -1.
int GlyphToCp866(char32_t u);

// Appends the UTF-8 encoding of one character.
void AppendUtf8(std::string& out, char32_t u);

} // namespace vel::plat
