// Resource: reads one named section of a sectioned string file (the messages
// file "veltrin.msg") into a string collection.  The file is a run of short
// strings: the version key, then sections of a name, the items and a
// terminator string holding the single character FF hex.
#pragma once
#include <string>
#include <string_view>

namespace vel {

class TItemCollection;

// The character of the one-character string that ends a section.
inline constexpr char kResSectionEnd = '\xFF';

// The key a sectioned string file must begin with for this program version:
// the second blank-separated word of the version banner, with a trailing
// "/" part cut off when that part holds no "-".
std::string ResVersionKey(std::string_view version_banner);

// Loads one section into `coll`: true when the file could be opened, its
// version key matches the banner's and the section was found.  The
// collection is emptied (items kept) before the section's items are added,
// through its virtual Insert when `use_virtual_insert`, else with
// CollectionInsertString.  A missing section leaves the collection as it was.
bool LoadResSection(std::string_view file_name, TItemCollection& coll,
                    std::string_view section_name, bool use_virtual_insert,
                    std::string_view version_banner);

} // namespace vel
