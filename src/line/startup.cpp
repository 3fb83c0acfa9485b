// Unit vel32.
#include "line/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "files/archives/archive_formats.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "line/doors/doors.h"
#include "line/line_signals.h"
#include "line/modem_replies.h"
#include "line/multiline/last_callers.h"
#include "line/multiline/multi_line.h"
#include "line/terminal/ansi.h"
#include "line/window/main_window.h"
#include "line/window/sysop_dialogs.h"
#include "platform/application.h"
#include "platform/leakcheck.h"
#include "platform/ports/virtual_modem.h"
#include "platform/text_conversion.h"

namespace vel {

std::string StartDir;
std::string ProgramDir;
std::string ConfigFileName;
std::string OptionOText;
uint8_t ComPortNumber = 0;

const char* const kCommandLineHelp =
    "-K<filename>    Set config file name\n"
    "-C<num>         Set comm. port\n"
    "-B<baud>        Set baud rate\n"
    "-N<node_num>    Run Veltrin node <node_num> (multiline mode)\n"
    "-A<command>     Run <command> after Veltrin ends\n"
    "-E<min>         Time to next event\n"
    "-U<user_name>   Set users's name\n"
    "-M<string>      Put <string> to modem after start\n"
    "-S<filename>    Run Veltrin script file\n"
    "-L              Execute in local mode\n";

namespace {

std::string Upper(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Cut(const std::string& s, size_t n) { return s.substr(0, n); }

std::string Underscores(std::string s) {
  for (auto& c : s)
    if (c == '_')
      c = ' ';
  return s;
}

// The leading number of a text, 0 when none (as the command line reads it).
int64_t Number(const std::string& s) {
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  bool any = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    any = true;
    n = n * 10 + (s[i] - '0');
    if (n > INT32_MAX)
      return 0;
  }
  if (!any || i != s.size())
    return 0;
  return n;
}

// A start-up that cannot go on ends at once: nothing of a call exists yet
// to settle, and the forms' destructors must not run after the globals'.
[[noreturn]] void Halt(int code) {
  std::fflush(nullptr);
  plat::CheckLeaksBeforeExit();
  std::_Exit(code);
}

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Says, once the installers have run, which groups of hooks are still left
// to their neutral stand-ins.
void NotPresentInstaller(const char* what, bool installed) {
  if (!installed)
    LogWrite(lvDebug, std::string(what) + " are not present yet");
}

} // namespace

void ShowMessageBox(const std::string& oem_text) {
  std::fprintf(stderr, "%s\n", plat::OemToUtf8(oem_text).c_str());
}

void ResetCommandLineGlobals() {
  LocalMode = false;
  EventMinutes = 0;
  PresetUserName.clear();
  CallerOnline = false;
  ConnectBaud = 0;
  ComPortNumber = 0;
  NodeNumber = 0;
  OptionOText.clear();
  AfterExitCommand.clear();
  ModemStartString.clear();
  StartupScriptName.clear();
}

namespace {
bool g_command_line_refused = false;
} // namespace

bool CommandLineRefused() { return g_command_line_refused; }

bool ParseCommandLine(const std::vector<std::string>& args) {
  g_command_line_refused = false;
  for (const std::string& arg : args) {
    const std::string two = Upper(arg.substr(0, 2));
    const std::string rest = arg.size() > 2 ? arg.substr(2) : std::string();
    bool matched = false;
    if (two == "-?" || two == "/?" || (!arg.empty() && arg[0] == '?')) {
      ShowCommandLineHelp(kCommandLineHelp);
      plat::Application().Terminate();
      return false;
    }
    if (two == "-K") {
      matched = true;
      if (!TrimSpaces(rest).empty())
        ConfigFileName = TrimSpaces(rest); // a path is never cut into another
    }
    if (two == "-O") {
      matched = true;
      OptionOText = Cut(rest, 80);
    }
    if (two == "-U") {
      matched = true;
      PresetUserName = Cut(ProperCase(Underscores(rest)), 36);
    }
    if (two == "-A") {
      matched = true;
      AfterExitCommand = Cut(Underscores(rest), 255);
    }
    if (two == "-M") {
      matched = true;
      ModemStartString = Cut(rest, 255);
    }
    if (two == "-E") {
      matched = true;
      const int64_t n = Number(rest);
      EventMinutes = n > 65535 ? 0 : static_cast<uint16_t>(n);
    }
    if (Upper(arg) == "-L") {
      matched = true;
      LocalMode = true;
      ConnectBaud = 0;
    }
    if (two == "-C") {
      matched = true;
      const int64_t n = Number(rest);
      ComPortNumber = n > 255 ? 0 : static_cast<uint8_t>(n);
      CallerOnline = true;
      LocalMode = false;
    }
    if (two == "-B") {
      matched = true;
      ConnectBaud = static_cast<int32_t>(Number(Cut(rest, 97)));
      CallerOnline = true;
      LocalMode = false;
    }
    if (two == "-N") {
      matched = true;
      const int64_t n = Number(rest);
      NodeNumber = n > 255 ? 0 : static_cast<uint8_t>(n);
    }
    if (two == "-S") {
      matched = true;
      StartupScriptName = Cut(rest, 80);
    }
    if (!matched) {
      ShowMessageBox("Unknown command line parameter: \"" + arg + "\"");
      g_command_line_refused = true;
      plat::Application().Terminate();
      return false;
    }
  }
  return true;
}

// Whether a live process holds the run flag of node NodeNumber, on this host
// or another one sharing the flags directory; a flag nobody holds is gone.
bool NodeBusy() { return RunFlagHeld(); }

bool CreateRunFlag() { return TakeRunFlag(); }

// The lines share one control file and so one DOORINFODIR, while each writes
// its work files there (the text being posted, the drop files, "file_id.1",
// the QWK packets): every line but a single one works in a directory of its
// own beneath it, named by its number, so that a door's command line finds
// its caller's drop files with "*N".
static void UseNodeDoorDir() {
  if (NodeNumber == 0)
    return;
  const std::string dir =
      AddBackSlash(MainConfig.DOORINFODIR.str()) + std::to_string(NodeNumber) + "/";
  // The line's directory takes DOORINFODIR's place in its field.
  if (dir.size() > MainConfig.DOORINFODIR.capacity()) {
    ShowMessageBox("DOORINFODIR is too long: with the line's directory, " + dir + " is over " +
                   std::to_string(MainConfig.DOORINFODIR.capacity()) + " characters");
    Halt(kExitDirectories);
  }
  struct stat st {};
  const bool made = mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
  if (!made || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    ShowMessageBox(GetMessageText(214) + ": " + dir);
    Halt(kExitDirectories);
  }
  MainConfig.DOORINFODIR = dir;
}

void CheckDefinitionFiles() {
  std::string text;
  bool areas_missing = false;
  // The code of the last missing file, whose name the text shows.
  int code = 0;
  const struct {
    const ShortString<80>* name;
    bool area;
    int code;
  } files[] = {{&MainConfig.LIMITS_FILE, false, kExitNoLimits},
               {&MainConfig.FILEAREAS_FILE, true, 0},
               {&MainConfig.MSGAREAS_FILE, true, 0},
               {&MainConfig.DEFAULT_LANGFILE, false, kExitNoLanguage}};
  for (const auto& f : files) {
    const std::string name = f.name->str();
    if (IsFilePresent(name))
      continue;
    // Fitted to 50 columns in its own case: the sysop types it back.
    text = Cut(GetMessageText(6) + TrimSpaces(FitPath(name, 50)) + GetMessageText(7), 100);
    areas_missing = areas_missing || f.area;
    if (f.code != 0)
      code = f.code;
  }
  if (text.empty())
    return;
  LogWrite(lvError, text);
  plat::Clock().SleepMs(2000);
  // A board that lacks its limits or its language cannot take a call: the
  // node ends with a code its loop stops on, not a run-time error's.
  if (!areas_missing)
    FatalExitProc(code);
}

bool Prepare(const std::vector<std::string>& args) {
  ResetCommandLineGlobals();
  PortError = false;
  char cwd[4096] = {};
  StartDir = getcwd(cwd, sizeof cwd) ? cwd : "";
  ProgramDir = ExecutableDir();
  if (chdir(ProgramDir.c_str()) != 0) {
    // The directory of the running program exists: nothing sensible to add.
  }
  ConfigFileName = ProgramDir + "veltrin.ctl";
  LogonInProgress = false;
  if (!ParseCommandLine(args))
    return false;
  EventBaseSecs = SessionNow();

  OpenMessagesFile(ProgramDir + kMessagesFileName);
  ReadMainConfig(ConfigFileName, MainConfig);
  IemsiState.IemsiPrompt = MainConfig.IEMSI_ENABLE != 0;
  if (!StartupScriptName.empty() && PresetUserName.empty())
    PresetUserName = Cut(ProperCase(MainConfig.SYSOP.str()), 36);
  HookLogMonthName = MessagesMonthName;
  std::string log_name = TrimSpaces(MainConfig.LOGFILE.str());
  if (!log_name.empty()) {
    if (log_name.find(':') == std::string::npos && log_name.find('/') == std::string::npos &&
        log_name.find('\\') == std::string::npos)
      log_name = ProgramDir + log_name;
    LogOpen(log_name, MainConfig.LOGEVENTS.str(), GetMessageText(145));
  }
  if (CallerOnline) {
    if (ConnectBaud == 0)
      ConnectBaud = MainConfig.BAUDRATE;
    if (ComPortNumber != 0)
      MainConfig.PORT = ComPortNumber;
    else
      ComPortNumber = MainConfig.PORT;
  }
  LocalAnsi().BellInReplay = MainConfig.SOUND != 0;

  // Opening the caches rebuilds the stale ones.
  if (OpenMsgAreaCache())
    CloseMsgAreaCache();
  if (OpenFileAreaCache())
    CloseFileAreaCache();
  if (OpenMsgGroupCache())
    CloseMsgGroupCache();
  if (OpenFileGroupCache())
    CloseFileGroupCache();

  InstallExternalHooks();
  InstallSessionHooks();
  NotPresentInstaller("The prompt hooks", HookTable.HookAskYesNo.Installed());
  InstallMultiHooks();

  const std::string path = MainConfig.PATH.str();
  if (path.empty() || !IsDirectory(path)) {
    ShowMessageBox(GetMessageText(125));
    Halt(kExitDirectories);
  }
  if (chdir(path.c_str()) != 0) {
    ShowMessageBox(GetMessageText(125));
    Halt(kExitDirectories);
  }
  const std::string temp = MainConfig.TEMPDIR.str(), doors = MainConfig.DOORINFODIR.str();
  if (temp.empty() || doors.empty() || !IsDirectory(temp) || !IsDirectory(doors)) {
    ShowMessageBox(GetMessageText(214));
    Halt(kExitDirectories);
  }
  if (Upper(temp) == Upper(path) || Upper(doors) == Upper(path)) {
    ShowMessageBox(GetMessageText(368));
    Halt(kExitDirectories);
  }
  UseNodeDoorDir();

  SessionClockBase = SessionNow();
  CurrentUser.Language = Cut(PathBaseName(PathFileName(MainConfig.DEFAULT_LANGFILE.str())), 8);
  SetBellProc([] {
    if (MainConfig.SOUND != 0)
      std::fputc('\a', stderr);
  });
  HookTable.HookWaitForEnter = WaitForEnter;
  HookTable.HookRunScript2 = [](const std::string&) { return 0; };
  {
    const auto t = plat::Clock().LocalNow();
    std::srand(
        static_cast<unsigned>(((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000 + t.Millisecond));
  }
  CreateArchiveViewers();

  SetUserBaseName(path + "users.vel");
  const std::string sys_path = path + "system.vel";
  if (!IsFilePresent(sys_path))
    WriteSysRecord(TSysRecord{}, sys_path);
  SysStats = TSysRecord{};
  ReadSysRecord(SysStats, sys_path);
  SysStatsAtStart = SysStats;
  UserCount();

  if (NodeBusy() || !CreateRunFlag()) {
    LogWrite(lvError, GetMessageText(NodeNumber != 0 ? 340 : 341));
    RunFlagOwned = false;
    LineStartFailure = kExitNodeRunning;
    return false;
  }
  DeleteNodeFlag("vel_file");
  ClaimLine();
  CheckDefinitionFiles();

  if (MainConfig.BAUDRATE == 0 || MainConfig.PORT == 0) {
    CallerOnline = false;
    LocalMode = true;
  }
  if (MainConfig.ANSWER.Count == 0 && !LocalMode && !CallerOnline)
    LogWrite(lvError, "ANSWER is empty: this line will never answer a call");
  LoadSettings();
  if (NodeNumber != 0)
    LogWrite(lvSystem, GetMessageText(4) + NumToStr(NodeNumber));
  plat::Application().SetTitle("Veltrin, running ...");
  return true;
}

int ProgramMain(int argc, char** argv) {
  InstallCallerIoHooks();
  InstallModemHooks();
  InstallWatchdogHooks();
  RefreshUserMacrosProc = RefreshUserMacros;
  plat::InstallVirtualModem();
  MsgFileHalt = Halt;
  MainConfigHalt = Halt;
  plat::TApplication& app = plat::Application();
  app.Initialize();
  app.SetTitle("Veltrin/W32");
  InstallLineSignals();
  SetTimeSliceHandler([] { plat::Application().ProcessMessages(); });
  CreateMainForm();
  app.ProcessMessages();
  app.OnIdle = [] { MainForm().MainEngine(); };
  std::vector<std::string> args(argv + 1, argv + argc);
  if (Prepare(args))
    app.Run();
  EndMainForm();
  ExitBySignalIfAny();
  // A start that could not go on is a failure like the fatal exits.
  if (CommandLineRefused())
    return kExitUsage;
  if (LineStartFailure != 0)
    return LineStartFailure;
  return ExitCodeProc();
}

} // namespace vel
