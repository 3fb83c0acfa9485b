// IBM_ARJ: the ARJ viewer.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

// Lists an ARJ archive: ReadFirstEntry checks and skips the main header, then ReadFileHeader reads
// one file header per call.
class TArjViewer : public TArchiveViewer {
public:
  TArjViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadFileHeader();
};

extern TArjViewer* ArjViewer;

} // namespace vel
