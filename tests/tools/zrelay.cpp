// zrelay: copies standard input to standard output, damaging the stream, so
// that tests and benchmarks can watch the protocol engines recover.
//
//   zrelay EVERY [cut | CLEAN_AFTER]
//   zrelay -r RATE [-s SEED] [-a CLEAN_AFTER]
//
// Every EVERY-th byte is alternately flipped and dropped.  With "cut", the
// relay stops for good (both ends closed) after EVERY x 64 bytes: a line that
// drops in the middle of a transfer.  With a number, the damage ends after
// that many bytes, so that the line is clean for the rest of the transfer.
//
// With -r, each byte has one bit flipped with the probability RATE (1e-4: a
// flip in 10,000 bytes on average), at places drawn from SEED, so a run with
// the same seed damages the same byte offsets.  -a ends the damage after that
// many bytes.
//
// At the end the relay writes "bytes N" (the bytes it passed) to standard
// error: the wire bytes of one direction.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

long long g_passed = 0;

int Finish() {
  std::fprintf(stderr, "bytes %lld\n", g_passed);
  return 0;
}

bool WriteAll(const uint8_t* p, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(1, p + done, n - done);
    if (w <= 0)
      return false;
    done += size_t(w);
  }
  g_passed += (long long)n;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  // A receiver that is gone ends the relay with its count, not a signal.
  signal(SIGPIPE, SIG_IGN);
  long every = 0;
  bool cut = false;
  long long clean_after = -1;
  double rate = 0;
  unsigned seed = 1;
  if (argc > 1 && std::strcmp(argv[1], "-r") == 0) {
    for (int i = 1; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "-r") == 0)
        rate = std::atof(argv[i + 1]);
      else if (std::strcmp(argv[i], "-s") == 0)
        seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
      else if (std::strcmp(argv[i], "-a") == 0)
        clean_after = std::atoll(argv[i + 1]);
    }
  } else {
    every = argc > 1 ? std::atol(argv[1]) : 0;
    cut = argc > 2 && std::strcmp(argv[2], "cut") == 0;
    clean_after = argc > 2 && !cut ? std::atoll(argv[2]) : -1;
  }
  const long long cut_at = cut ? (long long)every * 64 : -1;

  // The gap to the next damaged byte is geometric with the given rate.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  auto next_gap = [&]() -> long long {
    double u = 1.0 - uni(gen); // (0, 1]
    return (long long)(std::log(u) / std::log1p(-rate));
  };
  long long next_flip = rate > 0 && rate < 1 ? next_gap() : -1;

  long long seen = 0;
  long count = 0;
  bool flip = true;
  static uint8_t in[65536], out[65536];
  for (;;) {
    ssize_t n = ::read(0, in, sizeof in);
    if (n <= 0)
      return Finish();
    size_t m = 0;
    for (ssize_t i = 0; i < n; ++i, ++seen) {
      if (cut_at >= 0 && seen >= cut_at) {
        if (m)
          WriteAll(out, m);
        return Finish();
      }
      uint8_t c = in[i];
      const bool damaging = clean_after < 0 || seen < clean_after;
      if (every > 0 && !cut && damaging && ++count >= every) {
        count = 0;
        flip = !flip;
        if (!flip)
          continue; // dropped
        c ^= 0x55;
      }
      if (next_flip >= 0 && seen == next_flip) {
        if (damaging)
          c ^= uint8_t(1u << (gen() & 7));
        next_flip = seen + 1 + next_gap();
      }
      out[m++] = c;
    }
    if (!WriteAll(out, m))
      return Finish();
  }
}
