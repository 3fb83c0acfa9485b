/*
 * Starts external programs with posix_spawnp and keeps a searchable copy of the process
 * environment. A caller fills in the fields of TAppExec and then calls Execute, which builds the
 * argument list, sets up signals and the terminal or stdio, and may wait for the end. The outcome
 * is left in ErrNo: an errno value if nothing could be started, otherwise the exit code once the
 * program was waited for. Environment lookups read the copy made by the last refresh, not the live
 * environment.
 */
#include "files/appexec.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "foundation/vmisc.h"

extern char** environ;

namespace vel {

TDOSEnvironment DOSEnvironment;

// Splits at blanks and tabs outside quotes. Quotes join with the text beside them, so ab"c d"e is
// the one word abc de, and "" gives an empty word. A backslash is an ordinary character, and an
// unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word)
        words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word)
    words.push_back(word);
  return words;
}

// Quotes word so that SplitCommandLine gives it back unchanged; an empty word becomes "".
std::string QuoteArg(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"'") == std::string::npos)
    return word;
  if (word.find('"') == std::string::npos)
    return "\"" + word + "\"";
  if (word.find('\'') == std::string::npos)
    return "'" + word + "'";
  // Both quotes: adjacent quoted pieces make one word.
  std::string out;
  for (char c : word)
    out += c == '"' ? std::string("'\"'") : "\"" + std::string(1, c) + "\"";
  return out;
}

// Turns a wait status into one number: exit 3 gives 3, death by signal 9 gives 137, and anything
// else -1.
int ExitCodeOfStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

TAppExec::TAppExec() = default;

void TAppExec::Clear() {
  ErrNo = -1;
  ExeName.clear();
  ExePath_.clear();
  ExeParams.clear();
}

void TAppExec::SetExePath(const std::string& path) {
  if (path == ExePath_)
    return;
  std::string p = path;
  const bool root = p == "\\" || p == "/" || (p.size() == 3 && p[1] == ':');
  if (!root && p.size() > 1 && (p.back() == '\\' || p.back() == '/'))
    p.pop_back();
  ExePath_ = p;
}

void TAppExec::SetWindowState(TWindowState state) {
  if (state == WindowState_)
    return;
  WindowState_ = state;
  ShowCommand_ = state == wsNormal ? 1 : state == wsMinimized ? 2 : 3;
}

// The parameters are joined without quoting and the result is cut to 255 characters. Execute does
// not use this text, so neither affects what the program receives.
std::string TAppExec::CommandLine() const {
  std::string line = ExeName;
  for (const auto& p : ExeParams)
    line += " " + p;
  return line.substr(0, 255);
}

void TAppExec::Execute() {
  // With parameters ExeName is the program; alone it is a whole command line.
  std::vector<std::string> argv_words;
  if (ExeParams.empty()) {
    argv_words = SplitCommandLine(ExeName);
  } else {
    argv_words.push_back(ExeName);
    argv_words.insert(argv_words.end(), ExeParams.begin(), ExeParams.end());
  }
  // This changes the directory of the calling process itself, which the program inherits and which
  // stays changed afterwards. A failure throws before anything is started.
  if (ChangeDir && !ExePath_.empty() && chdir(ExePath_.c_str()) != 0)
    throw EAppExecChDir(std::strerror(errno));
  if (argv_words.empty() || argv_words[0].empty()) {
    ErrNo = ENOENT;
    return;
  }
  std::vector<char*> argv;
  // These pointers reach into argv_words, which must stay untouched until the spawn.
  for (auto& w : argv_words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals would survive the exec, so the program gets an empty mask and
  // default actions.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (!ControllingTty.empty()) {
    // A session of its own: opening the terminal then makes it the program's
    // controlling terminal, and its group is the session's.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, ControllingTty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else if (StdioFd >= 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the program the leader of a new group numbered by its own pid, so a signal to
    // that group also reaches children that stay in it.
    posix_spawnattr_setpgroup(&attr, 0);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_adddup2(&actions, StdioFd, fd);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ErrNo = rc;
    last_pid_ = -1;
    return;
  }
  last_pid_ = pid;
  // Without Wait, ErrNo keeps its earlier value and the child is still to be reaped through its
  // pid.
  if (!Wait)
    return;
  int status = 0;
  if (WaitProc) {
    // WaitProc must return the raw wait status, not an exit code: a plain 1 would be decoded as
    // signal 1 and reported as 129.
    status = WaitProc(pid);
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The program's own exit code, not a bare "it ran".
  ErrNo = ExitCodeOfStatus(status);
}

void TDOSEnvironment::Refresh() { RefreshFrom(environ); }

// Fills two parallel lists, one name and one value per entry, each entry cut to 255 characters. A
// null env leaves both empty.
void TDOSEnvironment::RefreshFrom(const char* const* env) {
  names_.clear();
  values_.clear();
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string s = std::string(*env).substr(0, 255);
    // An entry such as =C:=C:\DIR has its name after the first sign: C: becomes the name and
    // C:\DIR the value.
    if (!s.empty() && s[0] == '=') {
      names_.push_back(s.substr(1, 2));
      values_.push_back(s.size() > 4 ? s.substr(4) : std::string());
      continue;
    }
    const auto eq = s.find('=');
    names_.push_back(s.substr(0, eq));
    values_.push_back(eq == std::string::npos ? std::string() : s.substr(eq + 1));
  }
}

// Case is ignored and the first match wins; a missing name and an empty value both give an empty
// string.
std::string TDOSEnvironment::GetValue(const std::string& name) const {
  const std::string want = UpCaseStr(name);
  for (size_t i = 0; i < names_.size(); ++i)
    if (UpCaseStr(names_[i]) == want)
      return values_[i];
  return {};
}

} // namespace vel
