// Unit Parse.
// Language files: the language's name, its directories, its translation
// tables and its 236 numbered prompts, read into LangPrompts and XlatTables.
#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/config/config_records.h"
#include "foundation/helpers/collections.h"

namespace vel {

inline constexpr int kLangPromptSlots = 236;
// A prompt holds at most this many characters; longer texts are cut.
inline constexpr std::size_t kLangPromptMax = 220;

// The key of every slot, slot 0 first.
extern const char* const kLangPromptKeys[kLangPromptSlots];
// The slot of a key, -1 when none.
int LangPromptSlot(std::string_view key);

// Reads a language file into `prompts` (236 slots) and XlatTables.  False
// when the file cannot be opened: the error is logged and the language that
// was loaded stays.
bool LoadLanguage(TStrCollection& prompts, std::string_view file_name);

} // namespace vel
