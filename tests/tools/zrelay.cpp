// zrelay: copies standard input to standard output, damaging the stream at a
// fixed rate, so that tests can watch the protocol engines recover.
//
//   zrelay EVERY [cut | CLEAN_AFTER]
//
// Every EVERY-th byte is alternately flipped and dropped.  With "cut", the
// relay stops for good (both ends closed) after EVERY x 64 bytes: a line that
// drops in the middle of a transfer.  With a number, the damage ends after
// that many bytes, so that the line is clean for the rest of the transfer.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  long every = argc > 1 ? std::atol(argv[1]) : 0;
  const bool cut = argc > 2 && std::strcmp(argv[2], "cut") == 0;
  const long long cut_at = cut ? (long long)every * 64 : -1;
  const long long clean_after = argc > 2 && !cut ? std::atoll(argv[2]) : -1;
  long long seen = 0;
  long count = 0;
  bool flip = true;
  uint8_t in[65536], out[65536];
  for (;;) {
    ssize_t n = ::read(0, in, sizeof in);
    if (n <= 0)
      return 0;
    size_t m = 0;
    for (ssize_t i = 0; i < n; ++i, ++seen) {
      if (cut_at >= 0 && seen >= cut_at) {
        if (m)
          (void)!::write(1, out, m);
        return 0;
      }
      uint8_t c = in[i];
      if (every > 0 && !cut && (clean_after < 0 || seen < clean_after) && ++count >= every) {
        count = 0;
        flip = !flip;
        if (!flip)
          continue; // dropped
        c ^= 0x55;
      }
      out[m++] = c;
    }
    for (size_t done = 0; done < m;) {
      ssize_t w = ::write(1, out + done, m - done);
      if (w <= 0)
        return 0;
      done += size_t(w);
    }
  }
}
