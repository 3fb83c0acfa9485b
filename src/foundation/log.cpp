// Log: the line's log file and log view (log.h).
#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "platform/leakcheck.h"
#include "platform/text_conversion.h"

namespace vel {

std::string LogFileName;
std::string LogEvents;
std::string LogHeader;
bool LogEnabled = false;
int32_t LastLogSecs = 0;

TProcVar<std::string(int)> HookLogMonthName([](int month) { return MonthAbbrev(month); });
TProcVar<void(const std::string&)> LogViewHook([](const std::string&) {});

namespace {

std::string TwoDigits(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

std::string DateText(const TDateTimeRec& now) {
  return TwoDigits(now.Day) + "-" + HookLogMonthName(now.Month) + "-" + std::to_string(now.Year);
}

std::string TimeText(const TDateTimeRec& now) {
  return TwoDigits(now.Hour) + ":" + TwoDigits(now.Min) + ":" + TwoDigits(now.Sec);
}

// CR/LF pairs go; a lone CR or LF left over becomes a blank, so that no text
// (a caller's name among them) can start a line of its own in the log.
std::string CleanText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c == '\r' || c == '\n') && i + 1 < text.size() &&
        (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != c) {
      ++i;
      continue;
    }
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return out;
}

// Lines go in whole or not at all: a full disk that takes part of a line
// would join the next line to the cut one.  One write on the O_APPEND
// descriptor; what a short write left is cut off again.
void AppendWhole(int fd, const std::string& text) {
  ssize_t n;
  do
    n = write(fd, text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<size_t>(n) == text.size())
    return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end >= n && ftruncate(fd, end - n) != 0) {
    // Nothing more to do: the log cannot report its own failure.
  }
}

// Opens the log file for appending, creating it when missing; `created`
// tells which.  -1 with errno on failure.
int OpenLog(const std::string& path, bool& created) {
  created = false;
  std::string p = ResolvePath(path);
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno == EEXIST) // another line made it just now
    return open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  return -1;
}

// `fatal`: the start-up call, which ends the program when the file cannot be
// had; the reopening at the turn of the year only loses its lines.
void OpenLogFile(const std::string& path, const std::string& filter, const std::string& header,
                 bool fatal) {
  LogFileName = path;
  LogHeader = header;
  LogEvents = filter.substr(0, 20);
  LogEnabled = true;
  if (LogFileName.empty())
    return;
  LastLogSecs = SecsThisYear();

  // A name the system cannot hold is refused, never cut into the name of
  // another file.
  bool created = false;
  int fd = -1;
  if (LogFileName.size() > kMaxBuiltPathLen) {
    LogFileName.clear();
    errno = ENAMETOOLONG;
  } else {
    fd = OpenLog(LogFileName, created);
  }
  if (fd < 0) {
    if (!fatal)
      return;
    int code = DosErrorFromErrno(errno);
    std::printf("! Log file open/create error!\n!          IO error code: %d\n\n", code);
    std::fflush(stdout);
    plat::CheckLeaksBeforeExit();
    std::_Exit(208);
  }
  TDateTimeRec now = GetDateTimeNow();
  std::string block;
  if (created)
    block += "# " + DateText(now) + " " + TimeText(now) + header + "\n";
  block += "\n" + std::string(17, '\xC4') + " " + DateText(now) + ", " + VersionBanner + "\n";
  // The whole block in one write on an O_APPEND descriptor: lines of several
  // nodes sharing the file never mix.
  AppendWhole(fd, block);
  close(fd);
}

} // namespace

std::string FormatLogLine(char level, const std::string& text) {
  return std::string(1, level) + " " + TimeText(GetDateTimeNow()) + " " + CleanText(text);
}

void LogOpen(const std::string& path, const std::string& filter, const std::string& header) {
  OpenLogFile(path, filter, header, true);
}

namespace {

// Whether standard error is the service manager's journal (it says so in
// JOURNAL_STREAM, "device:inode" of the stream it gave).  Anywhere else it
// may be the caller's line (a node under inetd) or the sysop's screen.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  struct stat st {};
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
         fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

} // namespace

void LogWrite(char level, const std::string& text) {
  // The journal keeps the errors beside the exit code it shows, above all
  // the reason of a start that cannot go on.
  static const bool to_journal = StderrIsJournal();
  if (level == lvError && to_journal) {
    std::fprintf(stderr, "%s\n", plat::OemToUtf8(CleanText(text)).c_str());
    std::fflush(stderr);
  }
  std::string line = FormatLogLine(level, text);
  bool debug_shown = LogEvents.find('&') != std::string::npos;
  if (level != '&' || debug_shown)
    LogViewHook(line);
  if (LogFileName.empty())
    return;
  int32_t s = SecsThisYear();
  if (s < LastLogSecs && LogEnabled) // the year has turned: a new separator and date
    OpenLogFile(LogFileName, LogEvents, LogHeader, false);
  LastLogSecs = s;
  if (!LogEnabled)
    return;
  bool created = false;
  int fd = OpenLog(LogFileName, created);
  if (fd < 0)
    return;
  if (LogEvents.find(level) != std::string::npos) {
    line += "\n";
    AppendWhole(fd, line);
  }
  close(fd);
}

void LogDisable() { LogEnabled = false; }

} // namespace vel
