// FilesBBS: the files.bbs lists of the file areas.  The lister shows an
// area's files with their sizes, dates, download counters and descriptions,
// numbered for tagging; the tagging query and its download checks add listed
// files to the caller's tag list; the search and the new-files scan walk
// every area the caller may list; the writers append upload entries, count
// downloads and collect the descriptions of tagged files into "file_id.1".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/helpers/collections.h"
#include "foundation/helpers/short_string.h"

namespace vel {

// ---- the files of the last listing ----
// Kept only in memory; the path is held whole, so a tag number never names
// another file than the one shown.
struct TListedFile {
  std::string FileName; // full path
  uint16_t FileArea;    // the caller's visible numbers when it was listed
  uint16_t FileGroup;
  int32_t FileSize;
};

// The listing's entries are TListedFile objects.
class TListedFileCollection : public TRecordCollection {
public:
  using TRecordCollection::TRecordCollection;
  ~TListedFileCollection() override;
  void FreeItem(void* item) override;
};

// Entry k-1 is the file shown with tag number k; null while no listing or
// scan runs.
extern TRecordCollection* CurrentFileList;
// Replaces CurrentFileList by an empty list, or frees it.
void NewCurrentFileList();
void FreeCurrentFileList();
const TListedFile* ListedFileAt(int32_t index);

// ---- listing (one area) ----
// `mask` is a list of file masks; `since_date` "DD-MM-YYYY HH:MM", a date
// alone or empty; `multi_area` when one of several areas of a scan;
// `any_listed` is set at the first file shown; `raw` lists the download
// directories in place of files.bbs.  False when the caller stopped.
bool ListFiles(const std::string& mask, const std::string& since_date, bool multi_area,
               bool& any_listed, bool raw);
// The page pause of the listing; false when the caller chose to stop.  A
// digit starts the tagging query with that digit typed.
bool FileListPause(bool count_line);
// Prints the current description wrapped into the description's width.
void WrapDescription(bool no_pause);
// The line continues the entry before it (an indent of LONG_DESC_POS blanks
// or a LONG_DESC_CHAR first); the continuation text by the same rules.
bool IsContinuationLine(const std::string& line);
std::string ContinuationText(const std::string& line);
// Tabs of a line that is tested or used as a continuation line.
std::string ExpandTabs(const std::string& line);

// ---- download counters (DLCOUNTMASK) ----
std::string FormatDlCounter(int64_t value, const std::string& mask);
// Takes the counter out of the description; false when the mask's first
// character does not occur in it.  `counter_text` is empty when the
// description holds no counter.
bool ExtractDlCounter(std::string& description, int max_length, std::string& counter_text);
std::string CounterMaskToText(const std::string& mask);
// The description begins with a counter of the mask.
bool HasDlCounter(const std::string& description, const std::string& mask);

// One file's entry of the current area, as the download command shows it.
void ShowFileEntry(const std::string& file_name);

// ---- tagging ----
// True when the caller typed something (and when the program is ending).
bool TagFilesQuery();
void TagListedFile(int32_t n);
bool IsFreeDownload(const std::string& file_name);
bool IsFileTagged(const std::string& path);
// The tagging query printed a refusal, so a listing waits for Enter.
bool TagRefusalShown();

// ---- search and new-files scan ----
// date_mode 0 asks the caller, 1 takes the default date, 2 takes since_date.
void ScanFileAreas(const std::string& mask, bool new_files, uint8_t date_mode,
                   const std::string& since_date);
// The since-date of a new-files scan, or "abort".
std::string NewFilesSince(uint8_t date_mode, const std::string& since_date);

// ---- files.bbs writers ----
// A new entry after an upload.  The whole name is written, padded to 13
// with at least one blank after it; line breaks in it or the description
// become blanks.
bool AppendFilesBbsEntry(const std::string& list_path, const std::string& file_name,
                         const std::string& description);
// Counts one download of the file in the list's counter.  The list is
// rewritten beside itself and replaced by one rename(); it and the appender
// share one lock per list between the lines.
bool BumpDownloadCounter(const std::string& file_name, const std::string& list_path,
                         const std::string& mask, bool is_cd_list);
// The same for several files in one rewrite of the list (a batch just sent).
bool BumpDownloadCounters(const std::vector<std::string>& file_names, const std::string& list_path,
                          const std::string& mask, bool is_cd_list);
// The entries of the tagged files into "file_id.1" of DOORINFODIR, added to
// the tag list as a free file.  The transfer driver calls it only for
// downloads from the file areas.
void CollectTaggedDescriptions();
void AppendFileIdEntry(const std::string& list_path, const std::string& file_name);
// DOORINFODIR followed by "file_id.1".
std::string FileIdPath();

// Forgets the tag numbering and listing state (a new call, or a test).
void ResetFileListing();

} // namespace vel
