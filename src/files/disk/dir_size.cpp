// The DIRSIZE walker.
#include "files/disk/dir_size.h"

#include "files/disk/dir_walk.h"

namespace vel {

// Sums st_size in one WalkTree pass that asks for stats; a path that cannot be opened gives 0.
int64_t TreeSize(const std::string& Path) {
  int64_t total = 0;
  WalkTree(
      Path,
      [&](const TWalkEntry& e) {
        if (e.Stat != nullptr && S_ISREG(e.Stat->st_mode))
          total += e.Stat->st_size;
        return TWalkStep::Continue;
      },
      true);
  return total;
}

} // namespace vel
