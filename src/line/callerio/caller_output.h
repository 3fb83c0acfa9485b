// VelInOut: the output processor every character for the caller passes.  It
// expands "$" macros (padded to their placeholder), turns "\NN" and "%NN"
// colour codes into the caller's terminal sequences, hands "$FILE:" and
// "$EXEC:" references to their handlers, buffers output, stops at ^A pause
// codes and delivers to the local target (the console) and the remote target
// (the port, optionally through a translation table).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "line/callerio/macro_dictionary.h"

namespace vel {

inline constexpr char kPauseCode = 1; // ^A

// Set for each write: false when the write asks for no pauses.
extern bool PauseCodesOn;

class TMacroOutput {
public:
  using TCharProc = std::function<void(char)>;
  using TStringProc = std::function<void(const std::string&)>;
  using TColorProc = std::function<std::string(uint8_t attr)>;

  TMacroOutput() = default;
  virtual ~TMacroOutput();
  TMacroOutput(const TMacroOutput&) = delete;
  TMacroOutput& operator=(const TMacroOutput&) = delete;

  // A capacity below 512 is raised to 512; a null table means identity; a
  // null dictionary is replaced by a new empty one (owned by the processor).
  void Init(TCharProc remote_char, TCharProc local_char, TStringProc remote_string,
            TStringProc local_string, TColorProc color_code, TStringProc file_handler,
            TStringProc exec_handler, uint16_t capacity, const uint8_t* xlat_table,
            bool translate_on, TMacroDict* dict);

  void BufferOn() { Buffered = true; }
  void FlushUnbuffered();
  void Flush();
  virtual void PutChar(char ch);
  virtual void WriteStr(const std::string& s);
  // What PutChar does for each character of s in turn; the plain text
  // between the characters that start a code goes on as runs.
  void PutText(std::string_view s);

  // Outside text (a caller's answers, message texts, file descriptions):
  // first ends whatever "$", colour or "$FILE:"/"$EXEC:" gathering earlier
  // system text left open, then routes every character as it is, so that
  // nothing in it is expanded and it can never complete a reference.
  void WriteRaw(std::string_view s);
  // Ends every open gathering: a pending macro gives its value, a started
  // key or colour code is sent as typed, a gathered name goes to its handler.
  void EndGathering();
  // A macro whose key ended the text gives its value (padded by the letters
  // counted so far); the end of every write and of a screen file calls it, so
  // a text that ends with a macro shows it at once.
  void EndPendingMacro();

  // For the AVATAR pause of the local interpreter: sends the caller what the
  // running delivery has given the local target so far, so the caller has the
  // text before the pause stops the output.
  void CatchUpRemote();

  void RouteChar(char ch);
  std::string TranslateForRemote(std::string_view s) const;

  TMacroDict* Dict = nullptr;
  bool MacrosOn = false;
  bool FgCodesOn = false;
  bool BgCodesOn = false;
  bool LocalOn = false;
  bool RemoteOn = false;
  bool TranslateOn = false;
  TCharProc RemoteChar;
  TCharProc LocalChar;
  TStringProc RemoteString;
  TStringProc LocalString;
  TStringProc FileHandler;
  TStringProc ExecHandler;
  TColorProc ColorCode;
  uint8_t XlatTable[256] = {};
  uint8_t Attr = 7;
  uint16_t BufferMax = 0;
  uint16_t BufferLen = 0;
  std::vector<char> Buffer;
  std::string Collect; // up to 80
  bool MacroPending = false;
  bool Buffered = false;
  bool DollarSeen = false;
  bool FgSeen = false;
  bool BgSeen = false;
  bool FileSeen = false;
  bool ExecSeen = false;
  bool ExecNaming = false;
  bool FileNaming = false;
  std::string MacroValue;
  std::string FileName;
  std::string ExecName;
  int32_t PadCount = 0;
  int32_t KeyLength = 0;

private:
  void EndMacro();
  bool Gathering() const {
    return MacroPending || FileNaming || FileSeen || ExecNaming || ExecSeen || DollarSeen ||
           FgSeen || BgSeen;
  }
  void RouteRun(std::string_view run);
  void DeliverLocal(const std::string& piece);
  bool Avatar() const;
  void CallHandler(const TStringProc& handler, std::string& name);
  void DeliverRemote(std::string_view piece);

  TMacroDict* own_dict_ = nullptr;
  // The piece being delivered to an AVATAR caller, for CatchUpRemote.
  const std::string* avatar_piece_ = nullptr;
  std::size_t local_pos_ = 0;
  std::size_t remote_sent_ = 0;
  // The last text written ended with ^V: a ^A that follows, in the next
  // piece or the next write, is the rest of an AVATAR command.
  bool after_ctrl_v_ = false;
};

} // namespace vel
