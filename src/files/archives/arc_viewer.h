// IBM_ARC: the ARC, PAK and ARC7 viewer.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

class TArcPakViewer : public TArchiveViewer {
public:
  TArcPakViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadHeader();
};

extern TArcPakViewer* ArcPakViewer;

} // namespace vel
