// IBM_Hyp: the Hyper viewer.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

// Lists a Hyper archive, which has no main header, so the first and later entries share
// ReadHeader.
class THyperViewer : public TArchiveViewer {
public:
  THyperViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadHeader();
};

extern THyperViewer* HyperViewer;

} // namespace vel
