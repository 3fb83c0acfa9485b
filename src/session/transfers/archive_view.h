// The archive view command: the entries of an archive file listed for the
// caller, one line each (name, date, unpacked and packed size), paged.  The
// menu command ArcView, the HatchWay shell and scripts call it.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

// `FileName` is the archive's full path.
void ViewArchive(const std::string& FileName);
// One entry line; what ViewArchive installs in ArchiveLineHook.
void FormatArchiveLine(const std::string& Name, const std::string& DateText, uint32_t Unpacked,
                       std::string& Line, uint32_t Packed);

} // namespace vel
