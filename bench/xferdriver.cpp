// The transfer driver at board size: 1,000 files of 1 KiB tagged from one
// area whose files.bbs lists 5,000 files, with download counters on (every
// sent file rewrites the list), sent by TransferFiles with Zmodem to `rz` on
// one end of a socket pair; beside it `sz` of the same files to `rz` over the
// same kind of socket pair.  See README.md.
//
//   bench_xferdriver [FILES [RUNS]]   (default 1000 1)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/device_layer.h"
#include "line/window/protocol_events.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"
#include "session/prompts.h"
#include "session/transfers/transfer_driver.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

// Runs argv in cwd with fd as both its input and output, and returns the pid without waiting. A
// child that cannot enter cwd or start the program ends with 126 or 127, which the callers see as
// a failed run.
pid_t Spawn(const std::vector<std::string>& argv, int fd, const std::string& cwd) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // Drops the inherited copies of descriptors 3 to 255, among them both ends of the socket pair.
    // A copy left open in one program would keep the other from seeing end of file when its peer
    // ends.
    for (int i = 3; i < 256; ++i)
      close(i);
    if (chdir(cwd.c_str()) != 0)
      _exit(126);
    std::vector<char*> av;
    for (const auto& a : argv)
      av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    // _exit rather than exit, so that the child does not flush stdio buffers it copied from the
    // parent.
    _exit(127);
  }
  return pid;
}

double Secs(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds until both programs have ended, or -1 unless both exit with 0. The names in files are
// relative, so sz has to run in src.
double SzToRz(const std::vector<std::string>& files, const std::string& src,
              const std::string& dst) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<std::string> argv = {"sz", "-q"};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t s = Spawn(argv, sv[0], src);
  const pid_t r = Spawn({"rz", "-q", "-y"}, sv[1], dst);
  // The parent gives up both ends before it waits; otherwise neither program would see the line
  // close when the other one dies.
  close(sv[0]);
  close(sv[1]);
  int a = 0, b = 0;
  waitpid(s, &a, 0);
  waitpid(r, &b, 0);
  return (WIFEXITED(a) && WEXITSTATUS(a) == 0 && WIFEXITED(b) && WEXITSTATUS(b) == 0) ? Secs(t0)
                                                                                      : -1;
}

// Sends count tagged files through TransferFiles to an rz on the other end of the pair. It returns
// the seconds until rz ended well, or -1, and sets whole to the time until TransferFiles came
// back. ComPort and ProtocolComp point at locals here, so both are cleared before the return.
double DriverToRz(int count, const std::string& area, const std::string& dst, double& whole) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  plat::TCmComPort port;
  port.OpenDevice(plat::AdoptDescriptor(sv[0], {}));
  ComPort = &port;
  TCmProtocol pc(&port);
  pc.SetZmodemSkipNoFile(true);
  pc.OnProtocolLog = CmProtocolProtocolLog;
  pc.OnProtocolNextFile = CmProtocolProtocolNextFile;
  pc.OnProtocolAccept = CmProtocolProtocolAccept;
  ProtocolComp = &pc;
  InstallTransferHooks();
  TagList.Done();
  TaggedBytes = 0;
  // Tags carry the full path and the size that main wrote: 1,000 files add up to 1,024,000 in
  // TaggedBytes.
  for (int i = 0; i < count; ++i) {
    TTagEntry e{};
    e.FileName = area + "/f" + std::to_string(i) + ".dat";
    e.FileSize = 1024;
    e.FileArea = 1;
    e.FileGroup = 1;
    TagList.Insert(CopyTagRecord(e));
    TaggedBytes += 1024;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t r = Spawn({"rz", "-q", "-y"}, sv[1], dst);
  close(sv[1]);
  // The transfer is over when rz has everything and has ended; the driver
  // then gives the line its settle time before the call goes on.
  double rz_done = -1;
  // A thread of its own notes the moment rz ends, because TransferFiles holds this thread until
  // after the settle time.
  std::thread waiter([&] {
    int st = 0;
    waitpid(r, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
      rz_done = Secs(t0);
  });
  TransferFiles("", 0, 1);
  whole = Secs(t0);
  port.Close();
  // rz_done is written by the waiter, so it may be read only after this join.
  waiter.join();
  ProtocolComp = nullptr;
  ComPort = nullptr;
  // A tag still in the list makes the run a failure even if rz exited with 0.
  return TagList.Count == 0 ? rz_done : -1;
}

} // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // Writing to a socket whose reader has ended then fails with an error instead of killing the
  // benchmark. Programs started later inherit the ignored signal.
  signal(SIGPIPE, SIG_IGN);
  plat::Application().Initialize();
  char tmpl[] = "/tmp/bench_xferdriver.XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string area = root + "/area", door = root + "/door";
  fs::create_directories(area);
  fs::create_directories(door);
  std::vector<std::string> names;
  std::ofstream list(area + "/files.bbs", std::ios::binary);
  // Lists 5,000 entries but makes files for the first count of them. The upper-cased name is
  // padded to 13 columns, so F0.DAT gets seven blanks before its counter. File 27 is filled with
  // 'b', as 27 % 26 is 1.
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    list << PadRightCh(UpCaseStr(name), ' ', 13) << "[00] File number " << i << "\r\n";
    if (i < count) {
      std::ofstream(area + "/" + name, std::ios::binary) << std::string(1024, char('a' + i % 26));
      names.push_back(name);
    }
  }
  list.close();
  MainConfig.DOORINFODIR = door + "/";
  MainConfig.DLCOUNT = 1;
  MainConfig.DLCOUNTMASK = "[##]";
  MainConfig.DLDESCRIPTIONS = kAskNo;
  CurrentUser.Protocol = '7';
  CurrentUser.FileArea = 1;
  CurrentUser.FileGroup = 1;
  CurrentFileArea.FileList = area + "/files.bbs";
  CurrentFileArea.DlPath = area;
  HookTable.HookSelectProtocol = [](char) { ProtocolDef.Key = '7'; };
  HookTable.HookGetConnectSpeed = [] { return int32_t{115200}; };

  // Start values above any real time; failed runs return -1 and are kept out of the minimum.
  double best_driver = 1e9, best_sz = 1e9;
  for (int run = 0; run < runs; ++run) {
    const std::string d1 = root + "/dl1", d2 = root + "/dl2";
    // Both target directories start empty in each run, so files from the run before cannot count
    // as arrived. The list in the area is not rebuilt, so its counters carry over between runs.
    fs::remove_all(d1);
    fs::remove_all(d2);
    fs::create_directories(d1);
    fs::create_directories(d2);
    const double sz = SzToRz(names, area, d2);
    double whole = 0;
    const double drv = DriverToRz(count, area, d1, whole);
    std::printf("run %d: sz -> rz %.2f s, TransferFiles -> rz %.2f s (%.2f s with the settle)\n",
                run + 1, sz, drv, whole);
    if (sz > 0)
      best_sz = std::min(best_sz, sz);
    if (drv > 0)
      best_driver = std::min(best_driver, drv);
    int same = 0;
    for (const auto& n : names)
      same += fs::exists(d1 + "/" + n) && fs::file_size(d1 + "/" + n) == 1024;
    std::ifstream counted(area + "/files.bbs");
    std::string first;
    std::getline(counted, first);
    std::printf("       %d of %d files arrived through the driver; the list: %s\n", same, count,
                first.c_str());
  }
  // The ratio is driver time over sz time: 3.0 s against 2.0 s gives 1.50, so a value above 1
  // means the driver is slower.
  std::printf("%d files of 1 KiB, a 5,000-entry list with counters: driver %.2f s, sz %.2f s, "
              "ratio %.2f\n",
              count, best_driver, best_sz, best_driver / best_sz);
  fs::remove_all(root);
  return 0;
}
