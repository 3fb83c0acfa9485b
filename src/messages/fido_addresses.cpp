// Unit MbGlobT.
#include "messages/fido_addresses.h"

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

// Turns addresses into text and back, keeping no state between calls. Parsing cuts zone and net
// off the front and the point off the end, so that what remains is the node; each number passes
// the same 16-bit check.
std::string AddressText3D(const TFidoAddress& a) {
  return std::to_string(a.Zone) + ":" + std::to_string(a.Net) + "/" + std::to_string(a.Node);
}

std::string AddressText(const TFidoAddress& a) {
  std::string s = AddressText3D(a);
  if (a.Point != 0)
    s += "." + std::to_string(a.Point);
  return s;
}

bool AddressIsEmpty(const TFidoAddress& a) { return a.Zone == 0 && a.Net == 0; }

namespace {
// A whole decimal number that fits 16 bits; a sign or a letter fails.
bool ToWord(std::string_view s, uint16_t& out) {
  std::string t = TrimSpaces(s);
  // Five digits at most keep the sum under 100000, so it cannot overflow before the range check.
  if (t.empty() || t.size() > 5)
    return false;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 0xFFFF)
    return false;
  out = uint16_t(v);
  return true;
}
} // namespace

bool ParseAddressText(std::string_view text, const TFidoAddress& current, TFidoAddress& r) {
  std::string t = UpCaseStr(TrimSpaces(text));
  if (auto at = t.find('@'); at != std::string::npos)
    t.erase(at);
  bool ok = true;
  r = TFidoAddress{};
  if (auto p = t.find(':'); p != std::string::npos) {
    if (!ToWord(t.substr(0, p), r.Zone))
      ok = false;
    t.erase(0, p + 1);
  } else {
    r.Zone = current.Zone;
  }
  if (auto p = t.find('/'); p != std::string::npos) {
    if (!ToWord(t.substr(0, p), r.Net))
      ok = false;
    t.erase(0, p + 1);
  } else {
    r.Net = current.Net;
  }
  if (auto p = t.find('.'); p != std::string::npos) {
    // A bad point becomes 0 and, unlike the other parts, does not make the result false.
    if (!ToWord(t.substr(p + 1), r.Point))
      r.Point = 0;
    t.erase(p);
  } else {
    r.Point = 0;
  }
  t = TrimSpaces(t);
  // With 2:5020/1 as current, ".7" leaves nothing here and gives 2:5020/1.7.
  if (!t.empty()) {
    if (!ToWord(t, r.Node))
      ok = false;
  } else {
    r.Node = current.Node;
  }
  return ok;
}

} // namespace vel
