#include "foundation/vmiscfile.h"

namespace vel {

thread_local uint16_t LastFileError = 0;

} // namespace vel
