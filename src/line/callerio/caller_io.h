// MainComm: the single door between the session and the caller.  Every text
// for the caller passes WriteToCaller (HookWriteStr) and the output processor
// MacroOut; every key comes from GetKey, which merges stuffed keys, the
// sysop's local keys and the caller's port bytes into one set of key codes.
// Also here: the "more" pauses, the abort check, the terminal-code hooks of
// the caller's terminal type, screen files and the input frame.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/global_state.h" // StackedCommand, LinesShown, TaggedBytes
#include "foundation/helpers/procedure_variable.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/caller_output.h"
#include "line/hooks.h" // SessionTickProc and the other services of parts built elsewhere

namespace vel {

// ---- output flags of HookWriteStr / HookWriteLine ----
inline constexpr uint8_t ofMacros = 1;  // "$" macros
inline constexpr uint8_t ofBars = 2;    // with ofColors: "|" is a line end
inline constexpr uint8_t ofColors = 4;  // "\NN" and "%NN" colour codes
inline constexpr uint8_t ofNoPause = 8; // ^A pause codes off
// Outside text (a caller's answers, message texts, file descriptions, names
// from other systems): written as it is, see WriteRawToCaller.  Lower layers
// that reach the output only through the hook table pass this flag.
inline constexpr uint8_t ofRaw = 16;

// ---- key codes GetKey returns for cursor keys ----
inline constexpr char kKeyUp = 1, kKeyDown = 2, kKeyRight = 3, kKeyLeft = 4, kKeyHome = 5,
                      kKeyEnd = 6, kKeyDel = 127;
// The key code of a terminal's key sequence, given the bytes after ESC up
// to and with the final one ("[A", "OH", "[3~"); 0 for a sequence the
// system has no key for.
char EscapeSequenceKey(std::string_view seq);

// ---- terminal types (TEmulation) ----
inline constexpr uint8_t emAnsi = 0, emTty = 1, emAvatar = 2;
// The screen-file extension of a terminal type ("ans", "asc", "avt").
std::string EmulationExtension(uint8_t emulation);

// ---- state ----
extern bool LocalInputOn;
extern bool RemoteInputOn;
extern TCharSet InputCharSet; // default: 32..255
extern uint8_t InputCaseMode; // 0 as typed, 1 upper, 2 proper, 3 lower
extern bool LastKeyLocal;
extern bool ReturnOnSysopKey;
// When set, asked once a second while GetKey waits: true ends the wait with
// no key (0).  What it does may read keys itself; meanwhile it is not asked.
extern bool (*KeyWaitCheck)();
extern bool SysopKeyHit;
// Set by the line editor when it leaves the cursor below the row the answer
// was typed on (the notice of an over-long line): the answer can no longer
// be backed over.
extern bool EditLineLeftRow;
struct TTickTimer {
  int64_t Start = 0, End = 0; // ticks
  void StartSecs(int32_t seconds);
  bool Expired() const;
};
extern TTickTimer InactivityTimer;
extern int32_t CallDownloadKB;
extern int32_t CallUploadKB;

// The call's output processor (made by NewCallerOutput; null before).
extern TMacroOutput* MacroOut;
// Makes MacroOut for a call as the session does: the port writers as remote
// targets, the terminal's console writers as local targets, the caller's
// colour codes, the screen-file and script handlers, 4096 characters, no
// translation, and a dictionary over the chain.  Colour codes start off.
void NewCallerOutput(TMacroNode* chain);
// The processor, made with an empty dictionary when no call made one yet.
TMacroOutput& CallerOutput();

// Services of parts built elsewhere (SessionTickProc, InactivityWarningProc,
// ChatActiveProc, RefreshUserMacrosProc) are procedure variables: line/hooks.h.
void SessionTick();

// ---- output ----
// True once the call has ended: nothing more is written to the caller.
bool CallOver();
void WriteToCaller(const std::string& text, uint8_t flags);
void WriteLineToCaller(const std::string& text, uint8_t flags);
// Outside text: nothing in it is expanded ("$", colour codes, "|", ^A), and
// any gathering that earlier system text left open is ended first, so the
// text can never complete a macro, a colour code or a "$FILE:"/"$EXEC:".
void WriteRawToCaller(std::string_view text);
void WriteRawLineToCaller(std::string_view text);
int WriteField(const std::string& text, int width, int mode);
void Spinner();
void SetOutputTargets(bool local, bool remote);

// ---- input ----
char GetKey();
bool KeyAvailable();
void StuffKeys(std::string_view text);
void FlushInput();
void SetInputSources(bool local, bool remote);
void SetInputCharSet(uint8_t mode, const TCharSet& set);
void ReadStackedCommand();
void WaitForEnter();
bool CheckAbort();
// Reads the caller's port up to and with a stop byte, keeping at most
// max_length bytes; ends early when the carrier goes, the call ends or, with
// a time-out of 0 or more milliseconds, when the time is up.
std::string PortReadUntil(const TCharSet& stop, std::size_t max_length, int32_t timeout_ms = -1);
// The next byte of the caller's port within timeout_ms; -1 when none came in
// that time, the carrier is gone or the call is ending.
int PortGetCharWait(int32_t timeout_ms);

// ---- paging ----
void ResetLineCount(int n);
bool MorePrompt();
bool MorePromptWithInput(std::string& answer, int max_length, const std::string& prompt);

// ---- terminal codes of the caller's terminal type ----
std::string TermColorCode(uint8_t attr);
std::string TermGotoXYCode(int column, int row);
std::string TermCursorLeftCode(int n);
std::string TermCursorRightCode(int n);
std::string TermCursorUpCode(int n);
std::string TermCursorDownCode(int n);
std::string TermClearScreenCode();
std::string TermClearEolCode();

// ---- output targets ----
void RemotePutChar(char c);
void RemotePutString(const std::string& s);
void LocalPutChar(char c);
void LocalPutString(const std::string& s);

// ---- screen files ----
extern bool LastShowFound;
extern bool NumberedShow;
bool ShowScreenFile(const std::string& name);
void ShowTextFile(const std::string& path);
// "$FILE:" and "$EXEC:" name a screen file or a script of the language by a
// bare name: no "/", "\", ":" or "..".  Other names are refused and logged.
bool IsBareName(std::string_view name);
void MacroFileHandler(const std::string& name);
void MacroExecHandler(const std::string& name);

// ---- texts ----
std::string StripColorCodes(std::string_view text, bool also_bars);
std::string StripPercentCodes(std::string_view text);
// True when the frame was drawn; the prompt then goes in it through
// FramedPrompt.
bool DrawInputFrame();
// The cursor stands in the input row of the frame drawn last.
bool InInputFrame();
// After the answer typed in a frame: the cursor goes below the frame.
void LeaveInputFrame();
// A prompt as it is written inside the input frame: the line ends it begins
// with would put it on the frame's border, so they go.
std::string FramedPrompt(const std::string& prompt);

// Fills the hook table's output, terminal-code, screen-file, abort and pause
// hooks and binds the local AVATAR pause; start-up calls it once.
void InstallCallerIoHooks();

} // namespace vel
