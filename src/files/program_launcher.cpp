// Unit appexec.
#include "files/program_launcher.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "foundation/helpers/strings_and_dates.h"

// Starts other programs without a shell and keeps a searchable copy of the environment. Execute
// and RunDetached both take a command line apart with SplitCommandLine and turn the wait status
// into a code with ExitCodeOfStatus, but they start the program differently. Execute goes through
// posix_spawnp and may leave the program running, while RunDetached forks, sets limits in the
// child and stays until it ends. While it waits, RunDetached measures the watched directory with
// TreeBytes. TDOSEnvironment fills two parallel vectors, and the same index in both belongs to one
// variable.
extern char** environ;

namespace vel {

TDOSEnvironment DOSEnvironment;

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all, which word.empty() could not. The line a "" b
  // gives three words with the middle one empty, and touching pieces join, so x"y z" is the single
  // word xy z.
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
  // Ends the last word; an unclosed quote simply runs to the end of the line and its text still
  // counts.
  if (in_word)
    words.push_back(word);
  return words;
}

std::string QuoteArg(const std::string& word) {
  // An empty word must get its quotes, or SplitCommandLine would lose it.
  if (!word.empty() && word.find_first_of(" \t\"'") == std::string::npos)
    return word;
  if (word.find('"') == std::string::npos)
    return "\"" + word + "\"";
  if (word.find('\'') == std::string::npos)
    return "'" + word + "'";
  // Both quotes: adjacent quoted pieces make one word.
  std::string out;
  // Each character gets its own quotes: the word a" followed by a single quote becomes "a"'"'"'",
  // which SplitCommandLine joins back into three characters.
  for (char c : word)
    out += c == '"' ? std::string("'\"'") : "\"" + std::string(1, c) + "\"";
  return out;
}

int ExitCodeOfStatus(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // A program ended by SIGKILL, signal 9, gives 137, the form shells use.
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

std::string TAppExec::CommandLine() const {
  std::string line = ExeName;
  for (const auto& p : ExeParams)
    line += " " + p;
  // The parameters are joined without quoting, so splitting this text again can give other words
  // than Execute passes on.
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
  // This changes the directory of the calling process itself, since the child inherits it, and it
  // is not changed back afterwards. It also happens before the check for an empty command.
  if (ChangeDir && !ExePath_.empty() && chdir(ExePath_.c_str()) != 0)
    throw EAppExecChDir(std::strerror(errno));
  if (argv_words.empty() || argv_words[0].empty()) {
    ErrNo = ENOENT;
    return;
  }
  // These pointers lead into the strings of argv_words, so that vector must stay untouched until
  // the spawn has returned.
  std::vector<char*> argv;
  for (auto& w : argv_words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so without these two flags the program would
  // start with whatever this process blocks or ignores.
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
    // Group 0 means a new group numbered after the child's own pid, so signals sent to that group
    // miss this process.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_adddup2(&actions, StdioFd, fd);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // The error comes back as the result and not through errno, which is why rc goes into ErrNo.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ErrNo = rc;
    last_pid_ = -1;
    return;
  }
  last_pid_ = pid;
  if (!Wait)
    return;
  int status = 0;
  if (WaitProc) {
    status = WaitProc(pid);
  } else {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The program's own exit code, not a bare "it ran".
  ErrNo = ExitCodeOfStatus(status);
}

namespace {

// The program file execv gets: a word with a "/" as it stands, else the
// first executable of that name on PATH (looked up before the fork, so the
// child only calls what is safe between fork and exec).
std::string ProgramOnPath(const std::string& word) {
  if (word.find('/') != std::string::npos)
    return word;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr && *env != 0 ? env : "/usr/bin:/bin";
  size_t from = 0;
  // The test is <= so that a trailing colon still yields its empty last entry. An empty entry
  // stands for the current directory: /bin::/usr/bin tries /bin, then ".", then /usr/bin.
  while (from <= path.size()) {
    size_t end = path.find(':', from);
    if (end == std::string::npos)
      end = path.size();
    const std::string dir = end > from ? path.substr(from, end - from) : ".";
    const std::string full = dir + "/" + word;
    if (::access(full.c_str(), X_OK) == 0)
      return full;
    from = end + 1;
  }
  return {};
}

} // namespace

uint64_t TreeBytes(const std::string& dir) {
  uint64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..")
      continue;
    struct stat st {};
    const std::string path = dir + "/" + n;
    // lstat describes a link itself, so a link to a directory is neither entered nor counted and
    // cannot lead the recursion in a circle. Entries that vanish meanwhile are skipped.
    if (::lstat(path.c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode))
      total += TreeBytes(path);
    else if (S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

int RunDetached(const std::string& command, const std::string& out_path,
                const std::string& watch_dir, uint64_t limit, bool& over_limit,
                const std::function<bool()>& stop) {
  over_limit = false;
  std::vector<std::string> words = SplitCommandLine(command);
  if (words.empty() || words[0].empty())
    return -1;
  const std::string program = ProgramOnPath(words[0]);
  if (program.empty())
    return -1;
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  // Close-on-exec applies to these two descriptors only; the dup2 copies on 0, 1 and 2 do not
  // carry the flag and stay open in the program.
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.empty() ? "/dev/null" : out_path.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0)
      ::close(in);
    if (out >= 0)
      ::close(out);
    return -1;
  }
  // From here to execv the child makes only plain system calls. If execv fails it leaves with 127,
  // which the caller sees as an ordinary exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that stopping it stops whatever it started.
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The cap holds for each file singly, the output file included; the sum over watch_dir is
    // checked by the parent.
    if (limit > 0) {
      const rlimit size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &size);
    }
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Default handling matters for SIGXFSZ too: were it inherited as ignored, a write past the cap
    // would only fail and not end the program. The calls for SIGKILL and SIGSTOP fail harmlessly.
    for (int sig = 1; sig < NSIG; ++sig)
      ::signal(sig, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  if (pid < 0)
    return -1;
  ::setpgid(pid, pid); // the child may not have run yet
  int status = 0;
  // With neither a limit nor a stop function there is nothing to poll for, and waitpid may block.
  const bool watch = limit > 0 || stop;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, watch ? WNOHANG : 0);
    if (r == pid)
      break;
    if (r < 0 && errno != EINTR)
      return -1;
    if (stop && stop()) {
      // Its work is of no use to anyone now.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ExitCodeOfStatus(status);
    }
    // Reaching the limit is enough: with a limit of 1000, a tree of exactly 1000 bytes ends the
    // run. The loop then goes on so that waitpid collects the killed program.
    if (limit > 0 && !over_limit && TreeBytes(watch_dir) >= limit) {
      over_limit = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  // A file stopped at the limit (the program may have taken the refused
  // write and gone on) is as much over it as the whole tree.
  if (limit > 0 &&
      (TreeBytes(watch_dir) >= limit || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)))
    over_limit = true;
  // What it started and left behind goes with it.
  if (over_limit)
    ::kill(-pid, SIGKILL);
  return ExitCodeOfStatus(status);
}

void TDOSEnvironment::Refresh() { RefreshFrom(environ); }

void TDOSEnvironment::RefreshFrom(const char* const* env) {
  names_.clear();
  values_.clear();
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string s = std::string(*env).substr(0, 255);
    // Drive entries have the form =C:=C:\dir: two characters from index 1 give the name C:, and
    // the value C:\dir starts at index 4.
    if (!s.empty() && s[0] == '=') {
      names_.push_back(s.substr(1, 2));
      values_.push_back(s.size() > 4 ? s.substr(4) : std::string());
      continue;
    }
    const auto eq = s.find('=');
    // Without a "=" the whole string becomes the name and the value stays empty, which keeps both
    // vectors equally long.
    names_.push_back(s.substr(0, eq));
    values_.push_back(eq == std::string::npos ? std::string() : s.substr(eq + 1));
  }
}

std::string TDOSEnvironment::GetValue(const std::string& name) const {
  const std::string want = UpCaseStr(name);
  // The first match wins, and a missing name gives the same empty string as an empty value.
  for (size_t i = 0; i < names_.size(); ++i)
    if (UpCaseStr(names_[i]) == want)
      return values_[i];
  return {};
}

} // namespace vel
