// An archive from outside (an upload, a file area of another system's
// making): recognised by DetectArchive and read as the view command reads
// it, then walked by every reader in turn, whether it recognised the file
// or not, from where its own detection put the first header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/archives/archive_formats.h"
#include "files/archives/archive_viewer.h"
#include "fuzz_support.h"

namespace {

void Walk(vel::TArchiveViewer& viewer) {
  viewer.ScanArchive();
  viewer.ReadFirstEntry();
  while (!viewer.EndReached) {
    viewer.EmitEntry();
    viewer.GetEntryName();
    viewer.ReadNextEntry();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  CreateArchiveViewers();
  const std::string path =
      fuzz::WriteScratch("a.arc", std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> lines;
  ArchiveLineHook = [](const std::string& name, const std::string& date, uint32_t unpacked,
                       std::string& line, uint32_t packed) {
    line = name + " " + date + " " + std::to_string(unpacked) + " " + std::to_string(packed);
  };
  ArchiveLineList = &lines;
  TArchiveViewer* found = nullptr;
  if (DetectArchive(path, found))
    Walk(*found);
  std::vector<uint8_t> start(kDetectBufferSize, 0);
  const size_t count = std::min<size_t>(size, start.size());
  std::copy(data, data + count, start.begin());
  for (int i = 0; i < ArchiveViewerCount; ++i) {
    TArchiveViewer& viewer = *ArchiveViewers[i];
    viewer.Detect(start.data(), static_cast<int32_t>(count));
    viewer.ArchivePath = path;
    Walk(viewer);
  }
  ArchiveLineList = nullptr;
  return 0;
}
