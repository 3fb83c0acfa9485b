// Unit Resource.
#include "foundation/string_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Reads one stored string: a length byte and that many bytes.  False at the
// end of the file, a string cut short by the end included.
bool ReadResString(std::FILE* f, std::string& s) {
  int n = std::fgetc(f);
  if (n == EOF)
    return false;
  s.resize(static_cast<std::size_t>(n));
  return n == 0 || std::fread(s.data(), 1, s.size(), f) == s.size();
}

bool IsSectionEnd(const std::string& s) { return s.size() == 1 && s[0] == kResSectionEnd; }

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f)
      std::fclose(f);
  }
};

} // namespace

std::string ResVersionKey(std::string_view version_banner) {
  std::string key = ExtractWord(2, version_banner, csBlank);
  std::size_t slash = key.rfind('/');
  if (slash != std::string::npos && key.find('-', slash) == std::string::npos)
    key.resize(slash);
  return key;
}

bool LoadResSection(std::string_view file_name, TItemCollection& coll,
                    std::string_view section_name, bool use_virtual_insert,
                    std::string_view version_banner) {
  // A longer name is refused rather than cut into the name of another file.
  if (file_name.empty() || file_name.size() > kMaxBuiltPathLen)
    return false;
  std::FILE* f = std::fopen(ResolvePath(file_name).c_str(), "rb");
  if (!f)
    return false;
  FileCloser closer{f};

  std::string s;
  if (!ReadResString(f, s) || s != ResVersionKey(version_banner))
    return false;
  while (ReadResString(f, s)) {
    if (s == section_name) {
      // The section replaces what the collection held; an owning collection
      // releases its old items.
      coll.Done();
      while (ReadResString(f, s) && !IsSectionEnd(s)) {
        if (use_virtual_insert)
          coll.Insert(NewShortStringItem(s));
        else
          CollectionInsertString(coll, s);
      }
      return true;
    }
    // Another section: skip its items up to its terminator.
    while (ReadResString(f, s) && !IsSectionEnd(s)) {
    }
  }
  return false;
}

} // namespace vel
