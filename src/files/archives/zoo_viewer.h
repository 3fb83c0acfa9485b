// IBM_ZOO: the ZOO viewer.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

class TZooViewer : public TArchiveViewer {
public:
  TZooViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadEntry(bool next);

  uint64_t archive_start_ = 0; // the entries' positions count from here
};

extern TZooViewer* ZooViewer;

} // namespace vel
