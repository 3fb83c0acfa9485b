// The shared record files a line reads: the user base users.vel, the saved
// registrations resreg.vel, today's callers lastcall.vel and the board's
// totals system.vel.  Input: a selector byte, the file, then "@@SPLIT@@" and
// a name to look up.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "foundation/saved_registrations.h"
#include "foundation/user_base.h"
#include "fuzz/fuzz_support.h"
#include "line/multiline/last_callers.h"

using namespace vel;

// The selector's low two bits pick one record file, the fuzzer's bytes are written under its name
// in a cleared scratch directory, and the matching read, search or update calls run over it. No
// result is compared, so a finding is a crash, a sanitizer report or an escaped exception. The
// configuration is global and is reset for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t sel = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 2);
  fuzz::ClearScratch();
  MainConfig = TMainConfig{};
  MainConfig.PATH = fuzz::ScratchDir() + "/";
  MainConfig.FlagsDir = fuzz::ScratchDir() + "/";
  MainConfig.REG_RESUME = 1;
  const std::string& name = parts[1];
  switch (sel % 4) {
  case 0: {
    SetUserBaseName(fuzz::WriteScratch("users.vel", parts[0]));
    const int32_t count = UserCount();
    TUserRec rec{};
    // The bound is inclusive: a count of 3 asks for records 0 to 3, and an empty base still gets
    // one read. At most 200 are tried.
    for (int32_t n = 0; n <= count && n < 200; ++n) {
      ReadUserRecord(n, rec);
      ReadUserName(n);
      UserHasPassword(rec);
    }
    for (bool aliases : {false, true}) {
      UserExists(name, aliases);
      FindUser(name, rec, aliases);
      FindUserIndex(name, aliases);
    }
    if (sel & 4)
      NextFreeUserNumber();
    break;
  }
  case 1: {
    fuzz::WriteScratch("resreg.vel", parts[0]);
    CurrentUser = TUserRec{};
    CurrentUser.Name = name.substr(0, 36);
    // Here the step is 1, 5, 9 and so on up to 253; 5 goes on to restore, 1 to save.
    RegistrationStep = sel;
    HasSavedRegistration();
    TUserRec rec{};
    if (sel & 4)
      RestoreSavedRegistration(rec);
    else
      SaveIncompleteRegistration();
    break;
  }
  case 2: {
    fuzz::WriteScratch("lastcall.vel", parts[0]);
    TLastCallRec rec{};
    if (LastCallersRead(rec, sel & 4 ? 1 : 0)) {
      // Mode 2 repeats until it fails or 200 reads are done; mode 3 follows only a successful
      // first read.
      for (int n = 0; n < 200 && LastCallersRead(rec, 2); ++n)
        (void)rec.Name.str();
      LastCallersRead(rec, 3);
    }
    if (sel & 8) {
      TUserRec user{};
      user.Name = name.substr(0, 36);
      AddLastCaller(user, 1, "12:00", 1000, 5, 1, 2);
    }
    break;
  }
  default: {
    const std::string path = fuzz::WriteScratch("system.vel", parts[0]);
    TSysRecord rec{};
    ReadSysRecord(rec, path);
    if (sel & 4)
      BookSysStats(path);
    break;
  }
  }
  return 0;
}
