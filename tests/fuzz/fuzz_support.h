// What the fuzz targets share: a scratch directory for the files a reader
// wants by name, the splitting of one input into several files, and a quiet
// standard output for readers that report there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The process's scratch directory (made at first use, removed at exit).
const std::string& ScratchDir();
// Writes bytes to a file of the scratch directory and returns its path.
std::string WriteScratch(const std::string& name, std::string_view bytes);
// Removes everything in the scratch directory.
void ClearScratch();

// Runs with the scratch directory as the current directory (readers resolve
// relative names there), going back when it ends: libFuzzer reads its corpus
// by relative names.
class InScratch {
public:
  InScratch();
  ~InScratch();
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

private:
  int old_ = -1;
};

// The parts of an input between separators "@@SPLIT@@" (at most `parts`
// of them; the last one takes the rest).  Missing parts are empty, so every
// part of a format always exists.
inline constexpr std::string_view kSplit = "@@SPLIT@@";
std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts);

// Readers that report on the standard output write to /dev/null instead.
void QuietStdout();

// Takes the first byte of an input as a selector (0 when empty).
inline uint8_t TakeByte(const uint8_t*& data, size_t& size) {
  if (size == 0)
    return 0;
  --size;
  return *data++;
}

} // namespace fuzz
