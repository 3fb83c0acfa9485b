// IBM_RAR: the RAR viewer (RAR 1.5 to 4 archives).
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

class TRarViewer : public TArchiveViewer {
public:
  TRarViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  // Walks the blocks from the header offset to the next file header.
  void ReadHeader();
};

extern TRarViewer* RarViewer;

} // namespace vel
