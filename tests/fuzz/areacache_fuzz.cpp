// The per-node caches of the area and group definitions as another line (or
// a damaged disk) may have left them: a current header and records of the
// fuzzer's bytes, read and walked the way area and group selection walks
// them.  Input: a selector byte (which cache, which numbers to select), then
// the records.
#include <filesystem>
#include <string>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/global_state.h"
#include "fuzz/fuzz_support.h"

using namespace vel;
namespace fs = std::filesystem;

namespace {

struct TCacheKind {
  const char* Name; // the cache's name beside the definitions
  std::size_t RecSize;
  ShortString<80> TMainConfig::*Defs;
};
const TCacheKind kKinds[] = {
    {"msgarea", sizeof(TMsgAreaRec), &TMainConfig::MSGAREAS_FILE},
    {"filearea", sizeof(TFileAreaRec), &TMainConfig::FILEAREAS_FILE},
    {"mgroups", sizeof(TAreaGroupRec), &TMainConfig::MSGGROUPS_FILE},
    {"fgroups", sizeof(TAreaGroupRec), &TMainConfig::FILEGROUPS_FILE},
};

void CloseAll() {
  CloseMsgAreaCache();
  CloseFileAreaCache();
  CloseMsgGroupCache();
  CloseFileGroupCache();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    NodeNumber = 1;
    ProgramVersion = "1.70alpha";
    ProgramPath = "/OPT/VELTRIN/VELTRIN";
  }
  const uint8_t sel = fuzz::TakeByte(data, size);
  const uint8_t pick = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 4);
  fuzz::ClearScratch();
  CloseAll();
  MainConfig = TMainConfig{};
  CurrentUser = TUserRec{};
  CurrentUser.Security = static_cast<uint16_t>(pick * 3);
  CurrentUser.Flags = "ABC";
  // Every cache gets a definitions file of one blank line, and a cache of
  // that file's date with this program's header: it is taken as current.
  for (std::size_t i = 0; i < 4; ++i) {
    const TCacheKind& k = kKinds[i];
    const std::string defs = fuzz::WriteScratch(std::string(k.Name) + ".ctl", "\n");
    MainConfig.*k.Defs = defs;
    std::string bytes = parts[i];
    bytes.resize(bytes.size() / k.RecSize * k.RecSize);
    const TAreaCacheHeader header = CurrentCacheHeader();
    const std::string cache = AreaCachePath(defs, k.Name);
    fuzz::WriteScratch(fs::path(cache).filename().string(),
                       std::string(reinterpret_cast<const char*>(&header), sizeof header) + bytes);
    std::error_code ec;
    fs::last_write_time(cache, fs::last_write_time(defs, ec), ec);
  }
  TMsgAreaRec area{};
  TFileAreaRec farea{};
  TAreaGroupRec group{};
  if (OpenMsgAreaCache())
    for (int32_t n = 0; n <= MsgAreaRecords + 1 && n < 300; ++n)
      ReadMsgAreaRec(area, n);
  if (OpenFileAreaCache())
    for (int32_t n = 0; n <= FileAreaRecords + 1 && n < 300; ++n)
      ReadFileAreaRec(farea, n);
  if (OpenMsgGroupCache())
    for (int32_t n = 0; n <= MsgGroupRecords + 1 && n < 300; ++n)
      ReadMsgGroupRec(group, n);
  if (OpenFileGroupCache())
    for (int32_t n = 0; n <= FileGroupRecords + 1 && n < 300; ++n)
      ReadFileGroupRec(group, n);
  // Selection as the session does it: first visible groups, counts, areas
  // by their visible numbers.
  FirstVisibleMsgGroup();
  FirstVisibleFileGroup();
  CountVisibleMsgAreas();
  CountVisibleFileAreas();
  const int32_t n = sel % 8;
  SetCurrentMsgGroup(n);
  SetCurrentFileGroup(n);
  SetCurrentMsgArea(sel >> 3);
  SetCurrentFileArea(sel >> 3);
  MsgAreaRecNo(n, sel >> 3);
  CloseAll();
  return 0;
}
