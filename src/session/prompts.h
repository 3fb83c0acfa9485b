// MainCOvr: the questions the system asks the caller (the line editor with
// its history and the IEMSI request scan, numbered lists, yes/no and
// yes/no/quit, waiting for one of a set of keys, prompt-and-input, the Enter
// pause, the conditional line break and the clear-screen code), and the
// protocol choice from the protocol control file.  Other units reach them
// through the prompt hooks of HookTable, filled by InstallPromptHooks.
#pragma once
#include <cstdint>
#include <string>

#include "files/protocols/protocol_state.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/short_string.h"
#include "line/multiline/multi_line.h" // TeleconferenceActive: the editor wraps words there

namespace vel {

// ---- the line editor's flag byte ----
inline constexpr uint8_t efSkipField = 1; // on Enter, move past the empty rest of the field
inline constexpr uint8_t efEmptyOk = 2;   // an empty (or blank) line may be accepted
inline constexpr uint8_t efHistory = 8;   // use InputHistory
// The text given is one to change in place (a line of a message), not a
// default that the first typed character replaces.
inline constexpr uint8_t efInPlace = 32;
// The field (maximum characters) is narrower than the answer may be (the
// buffer size): the field scrolls to show the part around the cursor.
inline constexpr uint8_t efScroll = 64;

void EditLine(std::string& text, int buffer_size, int max_chars, uint8_t flags);
void InputLine(std::string& text, int buffer_size, int max_chars, uint8_t flags);
std::string SelectFromList(const std::string& title, const std::string& prompt,
                           TItemCollection& list);
std::string PromptInput(const std::string& prompt, int max_len, uint8_t flags,
                        const std::string& default_text);
// PromptInput with an answer of at most `buffer_size` characters (with
// efScroll in a field of `max_len`).
std::string PromptInputField(const std::string& prompt, int buffer_size, int max_len, uint8_t flags,
                             const std::string& default_text);
bool AskYesNo(const std::string& prompt, bool default_yes, uint8_t flags);
char AskYesNoQuit(const std::string& prompt);
int WaitForKeys(const std::string& prompt, const std::string& keys);
void ConditionalNewLine();
void PressEnter(const std::string& text);
void ClearScreen();

// ---- protocol choice (the chosen protocol is ProtocolDef, global state) ----
// Key 0 asks the caller (unless a stacked command is pending); any other key
// selects without asking.  The key is stored in the caller's record.
void SelectProtocol(char key);
// The built-in protocol's key for a keyword ("ZMODEM" -> '7'), 0 for none.
char InternalProtocolKey(const std::string& keyword);

// The text of a language prompt by its keyword.
std::string LangText(const char* key);
bool AppTerminated();

void InstallPromptHooks();

} // namespace vel
