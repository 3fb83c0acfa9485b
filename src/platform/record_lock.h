// A write lock on a byte range of a file shared with other programs.
#pragma once

namespace vel::plat {

// Takes a write lock on `len` bytes from `start` of `fd`, trying `tries` times
// with `pause_ms` between while a peer holds it; false when it stays held or
// the lock fails otherwise.  It is an open-file-description lock: it conflicts
// with the record locks other programs take, and is not dropped when another
// object of this process closes its own descriptor of the same file.
bool LockRecord(int fd, long long start, long long len, int tries, int pause_ms);
// Gives the range back.
void UnlockRecord(int fd, long long start, long long len);

} // namespace vel::plat
