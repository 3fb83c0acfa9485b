// Unit Parse.
// The reader of the upgrade rules file.
#include "foundation/config/upgrade_rules.h"

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/config/ctl_parser.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Walks a rules file section by section and picks out the events that apply to the current caller,
// then tests and applies the levels those events carry. OpenEventDefs must succeed before
// NextApplicableEvent finds anything; each search fills one event through ReadEventKey and judges
// it with EventApplies. The parser and EventBegun keep the position between searches, so repeated
// calls go through the file once. EventCheckMet and ApplySecurityChange use no such state and work
// on the text of the CHECK and SECURITY values.
constexpr TCharSet kCheckDelims{" ,"};
constexpr TCharSet kReasonDelims{" ()"};

// One open rules file: the searches of one logon go on where the last one
// stopped.
std::unique_ptr<TCtlParser> Defs;
// The section the next search starts in has begun (its header is behind us).
bool EventBegun = false;

bool AllDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// A decimal number of any length, held at 65535.
uint32_t SaturatedNumber(std::string_view digits) {
  uint32_t n = 0;
  for (char c : digits) {
    // The early return keeps n at 65535 or less before each step, so this cannot overflow 32 bits:
    // "70000" reaches 70000 on its last digit and gives 65535. Callers test AllDigits first, as
    // other characters would give nonsense.
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535)
      return 65535;
  }
  return n;
}

bool IsCheckOperator(char c) { return c == '!' || c == '<' || c == '>'; }

// A check word whose number is missing or not a number would silently drop
// the limit it was meant to set.
bool CheckValueSound(std::string_view check) {
  const int words = WordCount(check, kCheckDelims);
  for (int i = 1; i <= words; ++i) {
    const std::string w = ExtractWord(i, check, kCheckDelims);
    // Blanks separate words, so "< 10" splits into "<" and "10", and the bare "<" makes the value
    // bad. Words that start with no operator pass.
    if (IsCheckOperator(w[0]) && !AllDigits(TrimSpaces(std::string_view(w).substr(1))))
      return false;
  }
  return true;
}

bool SecurityValueSound(std::string_view value) {
  std::string v = TrimSpaces(value);
  if (v.empty())
    return true;
  if (v[0] == '+' || v[0] == '-')
    v = TrimSpaces(std::string_view(v).substr(1));
  return AllDigits(v);
}

void ReadEventKey(TCtlParser& p, const std::string& key, TUpgradeEvent& ev) {
  if (key == "REASON") {
    CtlGetValue(p, cvUpperString, "", ev.Reason);
  } else if (key == "CHECK") {
    CtlGetValue(p, cvString, "", ev.Check);
    // Set afresh on each CHECK, so a sound value in a later section lifts an earlier refusal.
    ev.CheckBad = !CheckValueSound(ev.Check.str());
    if (ev.CheckBad)
      CtlError(p, "Value of the parameter must be checks of the form !n, <n or >n");
  } else if (key == "INFORM_VIA") {
    CtlGetValue(p, cvUpperString, "", ev.InformVia);
  } else if (key == "SECURITY") {
    CtlGetValue(p, cvString, "", ev.Security);
    ev.SecurityBad = !SecurityValueSound(ev.Security.str());
    if (ev.SecurityBad)
      CtlError(p, "Value of the parameter must be +n, -n or a number between 0 and 65535");
  } else if (key == "FILENAME") {
    CtlGetValue(p, cvPath, "", ev.FileName);
  } else if (key == "MODE") {
    CtlGetValue(p, cvVariant, "FOREVER TODAY", ev.Mode);
  } else {
    CtlUnknownParameter(p);
  }
}

bool EventApplies(const TUpgradeEvent& ev, int32_t calls) {
  if (ev.CheckBad || ev.SecurityBad)
    return false;
  const std::string reason = ev.Reason.str();
  // "CALL(10)" is cut at the bracket into the word "CALL" and the argument "10"; "CALL (10)" gives
  // the same.
  const std::size_t cut = reason.find_first_of(" (");
  const std::string word = reason.substr(0, cut);
  const std::string arg =
      cut == std::string::npos ? std::string() : ExtractWord(1, reason.substr(cut), kReasonDelims);
  if (word == "BIRTHDAY")
    return calls == -1 && IsFirstCallToday();
  if (word == "DATE") {
    // The pattern is matched against today's date in the configured DATE_MASK, so it must follow
    // that order of day, month and year.
    const std::string today =
        ConvertDateMask(TodayDMY(), "DD-MM-YYYY", UpCaseStr(MainConfig.DATE_MASK.str()));
    return IsFirstCallToday() && MatchQuestionMarks(today, arg);
  }
  if (word == "CALL")
    return calls >= 0 && AllDigits(arg) && SaturatedNumber(arg) == static_cast<uint32_t>(calls);
  return false;
}

} // namespace

bool OpenEventDefs(std::string_view file_name) {
  CloseEventDefs();
  auto p = std::make_unique<TCtlParser>();
  if (!CtlOpen(*p, file_name, coLogErrors))
    return false;
  // Handed over only after a successful open; after a failure Defs stays null and searches return
  // false.
  Defs = std::move(p);
  EventBegun = false;
  return true;
}

bool NextApplicableEvent(int32_t calls, TUpgradeEvent& event) {
  event = TUpgradeEvent{};
  if (!Defs)
    return false;
  std::string section;
  while (!CtlAtEnd(*Defs)) {
    const std::string key = CtlReadDirective(*Defs, section);
    if (!section.empty()) {
      // The header ends the event before it; the key read with it is the
      // next event's and waits for the next search.
      section.clear();
      // At the first header nothing has begun, so no blank event is tested. An event that fails is
      // not cleared, which lets the next section inherit its values.
      if (EventBegun && EventApplies(event, calls)) {
        if (!key.empty())
          CtlPushBack(*Defs);
        return true;
      }
      EventBegun = true;
    }
    if (key.empty())
      continue;
    // Keys ahead of any header count as an event too.
    EventBegun = true;
    ReadEventKey(*Defs, key, event);
  }
  // No header follows the last section, so the end of the file triggers its test.
  const bool last = EventBegun && EventApplies(event, calls);
  EventBegun = false;
  return last;
}

// The call counter makes a very first call count even when LastCallDay already holds today.
bool IsFirstCallToday() { return CurrentUser.LastCallDay != TodayDays() || CurrentUser.Calls == 1; }

void CloseEventDefs() {
  if (Defs)
    CtlClose(*Defs);
  Defs.reset();
  EventBegun = false;
}

bool EventCheckMet(std::string_view check, uint16_t level) {
  const int words = WordCount(check, kCheckDelims);
  for (int i = 1; i <= words; ++i) {
    const std::string w = ExtractWord(i, check, kCheckDelims);
    const std::string num = TrimSpaces(std::string_view(w).substr(1));
    if (!IsCheckOperator(w[0]) || !AllDigits(num))
      continue;
    const uint32_t n = SaturatedNumber(num);
    // Each check names the levels to refuse, and one hit is enough: "<100,>10" accepts 11 to 99
    // and refuses both 10 and 100. An empty value accepts every level.
    if ((w[0] == '!' && level == n) || (w[0] == '<' && level >= n) || (w[0] == '>' && level <= n))
      return false;
  }
  return true;
}

bool ApplySecurityChange(std::string_view value, uint16_t& level) {
  const std::string v = TrimSpaces(value);
  // An empty value is sound but changes nothing, so it returns false as well.
  if (!SecurityValueSound(v) || v.empty())
    return false;
  const char sign = v[0];
  // The sum is formed in 32 bits before it is capped: level 65530 with "+10" gives 65535, and
  // level 10 with "-20" gives 0.
  const uint32_t n =
      SaturatedNumber(TrimSpaces(std::string_view(v).substr(sign == '+' || sign == '-' ? 1 : 0)));
  if (sign == '+')
    level = static_cast<uint16_t>(std::min<uint32_t>(65535, level + n));
  else if (sign == '-')
    level = static_cast<uint16_t>(level > n ? level - n : 0);
  else
    level = static_cast<uint16_t>(n);
  return true;
}

} // namespace vel
