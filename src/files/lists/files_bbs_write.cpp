// FilesBBS: the writers of the files.bbs lists and of "file_id.1".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "files/lists/file_search.h"
#include "files/lists/files_bbs.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/paths_and_files.h" // WriteAll
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

namespace {

// The directory is resolved and the file name upper-cased before hashing, so spellings that differ
// only in the case of the name get the same lock. Two lists whose CRCs happen to match would
// merely wait for one another.
std::string ListLockName(const std::string& list_path) {
  const std::string full =
      FullDirName(PathDirectory(ResolvePath(list_path))) + UpCaseStr(PathFileName(list_path));
  return "fl" + LongToHex(StrCrc32(full)) + ".vbf";
}

// Every writer of one list holds its lock, so two lines never interleave an
// append with a rewrite, and no count is lost between them.
class TListLock : public TLockFileGuard {
public:
  explicit TListLock(const std::string& list_path) : TLockFileGuard(ListLockName(list_path)) {}
};

// The whole file; false when it cannot be opened or a read fails.
bool ReadWhole(const std::string& path, std::string& data, bool& opened) {
  // Stays false only when the open fails; a read error returns false with it true, so the caller
  // can tell the two apart.
  opened = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  opened = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0)
      break;
    // An interrupted read is retried; after another error, data still holds the part already read.
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ::close(fd);
      return false;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// One write at the end of a file, made when missing.
bool AppendText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  // The close comes first in the test so that the descriptor is released even after a failed
  // write.
  return ::close(fd) == 0 && ok;
}

// Each character is replaced one for one. A line break left in would start a new entry in the
// list.
std::string NoLineBreaks(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0')
      c = ' ';
  return s;
}

// Without a blank, find gives npos and the whole line is the word; a line that begins with a blank
// gives an empty word.
std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// The list's own line end: CR LF when its lines have them.
std::string LineEndOf(const std::string& data) {
  // Only the first line is looked at; a list without any line feed counts as LF.
  const std::size_t lf = data.find('\n');
  return lf != std::string::npos && lf > 0 && data[lf - 1] == '\r' ? "\r\n" : "\n";
}

} // namespace

std::string FileIdPath() { return AddBackSlash(MainConfig.DOORINFODIR.str()) + "file_id.1"; }

bool AppendFilesBbsEntry(const std::string& list_path, const std::string& file_name,
                         const std::string& description) {
  const std::string name = TrimSpaces(NoLineBreaks(file_name));
  if (list_path.empty() || name.empty())
    return false;
  // Taken before the read, so the last line tested below is still the last one when the entry is
  // appended.
  TListLock lock(list_path);
  const std::string path = ResolvePath(list_path);
  std::string data;
  bool opened = false;
  ReadWhole(path, data, opened);
  const std::string eol = data.empty() ? "\n" : LineEndOf(data);
  std::string text;
  // A last line without a line end is closed first, or the new entry would run on from it.
  if (!data.empty() && data.back() != '\r' && data.back() != '\n')
    text = eol;
  // A long name stays whole and is followed by a blank: cut or joined to its
  // description it would name another file.
  std::string entry = name + " ";
  // "A.ZIP" is padded from 6 to 13 characters, while a name of 20 keeps its 21.
  if (entry.size() < 13)
    entry.resize(13, ' ');
  text += entry + NoLineBreaks(description) + eol;
  return AppendText(path, text);
}

bool BumpDownloadCounter(const std::string& file_name, const std::string& list_path,
                         const std::string& mask, bool is_cd_list) {
  return BumpDownloadCounters({file_name}, list_path, mask, is_cd_list);
}

bool BumpDownloadCounters(const std::vector<std::string>& file_names, const std::string& list_path,
                          const std::string& mask, bool is_cd_list) {
  // Each name's first entry counts as many downloads as the name is given.
  std::map<std::string, int64_t> pending;
  // Names are matched without regard to case: "a.zip" and "A.ZIP" in one batch make a single key
  // with a count of 2.
  for (const auto& n : file_names) {
    const std::string name = UpCaseStr(TrimSpaces(n));
    if (!name.empty())
      ++pending[name];
  }
  if (pending.empty() || list_path.empty())
    return false;
  // Offset of the first digit place within the mask, used below to find the digits within the
  // counter in the line.
  const std::size_t run = mask.find_first_of("#*");
  if (run == std::string::npos)
    return false; // the mask has no digits to count in
  // Held until the return, so the read, the count and the rename are one step to the other
  // writers.
  TListLock lock(list_path);
  const std::string path = ResolvePath(list_path);
  std::string data;
  bool opened = false;
  if (!ReadWhole(path, data, opened)) {
    if (!opened)
      LogWrite(lvError, GetMessageText(6) + list_path + GetMessageText(7));
    return false; // a list not read whole is never rewritten
  }
  std::string out;
  out.reserve(data.size() + mask.size() + 2);
  bool bumped = false;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    end = end == std::string::npos ? data.size() : end + 1;
    std::string line = data.substr(start, end - start);
    start = end;
    // Lines with a leading blank belong to the entry before them and are copied as they are, as is
    // the rest of the list once all names are found.
    if (pending.empty() || line.empty() || line[0] == ' ') {
      out += line;
      continue;
    }
    std::string eol;
    // The line end is set aside in its original order and put back unchanged, so a list with mixed
    // line ends keeps them, and a last line without one stays so.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      eol.insert(0, 1, line.back());
      line.pop_back();
    }
    const std::string word = FirstWord(line);
    const auto hit = pending.find(UpCaseStr(word));
    if (hit == pending.end()) {
      out += line + eol;
      continue;
    }
    const int64_t times = hit->second;
    // Removing the name leaves later entries of the same name uncounted.
    pending.erase(hit);
    std::size_t pos;
    if (is_cd_list) {
      // In a CD list the description starts at the fourth word; WordPosition counts from 1, hence
      // the step down to an index.
      const int p = WordPosition(4, line, csBlank);
      pos = p > 0 ? static_cast<std::size_t>(p - 1) : line.size();
    } else {
      pos = line.find_first_not_of(' ', word.size());
      if (pos == std::string::npos)
        pos = line.size();
    }
    const std::string counter = CounterMaskToText(mask);
    // An entry without a counter gets one before its description. In the plain format "A.ZIP
    // Tool" becomes "A.ZIP ", the counter, then " Tool", with pos at 6; a CD list keeps its
    // columns and only has the counter inserted.
    if (!HasDlCounter(line.substr(pos), mask)) {
      const std::string desc = line.substr(pos);
      if (is_cd_list) {
        if (pos == line.size()) {
          line = StripTrailing(line) + " ";
          pos = line.size();
        }
        line.insert(pos, counter + (desc.empty() ? "" : " "));
      } else {
        line = word + " " + counter + (desc.empty() ? "" : " " + desc);
        pos = word.size() + 1;
      }
    }
    // Length of the first run of digit places: for "[###]" run is 1 and the run ends at 4, so len
    // is 3. A run that reaches the end of the mask gives npos, and the mask's size is used.
    std::size_t len = mask.find_first_not_of("#*", run);
    len = (len == std::string::npos ? mask.size() : len) - run;
    const std::string digits = TrimSpaces(line.substr(pos + run, len));
    int64_t value = 0;
    // Blank or non-numeric text counts as 0, so the counter then starts at the number of downloads
    // just made.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      value = std::strtoll(digits.c_str(), nullptr, 10);
    line.replace(pos, mask.size(), FormatDlCounter(value + times, mask));
    out += line + eol;
    bumped = true;
  }
  // Without a matching entry the list is left untouched.
  if (!bumped)
    return false;
  // The copy lies beside the list, so the rename that puts it in place never
  // crosses a file system and never leaves the list missing.
  std::string temp = PathDirectory(path);
  if (!temp.empty() && temp.back() != '/')
    temp += '/';
  temp += "." + PathFileName(path) + ".XXXXXX";
  // mkstemp writes the chosen name into temp itself, which the rename and unlink below rely on.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return false;
  struct stat st;
  // mkstemp makes the file with mode 0600; without this step the replaced list would lose its own
  // permissions.
  if (::stat(path.c_str(), &st) == 0)
    ::fchmod(fd, st.st_mode & 07777);
  // The data is flushed before the rename, so that a crash does not leave the list's name on an
  // unwritten file.
  const bool written = WriteAll(fd, out.data(), out.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Copies the first entry of that name with its continuation lines. CurrentFileArea must already be
// the area the list belongs to, because its FlistFormat decides how the line is taken apart.
void AppendFileIdEntry(const std::string& list_path, const std::string& file_name) {
  const std::string want = UpCaseStr(TrimSpaces(file_name));
  std::string data;
  bool opened = false;
  if (want.empty() || list_path.empty() || !ReadWhole(ResolvePath(list_path), data, opened))
    return;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos)
      end = data.size();
    std::string l = data.substr(start, end - start);
    if (!l.empty() && l.back() == '\r')
      l.pop_back();
    lines.push_back(l);
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == ' ' || UpCaseStr(FirstWord(line)) != want)
      continue;
    std::string text = line;
    // The second and third words are dropped: "A.ZIP 1234 X Tool" becomes "A.ZIP Tool".
    if (CurrentFileArea.FlistFormat == flCdList) {
      const int p = WordPosition(4, line, csBlank);
      text = FirstWord(line) + " " +
             (p > 0 ? TrimSpaces(line.substr(static_cast<std::size_t>(p - 1))) : std::string());
    }
    text += "\r\n";
    // Its continuation lines, as the lister takes them; an empty line ends
    // them, so an indent of 0 never copies the rest of the list.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      // Tabs are expanded only for the test; the line is copied with its tabs.
      const std::string tested = ExpandTabs(lines[j]);
      if (TrimSpaces(tested).empty() || !IsContinuationLine(tested))
        break;
      text += lines[j] + "\r\n";
    }
    AppendText(ResolvePath(FileIdPath()), text);
    return;
  }
}

void CollectTaggedDescriptions() {
  if (TagList.Count == 0)
    return;
  if (MainConfig.DLDESCRIPTIONS == kAskNo)
    return;
  if (MainConfig.DLDESCRIPTIONS == kAsk &&
      !HookTable.HookAskYesNo(GetPrompt(LangPromptSlot("DOWNLOAD_DESCS")), true, 0))
    return;
  // A "file_id.1" of an earlier download is not sent again.
  const std::string id_path = FileIdPath();
  // Running from the last index down keeps the entries still to be tested in place when one is
  // removed.
  for (int32_t i = TagList.Count - 1; i >= 0; --i) {
    const auto* e = static_cast<const TTagEntry*>(TagList.At(i));
    if (e != nullptr && e->FileArea == 0 && UpCaseStr(e->FileName) == UpCaseStr(id_path))
      TagList.FreeAt(i);
  }
  // Entries are only ever appended to this file, so the old one must be gone before the loop.
  EraseFile(id_path);
  // The loop selects other areas, so the caller's selection is saved here and put back afterwards.
  const uint16_t saved_area = CurrentUser.FileArea;
  const uint16_t saved_group = CurrentUser.FileGroup;
  const TFileAreaRec saved_rec = CurrentFileArea;
  const TAreaGroupRec saved_group_rec = CurrentFileGroup;
  const int32_t saved_rec_no = CurrentFileAreaRecNo;
  bool moved = false;
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const TTagEntry e = *static_cast<const TTagEntry*>(TagList.At(i));
    if (e.FileArea <= 0)
      continue;
    // The group is set before the area, and moved then forces the area to be selected again even
    // when its number is the same in the new group.
    if (e.FileGroup != CurrentUser.FileGroup) {
      SetCurrentFileGroup(e.FileGroup);
      moved = true;
    }
    if (e.FileArea != CurrentUser.FileArea || moved) {
      SetCurrentFileArea(e.FileArea);
      moved = true;
    }
    AppendFileIdEntry(CurrentFileArea.FileList.str(), TrimSpaces(PathFileName(e.FileName)));
  }
  if (moved) {
    // The group is selected again first; the saved records then overwrite whatever that call left.
    if (CurrentUser.FileGroup != saved_group)
      SetCurrentFileGroup(saved_group);
    CurrentUser.FileArea = saved_area;
    CurrentUser.FileGroup = saved_group;
    CurrentFileArea = saved_rec;
    CurrentFileGroup = saved_group_rec;
    CurrentFileAreaRecNo = saved_rec_no;
  }
  const int64_t size = FileSizeOf(id_path);
  if (IsFilePresent(id_path) && size >= 1) {
    TTagEntry e{};
    e.FileName = id_path;
    e.FreeDownload = 1;
    // The size is capped at what 32 bits hold: 3000000000 bytes are entered as 2147483647.
    e.FileSize = static_cast<int32_t>(std::min<int64_t>(size, 0x7FFFFFFF));
    // Area 0 makes the loop above skip this entry and lets the next call recognise and remove it.
    e.FileArea = 0;
    e.FileGroup = 0;
    TagList.Insert(CopyTagRecord(e));
  }
}

} // namespace vel
