// Doors: drop files, door codes and running outside programs (doors.h).
#include "line/doors/doors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "files/program_launcher.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/line_signals.h"
#include "line/multiline/last_callers.h"
#include "line/terminal/console.h"
#include "line/window/main_window.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"

namespace vel {

TProcVar<time_t()> DropFileClock{[] { return std::time(nullptr); }};
TProcVar<char()> DoorProtocolKey{[] { return char{0}; }};
int DoorHangupGraceMs = 3000;

namespace {

std::string Upper(const std::string& s) { return UpCaseStr(s); }

int32_t SecondsLeftNow() { return HookSecondsLeft(); }
int32_t MinutesLeftNow() {
  return static_cast<int32_t>(std::lround(std::max<int32_t>(0, SecondsLeftNow()) / 60.0));
}

std::string TwoDigits(int n) { return PadLeftCh(NumToStr(n), '0', 2); }

// "MM/DD/YYYY" (slashes) or "MM-DD-YY" of a day number.
std::string DateText(int32_t days, bool long_form) {
  if (days <= 0 || days == 65535)
    return long_form ? "01/01/1980" : "01-01-80";
  int d, m, y;
  DaysToDMY(days, d, m, y);
  if (long_form)
    return TwoDigits(m) + "/" + TwoDigits(d) + "/" + PadLeftCh(NumToStr(y), '0', 4);
  return TwoDigits(m) + "-" + TwoDigits(d) + "-" + TwoDigits(y % 100);
}

std::tm LocalAt(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The wall-clock time the call started: the session clock is monotonic.
std::tm SessionStartTm() {
  const time_t now = DropFileClock();
  return LocalAt(now - std::max<int32_t>(0, SessionNow() - SessionStartTime));
}

std::string HHMM(const std::tm& tm) { return TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min); }

std::string FirstWord(const std::string& s) { return ExtractWord(1, s, TCharSet(" ")); }
std::string SecondWord(const std::string& s) { return ExtractWord(2, s, TCharSet(" ")); }
std::string LastWord(const std::string& s) {
  const int n = WordCount(s, TCharSet(" "));
  return n < 2 ? std::string() : ExtractWord(n, s, TCharSet(" "));
}

std::string DropDir() { return AddBackSlash(MainConfig.DOORINFODIR.str()); }

// The file is written beside its place and put there whole, readable by its
// owner only: the drop files tell a door who the caller is.
void WriteDropFile(const std::string& name, const std::string& data) {
  const std::string path = DropDir() + name;
  const std::string tmp = path + ".v$$";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const bool ok = WriteAll(fd, data.data(), data.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0)
    ::unlink(tmp.c_str());
}

int32_t ConnectSpeed() { return HookTable.HookGetConnectSpeed(); }
std::string PortText() { return LocalMode ? "0" : NumToStr(MainConfig.PORT); }
char ParityChar() {
  const std::string p = MainConfig.PARITY.str();
  return p.empty() ? 'N' : p[0];
}

void PutShort(std::vector<uint8_t>& rec, size_t at, const std::string& s, size_t max) {
  const std::string t = s.substr(0, max);
  rec[at] = static_cast<uint8_t>(t.size());
  std::memcpy(rec.data() + at + 1, t.data(), t.size());
}
void PutLE(std::vector<uint8_t>& rec, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    rec[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

std::string DorInfoName() {
  return "dorinfo" + NumToStr(NodeNumber == 0 ? 1 : NodeNumber) + ".def";
}

void WriteDoorSys() {
  const TUserRec& u = CurrentUser;
  const std::string sound = MainConfig.SOUND != 0 ? "Y" : "N";
  const std::string last = DateText(u.LastCallDay, true);
  const std::vector<std::string> lines = {
      LocalMode ? "COM0:" : "COM" + NumToStr(MainConfig.PORT) + ":",
      NumToStr(ConnectSpeed()),
      std::string(1, ParityChar()),
      NumToStr(NodeNumber == 0 ? 1 : NodeNumber),
      NumToStr(MainConfig.BAUDRATE),
      "Y",
      "N",
      sound,
      sound,
      Upper(u.Name.str()),
      Upper(u.Location.str()),
      u.HomePhone.str(),
      u.BusinessPhone.str(),
      "", // the password is kept only as a hash
      NumToStr(u.Security),
      NumToStr(u.Calls),
      last,
      NumToStr(SecondsLeftNow()),
      NumToStr(MinutesLeftNow()),
      u.Emulation == 1 ? "NG" : "GR",
      NumToStr(u.ScreenLines),
      "N",
      "",
      "",
      "",
      NumToStr(u.UserNumber),
      [] {
        const char key = DoorProtocolKey();
        return key == 0 || key == '\xFF' ? std::string() : std::string(1, key);
      }(),
      NumToStr(u.Uploads),
      NumToStr(u.Downloads),
      "10",
      NumToStr(u.TodayKB),
      DateText(u.BirthDay, true),
      MainConfig.PATH.str(),
      MainConfig.PATH.str(),
      MainConfig.SYSOP.str(),
      u.Alias.str(),
      "00:00",
      "Y",
      "N",
      "N",
      "3",
      "0",
      last,
      HHMM(SessionStartTm()),
      WordToHHMM(u.LastCallTime),
      "999",
      NumToStr(u.Downloads),
      NumToStr(u.UploadKB),
      NumToStr(u.DownloadKB),
      u.Comment.str(),
      "0",
      "0",
  };
  std::string data;
  for (const auto& l : lines)
    data += l + "\r\n";
  WriteDropFile("door.sys", data);
}

void WriteDorInfo() {
  const TUserRec& u = CurrentUser;
  const std::string sysop = MainConfig.SYSOP.str();
  const std::string name = u.Name.str();
  const std::vector<std::string> lines = {
      Upper(MainConfig.BBSNAME.str()),
      Upper(FirstWord(sysop)),
      Upper(SecondWord(sysop)),
      LocalMode ? "COM0" : "COM" + NumToStr(MainConfig.PORT),
      NumToStr(ConnectSpeed()) + " BAUD," + std::string(1, ParityChar()) + "," +
          NumToStr(MainConfig.DATABITS) + "," + NumToStr(MainConfig.STOPBITS),
      "0",
      Upper(FirstWord(name)),
      Upper(SecondWord(name)),
      Upper(u.Location.str()),
      u.Emulation == 1   ? "0"
      : u.Emulation == 2 ? "2"
                         : "1",
      NumToStr(u.Security),
      NumToStr(MinutesLeftNow()),
  };
  std::string data;
  for (const auto& l : lines)
    data += l + "\r\n";
  WriteDropFile(DorInfoName(), data);
}

void WriteExitInfo() {
  const TUserRec& u = CurrentUser;
  std::vector<uint8_t> rec(2369, 0);
  PutLE(rec, 0, static_cast<uint32_t>(ConnectSpeed()), 2);
  PutLE(rec, 2, static_cast<uint32_t>(SysStats.Calls), 4);
  PutShort(rec, 6, LastCallerName(), 35);
  PutShort(rec, 170, "27-04-81", 8);
  PutShort(rec, 241, u.Name.str(), 35);
  PutShort(rec, 277, u.Location.str(), 25);
  PutShort(rec, 303, u.Organization.str(), 50);
  PutShort(rec, 354, u.Address1.str(), 50);
  PutShort(rec, 405, u.Address2.str(), 50);
  PutShort(rec, 456, u.Address3.str(), 50);
  PutShort(rec, 507, u.Alias.str(), 35);
  PutShort(rec, 543, u.Comment.str(), 80);
  // 624 and 1317, the password's CRC, stay 0: only a hash is kept.
  PutShort(rec, 628, u.BusinessPhone.str(), 15);
  PutShort(rec, 644, u.HomePhone.str(), 15);
  PutShort(rec, 660, WordToHHMM(u.LastCallTime), 5);
  PutShort(rec, 666, DateText(u.LastCallDay, false), 8);
  rec[675] = static_cast<uint8_t>(2 + (u.More != 0 ? 4 : 0) + (u.Emulation == 0 ? 8 : 0));
  rec[676] = static_cast<uint8_t>((u.Emulation == 2 ? 2 : 0) + (u.HotKeys != 0 ? 1 : 0) +
                                  (u.Guest != 0 ? 100 : 0));
  PutLE(rec, 689, static_cast<uint32_t>(u.MsgsPosted), 2);
  PutLE(rec, 691, u.Security, 2);
  PutLE(rec, 693, static_cast<uint32_t>(u.UserNumber), 4);
  PutLE(rec, 697, static_cast<uint32_t>(u.Calls), 4);
  PutLE(rec, 701, static_cast<uint32_t>(u.Uploads), 4);
  PutLE(rec, 705, static_cast<uint32_t>(u.Downloads), 4);
  PutLE(rec, 709, static_cast<uint32_t>(u.UploadKB), 4);
  PutLE(rec, 713, static_cast<uint32_t>(u.DownloadKB), 4);
  PutLE(rec, 717, static_cast<uint32_t>(u.TodayKB), 4);
  PutLE(rec, 721, static_cast<uint32_t>(std::lround(u.SecondsToday / 60.0)), 4);
  PutLE(rec, 725, u.ScreenLines, 2);
  PutShort(rec, 1130, DateText(u.FirstCallDay, false), 8);
  PutShort(rec, 1139, DateText(u.BirthDay, false), 8);
  PutShort(rec, 1148, DateText(u.FirstCallDay, false), 8);
  rec[1157] = 80;
  PutLE(rec, 1196, u.MsgArea, 2);
  PutLE(rec, 1198, u.FileArea, 2);
  rec[1200] = 'Z';
  rec[1259] = 2;
  PutShort(rec, 1280, HHMM(SessionStartTm()), 5);
  const std::tm now = LocalAt(DropFileClock());
  PutShort(rec, 1286,
           TwoDigits(now.tm_mon + 1) + "-" + TwoDigits(now.tm_mday) + "-" +
               TwoDigits(now.tm_year % 100),
           8);
  PutLE(rec, 1295, static_cast<uint32_t>(TodayLimits.TimeLimit) & 0xFFFF, 2);
  PutLE(rec, 1309, static_cast<uint32_t>(TodayLimits.KbLimit) & 0xFFFF, 2);
  PutShort(rec, 1311, HHMM(now), 5);
  rec[1321] = PageRequested ? 1 : 0;
  WriteDropFile("exitinfo.bbs", std::string(rec.begin(), rec.end()));
}

// ---- running outside programs ----

namespace {

TAppExec& Launcher() {
  static TAppExec own; // no main window (tests, tools)
  return MainFormExists() ? MainForm().Executer : own;
}

int64_t NowMs() { return plat::Clock().MonotonicMs(); }

// Signals the program's group, or the program alone when it has none of its
// own (it runs on the node's own terminal).
void SignalProgram(pid_t pid, int sig) {
  if (::kill(-pid, sig) != 0)
    ::kill(pid, sig);
}

// Ends the program's whole group: a hang-up first, then for good.
int EndProgramGroup(pid_t pid) {
  SignalProgram(pid, SIGHUP);
  SignalProgram(pid, SIGCONT);
  const int64_t give_up = NowMs() + DoorHangupGraceMs;
  int status = 0;
  while (NowMs() < give_up) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    if (r < 0 && errno != EINTR)
      return status;
    ::poll(nullptr, 0, 20);
  }
  SignalProgram(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A stop of the node (SIGTERM, SIGINT) ends the program as a hang-up does;
// the watchdog then ends the call at its next tick, as it does after carrier
// loss, not when the program would have ended.
bool NodeStopping() { return PendingTermination() != 0; }

// Waits for a program that has the node's own terminal or no line at all.
int WaitUnlessStopped(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR))
      return status;
    if (NodeStopping())
      return EndProgramGroup(pid);
    ::poll(nullptr, 0, 20);
  }
}

// What a program wrote before it ended still waits in the terminal (the
// kernel hands it on a moment later): all of it goes to the caller.  The
// terminal reports its end once every holder has closed it; a child left
// behind holding it is given a moment of silence, then left alone.
void DrainAfterExit(int master, plat::TCmComPort& port) {
  constexpr int kQuietMs = 500, kMostMs = 5000;
  const int64_t give_up = NowMs() + kMostMs;
  uint8_t buf[4096];
  while (NowMs() < give_up) {
    pollfd pf{master, POLLIN, 0};
    const int pr = ::poll(&pf, 1, kQuietMs);
    if (pr < 0 && errno == EINTR)
      continue;
    if (pr <= 0)
      return;
    const ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0)
      port.PutBlock(buf, static_cast<size_t>(r));
    else if (r == 0 || (errno != EINTR && errno != EAGAIN))
      return;
  }
}

// Moves bytes between the pseudo-terminal and the caller's port until the
// program ends; without carrier or time left its group is ended.
int BridgeUntilExit(pid_t pid, int master, plat::TCmComPort& port) {
  uint8_t buf[4096];
  // The caller's bytes the program has not taken yet.  A program that stops
  // reading leaves the rest in the port: the node never waits on it, so it
  // still sees the program's end, a hang-up and the end of the time.
  std::string to_program;
  int status = 0;
  while (true) {
    pollfd pf{master, POLLIN, 0};
    const int pr = ::poll(&pf, 1, 20);
    if (pr > 0 && (pf.revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0)
        port.PutBlock(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        ::poll(nullptr, 0, 20); // the program closed its terminal, and ends soon
    }
    for (size_t n; to_program.size() < sizeof buf && (n = port.GetBlock(buf, sizeof buf)) > 0;)
      to_program.append(reinterpret_cast<const char*>(buf), n);
    while (!to_program.empty()) {
      const ssize_t w = ::write(master, to_program.data(), to_program.size());
      if (w > 0) {
        to_program.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w == 0 || errno != EAGAIN)
          to_program.clear(); // the terminal is gone: the program is ending
        break;
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      DrainAfterExit(master, port);
      break;
    }
    if (NodeStopping()) {
      status = EndProgramGroup(pid);
      break;
    }
    if (!CarrierPresent() || SecondsLeftNow() <= 0) {
      LogWrite(lvExit, !CarrierPresent() ? "Carrier lost while an external program ran"
                                         : "Time is up while an external program ran");
      status = EndProgramGroup(pid);
      break;
    }
  }
  port.WaitOutputEmpty(5000);
  return status;
}

// A pseudo-terminal in raw mode, so that every byte passes as it is.
bool OpenRawPty(int& master, std::string& slave_name, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0)
    return false;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return false;
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    return false;
  }
  slave_name = name;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return false;
  }
  termios t{};
  if (::tcgetattr(slave, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  winsize ws{};
  ws.ws_row = CurrentUser.ScreenLines != 0 ? CurrentUser.ScreenLines : 24;
  ws.ws_col = 80;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return true;
}

} // namespace

bool ProtocolProgramRun = false;

int RunExternal(const std::string& command, bool use_comspec, bool log_exit_code) {
  if (!LogonInProgress) {
    WriteDorInfo();
    WriteDoorSys();
    WriteExitInfo();
  }
  TAppExec& exec = Launcher();
  exec.Clear();
  exec.Wait = true;
  exec.ChangeDir = false;
  exec.StdioFd = -1;
  exec.ControllingTty.clear();
  exec.WaitProc = nullptr;
  // Only the HatchWay shell's command is a command for the interpreter; any
  // other line is split into its words and run without one.
  if (use_comspec && HatchWayActive) {
    std::string shell = DOSEnvironment.GetValue("COMSPEC");
    if (shell.empty())
      shell = "/bin/sh";
    exec.ExeName = shell;
    exec.ExeParams = {"-c", command};
  } else {
    exec.ExeName = command;
  }

  int master = -1, slave = -1;
  std::string slave_name;
  const bool line_open = !LocalMode && ComPort != nullptr && ComPort->IsOpen();
  bool bridged = false;
  if (line_open && ProtocolProgramRun) {
    int sv[2];
    bridged = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
    if (bridged) {
      master = sv[0];
      slave = sv[1];
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
      exec.StdioFd = slave;
    }
  } else if (line_open) {
    bridged = OpenRawPty(master, slave_name, slave);
    if (bridged)
      exec.ControllingTty = slave_name;
  }
  if (bridged) {
    plat::TCmComPort& port = *ComPort;
    exec.WaitProc = [master, &port, &slave](pid_t pid) {
      // The program holds the terminal now: its end is seen when it closes.
      if (slave >= 0)
        ::close(slave);
      slave = -1;
      return BridgeUntilExit(pid, master, port);
    };
  } else {
    exec.WaitProc = WaitUnlessStopped;
  }
  // A program on the node's own terminal (a local session) has the sysop's
  // screen to itself meanwhile; the window is drawn whole again after it.
  plat::TConsoleView* own_terminal =
      !bridged && LocalConsole() != nullptr ? LocalConsole()->View() : nullptr;
  if (own_terminal != nullptr)
    own_terminal->Suspend();
  try {
    exec.Execute();
  } catch (const EAppExec&) {
  }
  if (own_terminal != nullptr) {
    own_terminal->Resume();
    if (MainFormExists())
      MainForm().Window.Changed();
  }
  if (slave >= 0)
    ::close(slave);
  if (master >= 0)
    ::close(master);
  exec.WaitProc = nullptr;
  exec.ControllingTty.clear();
  const int code = exec.ErrNo;
  if (!use_comspec && log_exit_code)
    LogWrite(lvSystem, GetMessageText(35) + NumToStr(code));
  return code;
}

std::string BuildDoorCmdLine(const std::string& command_template) {
  const std::string name = CurrentUser.Name.str();
  const std::pair<const char*, std::string> codes[] = {
      {"*DS", ""},
      {"*P", PortText()},
      {"*N", NumToStr(NodeNumber)},
      {"*B", NumToStr(ConnectSpeed())},
      {"*G", CurrentUser.Emulation == 1 ? "0" : "1"},
      {"*F", FirstWord(name)},
      {"*L", LastWord(name)},
      {"*T", NumToStr(MinutesLeftNow())},
  };
  std::string out;
  for (const std::string& raw : SplitCommandLine(command_template)) {
    // One pass: a substituted value is never read for codes again.
    std::string word;
    for (size_t i = 0; i < raw.size();) {
      bool hit = false;
      for (const auto& [code, value] : codes) {
        const size_t n = std::strlen(code);
        if (raw.compare(i, n, code) == 0) {
          // A caller's name that begins the word never reads as an option.
          const bool from_caller = code[1] == 'F' || code[1] == 'L';
          const size_t keep = from_caller && word.empty() ? value.find_first_not_of('-') : 0;
          if (keep != std::string::npos)
            word += value.substr(keep);
          i += n;
          hit = true;
          break;
        }
      }
      if (!hit)
        word += raw[i++];
    }
    // A code that expands to nothing leaves no argument behind.
    if (word.empty() && !raw.empty())
      continue;
    if (!out.empty())
      out += ' ';
    out += QuoteArg(word);
  }
  return out;
}

void InstallExternalHooks() {
  HookTable.HookRunExternal = RunExternal;
  HookTable.HookBuildDoorCmdLine = BuildDoorCmdLine;
}

} // namespace vel
