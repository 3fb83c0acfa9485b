// Unit VelMacro.
#include "line/callerio/macro_dictionary.h"

#include <set>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {
std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Keys are at most four characters: compared in place, since a scan's
// every area sets some fifty of them along the chain.
bool SameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i])
      return false;
  return true;
}
} // namespace

TMacroNode* NewMacroNode(std::string_view key, std::string_view value, TMacroNode* next) {
  auto* node = new TMacroNode;
  node->Key = Cut(UpCaseStr(key), kMacroKeyMax);
  node->Value = Cut(value, kMacroValueMax);
  node->Next = next;
  return node;
}

void TMacroDict::MacroDictInit(TMacroNode* chain) {
  Head = chain;
  Hint = nullptr;
  std::set<std::string_view> keys;
  MayRepeat = false;
  for (const TMacroNode* n = Head; n != nullptr && !MayRepeat; n = n->Next)
    MayRepeat = !keys.insert(n->Key).second;
}

TMacroDict::~TMacroDict() {
  while (Head != nullptr) {
    TMacroNode* next = Head->Next;
    delete Head;
    Head = next;
  }
}

const TMacroNode* TMacroDict::Find(std::string_view key) const {
  for (const TMacroNode* n = Head; n != nullptr; n = n->Next)
    if (SameKey(n->Key, key))
      return n;
  return nullptr;
}

TMacroDict* NewMacroDict(TMacroNode* chain) { return new TMacroDict(chain); }

void SetMacro(TMacroDict& dict, std::string_view key, std::string_view value) {
  // Only the comparison key is upper-cased here; a new node cuts it to four
  // like every other node, so a longer key never matches an existing one.
  char up[kMacroKeyMax];
  const bool may_match = key.size() <= kMacroKeyMax;
  if (may_match)
    for (std::size_t i = 0; i < key.size(); ++i)
      up[i] = UpCaseCyr(key[i]);
  const std::string_view k(up, may_match ? key.size() : 0);
  const auto found = [&](TMacroNode* n) {
    n->Value.assign(value.substr(0, kMacroValueMax));
    dict.Hint = n;
  };
  if (may_match && !dict.MayRepeat && dict.Hint != nullptr) {
    TMacroNode* const after = dict.Hint->Next;
    for (TMacroNode* n = after; n != nullptr; n = n->Next)
      if (SameKey(n->Key, k))
        return found(n);
    for (TMacroNode* n = dict.Head; n != after; n = n->Next)
      if (SameKey(n->Key, k))
        return found(n);
  }
  TMacroNode* last = nullptr;
  for (TMacroNode* n = dict.Head; n != nullptr; n = n->Next) {
    if (may_match && SameKey(n->Key, k))
      return found(n);
    last = n;
  }
  TMacroNode* node = NewMacroNode(key, value, nullptr);
  if (!may_match)
    dict.MayRepeat = true;
  dict.Hint = node;
  if (last == nullptr)
    dict.Head = node;
  else
    last->Next = node;
}

} // namespace vel
