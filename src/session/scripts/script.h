// vScript: the script language.  A script file ("name.vrs" in the
// language's VRSFILES directory) is loaded whole (defines, declarations,
// the PROGRAM block and the PROCEDURE blocks with their labels), then its
// main program runs statement by statement: IF/ELSE/END, GOTO, procedure
// calls, assignments and the commands.  Every run has its own variables,
// starting with the predefined ones that mirror the caller's record;
// assigning a '$' variable writes it back to the record at once.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel {

enum : uint8_t { svString = 0, svLogical = 1, svNumber = 2 };

struct TScriptVariable {
  std::string Name; // up to 20, upper case
  uint8_t Kind = svString;
  bool ReadOnly = false;
  std::string Value; // up to 255; empty when absent
  // The value is text a caller gave (typed, read from a file, or kept in
  // the caller's record): it goes out as text, never as macros, colour
  // codes or door codes, and stays one argument of a program.
  bool FromCaller = false;
};

struct TScriptDefine {
  std::string Name;  // up to 128
  std::string Value; // up to 128
};

struct TScriptLabel {
  std::string Name; // up to 20, upper case
  int32_t LineNumber = 0;
  int32_t LineIndex = 0;
  uint8_t IfDepth = 0;
};

struct TScriptProcedure {
  std::string Name;               // up to 20, upper case; " MAIN" for PROGRAM
  int32_t FirstLine = 0;          // the header's file line minus 1
  std::vector<std::string> Lines; // header, body, closing END
  std::vector<std::string> Keys;  // the same upper-cased
  std::vector<TScriptLabel> Labels;
};

struct TScriptFileHandle {
  uint8_t Number = 0;
  std::FILE* File = nullptr;
  std::string Path;
  bool Failed = false;
};

struct TScriptCallFrame {
  int32_t Procedure = 0; // index in Procedures
  int32_t LineCounter = 0;
  int32_t LineIndex = 0;
  int32_t IfDepth = 0;
  std::string Pending;
};

struct TScriptRun {
  TScriptRun() = default;
  TScriptRun(const TScriptRun&) = delete;
  TScriptRun& operator=(const TScriptRun&) = delete;
  ~TScriptRun();       // closes what is still open
  std::string RunText; // up to 80
  std::vector<std::string> Arguments;
  bool ArgumentsFromCaller = false;                           // CALL passed a caller's text
  std::string FileName;                                       // up to 80
  std::unordered_map<std::string, TScriptVariable> Variables; // by name
  std::vector<TScriptDefine> Defines;
  std::vector<TScriptProcedure> Procedures;
  std::vector<TScriptFileHandle> Files;
  std::vector<TScriptCallFrame> CallStack;

  // reading state
  std::FILE* Source = nullptr;
  int32_t LineCounter = 0;
  std::string Pending;
  bool ProcedureMode = false;
  int32_t Current = -1; // index of the current procedure
  int32_t NextLine = 0;
  bool EndOfProcedure = false;
  bool Stopped = false;
  bool CutShort = false; // DELFROMDOWNLOADLIST out of range, the call ending
  std::string Key;       // the last statement read, upper-cased

  // running state
  int32_t IfDepth = 0;
  uint8_t State = 3; // 3: a block's header is next; 1: running
  int32_t TagCursor = 0;
};

// ---- script files ----
bool ReadScriptLine(TScriptRun& run, std::string& statement, std::size_t max_len = 255);
std::string StripScriptComment(const std::string& line);
void LoadScriptProcedures(TScriptRun& run);
bool AddScriptProcedure(TScriptRun& run, TScriptProcedure proc);
TScriptProcedure* FindScriptProcedure(TScriptRun& run, const std::string& name);

// ---- variables ----
bool DefineScriptVariable(TScriptRun& run, const std::string& name, uint8_t kind,
                          const std::string& value, bool read_only);
TScriptVariable* FindScriptVariable(TScriptRun& run, const std::string& name);
std::string GetScriptVariableValue(TScriptRun& run, const std::string& name);
void SetScriptVariableValue(TScriptRun& run, const std::string& name, const std::string& value);
void DefineScriptVariables(TScriptRun& run);
void StoreUserVariable(const std::string& name, const std::string& value);
void RefreshAreaVariables(const std::string& name, TScriptRun& run);
void RefreshClockVariables(TScriptRun& run);
inline constexpr int kPredefinedScriptVariables = 95;

// ---- expressions ----
bool EvalNumber(TScriptRun& run, std::string& text, std::size_t max_len = 23);
// With `from_caller`, it gets one byte per character of the result: 1 where
// the character came from a variable holding a caller's text.
std::string EvalString(TScriptRun& run, const std::string& text, bool commas_are_errors,
                       std::string* from_caller = nullptr);
bool EvalCondition(TScriptRun& run, const std::string& text);

// ---- the runner ----
// Runs one script: the run text is its name and blank-separated arguments.
bool RunScript(const std::string& run_text);
// Set just before a run whose arguments hold a caller's text (CALL with
// one); the run takes it and clears it.
extern bool NextScriptArgumentsFromCaller;
// Runs a script through HookRunScript with arguments that hold a caller's
// text (a file name, a typed word): the script gets them as a caller's text.
bool RunScriptWithCallerArguments(const std::string& run_text);
void ScriptError(int code, TScriptRun& run);
// Nested runs (CALL, "$EXEC", "onerror") and procedure calls stop here.
inline constexpr int kMaxScriptNesting = 8;
inline constexpr std::size_t kMaxScriptCallDepth = 64;
// Every element of an array is a variable of the run.
inline constexpr int32_t kMaxScriptArray = 10000;

// Every file a script opens, creates, deletes or tags passes here first;
// nothing is refused unless a caller installs a test (the fuzz target keeps
// its scripts in its scratch directory).
extern std::function<bool(const std::string& path)> ScriptFileAllowed;

// Installs RunScript as HookRunScript.
void InstallScriptHooks();

} // namespace vel
