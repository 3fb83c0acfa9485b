// Unit VelMacro.
#include "line/callerio/macro_dictionary.h"

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {
std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }
} // namespace

TMacroNode* NewMacroNode(std::string_view key, std::string_view value, TMacroNode* next) {
  auto* node = new TMacroNode;
  node->Key = Cut(UpCaseStr(key), kMacroKeyMax);
  node->Value = Cut(value, kMacroValueMax);
  node->Next = next;
  return node;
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
    if (n->Key == key)
      return n;
  return nullptr;
}

TMacroDict* NewMacroDict(TMacroNode* chain) { return new TMacroDict(chain); }

void SetMacro(TMacroDict& dict, std::string_view key, std::string_view value) {
  // Only the comparison key is upper-cased here; a new node cuts it to four
  // like every other node, so a longer key never matches an existing one.
  const std::string k = UpCaseStr(key);
  TMacroNode* last = nullptr;
  for (TMacroNode* n = dict.Head; n != nullptr; n = n->Next) {
    if (n->Key == k) {
      n->Value = Cut(value, kMacroValueMax);
      return;
    }
    last = n;
  }
  TMacroNode* node = NewMacroNode(k, value, nullptr);
  if (last == nullptr)
    dict.Head = node;
  else
    last->Next = node;
}

} // namespace vel
