// appexec: starting other programs.  TAppExec starts a program with its
// arguments and a working directory and may wait for it; TDOSEnvironment is a
// copy of the process environment, asked for COMSPEC and the like.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vel {

class EAppExec : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
class EAppExecChDir : public EAppExec {
public:
  using EAppExec::EAppExec;
};

enum TWindowState : uint8_t { wsNormal, wsMinimized, wsMaximized };

// Splits a command line into its words without a shell: blanks separate
// words, double or single quotes keep blanks (and the other quote) inside one
// word and are taken away.  QuoteArg gives a word back in that form.
std::vector<std::string> SplitCommandLine(const std::string& line);
std::string QuoteArg(const std::string& word);

class TAppExec {
public:
  TAppExec();

  std::string ExeName;                // up to 255: the program, or a whole command line
  std::vector<std::string> ExeParams; // one argument per line
  bool Wait = false;
  bool ChangeDir = true;
  int32_t ErrNo = -1;

  // The program's standard input, output and error (-1: this process's), and
  // the terminal that becomes its controlling terminal in a session of its
  // own, so that ending the session's group ends everything it started.
  int StdioFd = -1;
  std::string ControllingTty;
  // A waited run waits through this when it is set (it answers the wait
  // status as waitpid gives it); else it blocks in waitpid.
  std::function<int(pid_t pid)> WaitProc;

  void Execute();
  void Clear();
  const std::string& GetExePath() const { return ExePath_; }
  void SetExePath(const std::string& path);
  TWindowState GetWindowState() const { return WindowState_; }
  void SetWindowState(TWindowState state);
  uint16_t ShowCommand() const { return ShowCommand_; }
  void SetExeParams(const std::vector<std::string>& list) { ExeParams = list; }
  // ExeName and each parameter joined by blanks, kept to 255 characters.
  std::string CommandLine() const;
  pid_t LastPid() const { return last_pid_; }

private:
  std::string ExePath_;
  TWindowState WindowState_ = wsNormal;
  uint16_t ShowCommand_ = 1;
  pid_t last_pid_ = -1;
};

// Runs a command line (split into words, no interpreter) away from the
// caller's line and waits for it: its input is empty, its output and errors
// are appended to out_path (nowhere when empty).  With a limit, no file it
// writes grows past the limit and the program is stopped as soon as the
// files below watch_dir hold more than the limit together; over_limit then
// says so.  When `stop` answers true (asked while the program runs), the
// program and what it started are killed at once.  Returns the exit code, or
// -1 when it could not be started.
int RunDetached(const std::string& command, const std::string& out_path,
                const std::string& watch_dir, uint64_t limit, bool& over_limit,
                const std::function<bool()>& stop = {});
// The bytes of the plain files below a directory; links are never followed.
uint64_t TreeBytes(const std::string& dir);

class TDOSEnvironment {
public:
  TDOSEnvironment() { Refresh(); }
  void Refresh();
  void RefreshFrom(const char* const* env);
  std::string GetValue(const std::string& name) const; // case-insensitive name
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<std::string>& Values() const { return values_; }

private:
  std::vector<std::string> names_, values_;
};
extern TDOSEnvironment DOSEnvironment;

// The exit code of a wait status: the program's code, or 128 + the signal
// that ended it.
int ExitCodeOfStatus(int status);

} // namespace vel
