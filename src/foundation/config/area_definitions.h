// Unit Parse.
// Message-area, file-area, message-group and file-group definitions and
// their per-node caches.  Each definitions file (MSGAREAS_FILE,
// FILEAREAS_FILE, MSGGROUPS_FILE, FILEGROUPS_FILE) is converted into a cache
// of fixed-size records beside it ("msgarea", "filearea", "mgroups",
// "fgroups" with the node extension), rebuilt only when the definitions or
// the program changed; readers take records by number from the caches.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/config/config_records.h"

namespace vel {

// Number of records of each open cache.
extern int32_t MsgAreaRecords;
extern int32_t FileAreaRecords;
extern int32_t MsgGroupRecords;
extern int32_t FileGroupRecords;

// Open the cache, rebuilding it when stale; true when open.  False when the
// definitions file does not exist (no areas, or no groups) or the cache
// cannot be written.  A second call while open does nothing.
bool OpenMsgAreaCache();
bool OpenFileAreaCache();
bool OpenMsgGroupCache();
bool OpenFileGroupCache();

// Record n (from 1), the record cleared first; false when n is outside the
// records.  An open cache holds its records in memory, read from the cache
// file whole when it was opened; a cache file found cut short or changed is
// rebuilt or read again at the next opening.
bool ReadMsgAreaRec(TMsgAreaRec& rec, int32_t n);
bool ReadFileAreaRec(TFileAreaRec& rec, int32_t n);
bool ReadMsgGroupRec(TAreaGroupRec& rec, int32_t n);
bool ReadFileGroupRec(TAreaGroupRec& rec, int32_t n);

// While one of these lives, the caches are a walk over the areas: an
// opening looks at the dates of the definitions and of the cache file once
// in the walk and again after each second, not at every step.  A change
// made by another node or the sysop is seen by the next walk or second.
class TAreaWalk {
public:
  TAreaWalk();
  ~TAreaWalk();
  TAreaWalk(const TAreaWalk&) = delete;
  TAreaWalk& operator=(const TAreaWalk&) = delete;
};

// Changes whenever the records of the cache in memory were read anew, so
// that what is worked out from them can be kept until then.
uint64_t MsgAreaCacheGeneration();
uint64_t FileAreaCacheGeneration();

void CloseMsgAreaCache();
void CloseFileAreaCache();
void CloseMsgGroupCache();
void CloseFileGroupCache();

// The next definition of the definitions file (opened on the first call);
// false at its end.  The rebuild reads the whole file with these.
bool ReadMsgAreaDef(TMsgAreaRec& rec);
bool ReadFileAreaDef(TFileAreaRec& rec);
bool ReadMsgGroupDef(TAreaGroupRec& rec);
bool ReadFileGroupDef(TAreaGroupRec& rec);

// The cache file that belongs to a definitions file: its directory, the
// cache name ("msgarea" ...) and NodeExtension.
std::string AreaCachePath(std::string_view defs_file, std::string_view cache_name);

// True when the header was written by this program (ProgramVersion and
// ProgramPath).
bool IsCacheHeaderCurrent(const TAreaCacheHeader& header);
// The header this program writes.
TAreaCacheHeader CurrentCacheHeader();

} // namespace vel
