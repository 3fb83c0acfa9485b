// Unit Parse.
// Security requirements and the limits reader.
#include "foundation/config/security_limits.h"

#include <algorithm>
#include <vector>

#include "foundation/config/ctl_parser.h"
#include "foundation/global_state.h"

namespace vel {

// The two cases treat the caller's flags differently: an upper-case requirement is looked up in
// them as they stand, a lower-case one after upper-casing them. With caller flags "AC", "Ab" is
// met, while "AB" fails on the missing B and "Ac" on the present C.
bool FlagsMatch(std::string_view user_flags, std::string_view required) {
  for (char c : required) {
    if (c >= 'A' && c <= 'Z') {
      if (user_flags.find(c) == std::string_view::npos)
        return false;
    } else if (c >= 'a' && c <= 'z') {
      if (UpCaseStr(user_flags).find(static_cast<char>(c - 'a' + 'A')) != std::string::npos)
        return false;
    }
  }
  return true;
}

bool SecurityMet(uint16_t user_level, std::string_view user_flags, uint16_t level,
                 std::string_view flags) {
  return user_level >= level && FlagsMatch(user_flags, flags);
}

TSecurityReq ParseSecurityReq(std::string_view text) {
  TSecurityReq req{};
  int32_t level = 0;
  std::string flags;
  SplitNumberText(text, level, flags, 26);
  req.Level = static_cast<uint16_t>(level);
  req.Flags = flags;
  return req;
}

bool GetLimitsFrom(std::string_view file_name, TLimitsRec& limits, uint16_t level) {
  TCtlParser p;
  // This failure leaves `limits` untouched, unlike the false at the end, which fills it.
  if (!CtlOpen(p, file_name, coLogErrors))
    return false;
  std::vector<TLimitsRec> recs;
  TLimitsRec cur{};
  // A section that never names its level (or names 0) is no level at all.
  auto finish = [&] {
    if (cur.Level != 0)
      recs.push_back(cur);
    // Start afresh so that keys omitted in the next section don't inherit this one's values.
    cur = TLimitsRec{};
  };
  std::string section;
  while (!CtlAtEnd(p)) {
    std::string key = CtlReadDirective(p, section);
    // A new section closes the previous record before the key is handled, so that key lands in the
    // new record.
    if (!section.empty()) {
      finish();
      section.clear();
    }
    if (key == "LEVEL") {
      CtlGetValueRaw(p, cvWord, "", &cur.Level, sizeof cur.Level);
    } else if (key == "TIMELIMIT") {
      CtlGetValueRaw(p, cvLong, "", &cur.TimeLimit, sizeof cur.TimeLimit);
    } else if (key == "KBLIMIT") {
      CtlGetValueRaw(p, cvLong, "", &cur.KbLimit, sizeof cur.KbLimit);
    } else if (key == "MIN_SPEED") {
      CtlGetValueRaw(p, cvLong, "", &cur.MinSpeed, sizeof cur.MinSpeed);
    } else if (key == "MAX_SESSION") {
      CtlGetValueRaw(p, cvWord, "", &cur.MaxSession, sizeof cur.MaxSession);
    } else if (key == "LOGIN_TIME") {
      std::string windows;
      if (CtlGetValue(p, cvTime, "", windows)) {
        cur.LoginTime = TTimeWindows{};
        ParseTimeWindows(windows, cur.LoginTime);
      }
    }
  }
  // No heading follows the last section, so it is stored here.
  finish();
  CtlClose(p);

  // Stable order plus the backward scan lets the later of two sections with equal levels win.
  std::stable_sort(recs.begin(), recs.end(),
                   [](const TLimitsRec& a, const TLimitsRec& b) { return a.Level < b.Level; });
  // With levels 10, 50 and 100, level 60 skips 100 and takes 50's limits; level 5 falls through to
  // 10's.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (it->Level <= level) {
      limits = *it;
      limits.Level = level;
      return true;
    }
  }
  limits = recs.empty() ? TLimitsRec{} : recs.front();
  limits.Level = level;
  return false;
}

bool GetLimits(TLimitsRec& limits, uint16_t level) {
  return GetLimitsFrom(MainConfig.LIMITS_FILE.str(), limits, level);
}

} // namespace vel
