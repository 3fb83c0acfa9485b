#include "platform/sound.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace vel::plat {

namespace {

// Starts a helper program with its output on /dev/null (it must never draw
// over the sysop's screen).  Returns the pid, or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            bool own_session = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session)
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The one sound playing: a player thread runs aplay (again and again for a
// looping sound) until it is told to stop.
struct Player {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool stop = false;
  std::thread thread;
  ~Player();
};

Player& ThePlayer() {
  static Player p;
  return p;
}

void StopLocked(Player& p, std::unique_lock<std::mutex>& lock) {
  p.stop = true;
  if (p.pid > 0)
    kill(p.pid, SIGTERM);
  p.cv.notify_all();
  if (p.thread.joinable()) {
    std::thread t = std::move(p.thread);
    lock.unlock();
    t.join();
    lock.lock();
  }
  p.stop = false;
}

// A sound still playing when the process ends stops with it (and its thread
// is joined, as a thread left running would end the process as a fault).
Player::~Player() {
  std::unique_lock<std::mutex> lock(mu);
  StopLocked(*this, lock);
}

// Runs one child to its end; -1 when it could not start.
int RunAndWait(Player& p, const std::string& aplay, const std::string& file) {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.stop)
      return -1;
    pid = Spawn(aplay, {"-q", "--", file});
    p.pid = pid;
  }
  if (pid < 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(p.mu);
  p.pid = -1;
  return status;
}

} // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      struct stat st {};
      if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
        return full;
    }
    start = end + 1;
  }
  return {};
}

void StopSound() {
  Player& p = ThePlayer();
  std::unique_lock<std::mutex> lock(p.mu);
  StopLocked(p, lock);
}

bool PlaySound(const std::string& name, unsigned flags) {
  Player& p = ThePlayer();
  std::unique_lock<std::mutex> lock(p.mu);
  StopLocked(p, lock);
  if (name.empty())
    return true;
  // There are no sound resources or memory images here: only files play.
  if ((flags & (sndResource | sndMemory)) != 0)
    return false;
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  std::string aplay = FindProgram("aplay");
  if (aplay.empty())
    return false;
  bool loop = (flags & sndLoop) != 0;
  if (!(flags & sndAsync) && !loop) {
    lock.unlock();
    return RunAndWait(p, aplay, name) == 0;
  }
  p.thread = std::thread([&p, aplay, name, loop] {
    do {
      int status = RunAndWait(p, aplay, name);
      if (status != 0)
        break; // a player that fails would fail again
    } while (loop);
  });
  return true;
}

bool PlayLastSound(const std::string& name) {
  StopSound();
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  const std::string aplay = FindProgram("aplay");
  // In a session of its own: the hang-up of the line the node served must not
  // stop the sound that outlives the node.
  return !aplay.empty() && Spawn(aplay, {"-q", "--", name}, true) > 0;
}

bool OpenLink(const std::string& url) {
  if (url.empty())
    return false;
  std::string opener = FindProgram("xdg-open");
  if (opener.empty())
    return false;
  pid_t pid = Spawn(opener, {url});
  if (pid < 0)
    return false;
  // The desktop handler runs on its own; its exit is collected so that it
  // leaves no zombie behind.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

} // namespace vel::plat
