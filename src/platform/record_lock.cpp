/*
 * Both calls describe a byte range in a flock structure and hand it to fcntl with a command that
 * returns at once, so all waiting happens in LockRecord's retry loop.
 */
#include "platform/record_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vel::plat {

namespace {
struct flock Range(short type, long long start, long long len) {
  // The braces also zero l_pid, which open-file-description locks require to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(len);
  return fl;
}
} // namespace

bool LockRecord(int fd, long long start, long long len, int tries, int pause_ms) {
  struct flock fl = Range(F_WRLCK, start, len);
  for (int i = 0; i < tries; ++i) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
      return true;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return false;
}

void UnlockRecord(int fd, long long start, long long len) {
  struct flock fl = Range(F_UNLCK, start, len);
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

} // namespace vel::plat
