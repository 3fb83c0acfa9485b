// The control language and every reader built on it: the main control file,
// language files, the four area and group definitions (read through the
// cache rebuild), limits, hatchway.ctl, and the parser's own value kinds.
// Input: a selector byte, the file, then "@@SPLIT@@" and the text of
// "inc.ctl", which the file may #INCLUDE.
#include <cstdint>
#include <string>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/ctl_parser.h"
#include "foundation/config/hatchway_config.h"
#include "foundation/config/language_files.h"
#include "foundation/config/main_control.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "fuzz/fuzz_support.h"

using namespace vel;

namespace {

void Setup() {
  static bool done = false;
  if (done)
    return;
  done = true;
  fuzz::QuietStdout();
  NodeNumber = 1;
  ProgramVersion = "1.70alpha";
  ProgramPath = "/OPT/VELTRIN/VELTRIN";
  // With a halt hook that does nothing, a fatal error in a control file returns to the reader
  // instead of ending the process, so the next input can still run.
  MainConfigHalt = [](int) {};
}

// Every value kind on every statement, as readers with other key tables
// would ask for it.
void ReadRaw(const std::string& path, uint8_t how) {
  TCtlParser p;
  if (!CtlOpen(p, path, coLogErrors))
    return;
  static const char* const lists[] = {"", "1-5,10", "ONE TWO THREE", "0-255"};
  for (int n = 0; n < 10000; ++n) {
    std::string section;
    const std::string key = CtlReadDirective(p, section, how % 64 + 1);
    if (key.empty()) {
      // An empty key alone does not mean the end of the file; the pass still counts, so n moves
      // on.
      if (CtlAtEnd(p))
        break;
      continue;
    }
    // For keys of equal length the kind steps by one per pass while the destination below cycles
    // through five, so sixty passes pair every kind with every destination type. With how 8, n 0
    // and a four-letter key, the kind is 12 % 12 = 0.
    const auto kind = static_cast<TCtlValueKind>((key.size() + n + how) % 12);
    // The cast keeps bytes above 127 from giving a negative index. A key starting with 'A' (65)
    // and how 8 give 73 % 4 = 1, the list "1-5,10".
    const char* list = lists[(static_cast<uint8_t>(key[0]) + how) % 4];
    uint8_t b = 0;
    uint16_t w = 0;
    int32_t l = 0;
    std::string s;
    ShortString<20> ss;
    CtlValueText(p);
    switch (n % 5) {
    case 0:
      CtlGetValue(p, kind, list, b);
      break;
    case 1:
      CtlGetValue(p, kind, list, w);
      break;
    case 2:
      CtlGetValue(p, kind, list, l);
      break;
    case 3:
      CtlGetValue(p, kind, list, s);
      break;
    default:
      CtlGetValue(p, kind, list, ss);
      break;
    }
    // The comma puts both calls under the if: the statement pushed back is taken again at once, so
    // the next pass does not meet it a second time.
    if (how & 0x80)
      CtlPushBack(p), CtlReadDirective(p, section);
    if (n % 7 == 0)
      CtlUnknownParameter(p);
  }
  CtlClose(p);
}

// The count is taken by reference so that the loop sees its value after open() has run. Reading
// starts at 0 and goes one past the count to try numbers beyond both ends.
template <typename Rec>
void ReadCache(bool (*open)(), bool (*read)(Rec&, int32_t), void (*close)(), const int32_t& count) {
  if (open()) {
    Rec rec{};
    for (int32_t n = 0; n <= count + 1 && n < 2000; ++n)
      read(rec, n);
  }
  close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const uint8_t sel = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 2);
  fuzz::ClearScratch();
  // A named object lasts until the function returns, so it covers every reader below.
  fuzz::InScratch here;
  const std::string path = fuzz::WriteScratch("file.ctl", parts[0]);
  fuzz::WriteScratch("inc.ctl", parts[1]);
  MainConfig = TMainConfig{};
  switch (sel % 9) {
  case 0: {
    TMainConfig cfg;
    SetMainConfigDefaults(cfg);
    ReadMainConfig(path, cfg);
    break;
  }
  case 1: {
    TStrCollection prompts;
    LoadLanguage(prompts, path);
    for (int32_t i = 0; i < prompts.Count; ++i)
      CollectionItemOrEmpty(prompts, i);
    prompts.Done();
    XlatTables.Done();
    break;
  }
  case 2:
    MainConfig.MSGAREAS_FILE = path;
    ReadCache<TMsgAreaRec>(OpenMsgAreaCache, ReadMsgAreaRec, CloseMsgAreaCache, MsgAreaRecords);
    break;
  case 3:
    MainConfig.FILEAREAS_FILE = path;
    ReadCache<TFileAreaRec>(OpenFileAreaCache, ReadFileAreaRec, CloseFileAreaCache,
                            FileAreaRecords);
    break;
  case 4:
    MainConfig.MSGGROUPS_FILE = path;
    ReadCache<TAreaGroupRec>(OpenMsgGroupCache, ReadMsgGroupRec, CloseMsgGroupCache,
                             MsgGroupRecords);
    break;
  case 5:
    MainConfig.FILEGROUPS_FILE = path;
    ReadCache<TAreaGroupRec>(OpenFileGroupCache, ReadFileGroupRec, CloseFileGroupCache,
                             FileGroupRecords);
    break;
  case 6: {
    TLimitsRec limits{};
    // Multiplying by 257 repeats the byte in both halves of the word: 6 becomes 0x0606, or 1542.
    GetLimitsFrom(path, limits, static_cast<uint16_t>(sel * 257));
    break;
  }
  case 7: {
    THatchWayConfig cfg{};
    SetHatchWayDefaults(cfg);
    if (LoadHatchWayConfig(path, cfg)) {
      HatchWayEnterAllowed(cfg, sel, "AB");
      for (int c = -1; c <= kHatchWayCommands; ++c)
        HatchWayCommandAllowed(cfg, c, 100, "ABC");
      // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so a non-letter is tried at each
      // end.
      for (char d = '@'; d <= '['; ++d)
        HatchWayDriveAllowed(cfg, d, 100);
    }
    break;
  }
  default:
    ReadRaw(path, sel);
    break;
  }
  return 0;
}
