// VelMacro: the macro dictionary of the output processor.  Each "$" macro is a
// four-letter key and the text that replaces it, kept in a chain of nodes in
// the order they were entered.
#pragma once
#include <string>
#include <string_view>

namespace vel {

inline constexpr std::size_t kMacroKeyMax = 4;
inline constexpr std::size_t kMacroValueMax = 80;

struct TMacroNode {
  std::string Key;   // upper case (code page 866), at most 4 characters
  std::string Value; // at most 80 characters
  TMacroNode* Next = nullptr;
};

// A node for a chain that is built from its last node backwards; the key is
// upper-cased and cut to 4, the value cut to 80.
TMacroNode* NewMacroNode(std::string_view key, std::string_view value, TMacroNode* next);

// The dictionary owns its chain and frees it with itself.
class TMacroDict {
public:
  TMacroDict() = default;
  explicit TMacroDict(TMacroNode* chain) { MacroDictInit(chain); }
  ~TMacroDict();
  TMacroDict(const TMacroDict&) = delete;
  TMacroDict& operator=(const TMacroDict&) = delete;

  void MacroDictInit(TMacroNode* chain); // nil: empty
  // The node whose key equals `key` exactly, or null.
  const TMacroNode* Find(std::string_view key) const;

  TMacroNode* Head = nullptr;
  // SetMacro's last node: the same keys are set in the same order again and
  // again, so the next one is looked for after it.  Only while no key stands
  // twice in the chain (a chain given so, a key longer than four cut to one
  // that is there), where the first one must be found.
  TMacroNode* Hint = nullptr;
  bool MayRepeat = false;
};

TMacroDict* NewMacroDict(TMacroNode* chain);

// Replaces the value of the key (upper-cased) or appends a new node at the
// end of the chain.
void SetMacro(TMacroDict& dict, std::string_view key, std::string_view value);

} // namespace vel
