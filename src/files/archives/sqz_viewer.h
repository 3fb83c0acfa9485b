// IBM_SQZ: the Squeeze (SQZ) viewer.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

// Plugs SQZ reading into TArchiveViewer; both entry readers share ReadHeader, which delivers at
// most one entry per call.
class TSqzViewer : public TArchiveViewer {
public:
  TSqzViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadHeader();
};

extern TSqzViewer* SqzViewer;

} // namespace vel
