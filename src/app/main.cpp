// The veltrin executable: one process serves one line and one call.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr,
               "Veltrin: program start-up and the line engine are not present yet; "
               "nothing to run.\n");
  return 0;
}
