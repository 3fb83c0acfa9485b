// IBM_PKZ: the ZIP viewer.  It walks the local headers; an archive whose
// local headers leave their sizes to a descriptor after the data (one
// written to a pipe) is read from its central directory instead.
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

class TZipViewer : public TArchiveViewer {
public:
  TZipViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  void ScanArchive() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadHeader(bool first);
  void ReadCentralRecord();
  bool StartCentralWalk();

  bool central_ = false; // the entries come from the central directory
  uint32_t entries_ = 0; // entries read by this walk
  uint8_t highest_needed_ = 0;
};

extern TZipViewer* ZipViewer;

} // namespace vel
