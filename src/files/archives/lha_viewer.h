// IBM_LHA: the LHA/LHarc viewer, for headers of levels 0, 1 and 2 (the
// level jlha and lha write by default).
#pragma once
#include "files/archives/archive_viewer.h"

namespace vel {

class TLhaViewer : public TArchiveViewer {
public:
  TLhaViewer();
  void ReadFirstEntry() override;
  void ReadNextEntry() override;
  bool Detect(const uint8_t* Buffer, int32_t Count) override;

private:
  void ReadHeader();
};

extern TLhaViewer* LhaViewer;

} // namespace vel
