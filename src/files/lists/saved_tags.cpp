// SaveTag: the tag list saved at the end of a call and restored at logon.
#include "files/lists/saved_tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/lists/files_bbs.h"
#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

namespace {

// Restored entries carry no group in the file; one value keeps them
// together in the sorted list.
constexpr int32_t kRestoredGroup = 0;

std::string HeadName(const std::string& name) { return name.substr(0, 38); }

bool WriteBlock(const std::string& path, const std::string& block) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool IsFileIdPath(const std::string& path) { return UpCaseStr(path) == UpCaseStr(FileIdPath()); }

} // namespace

std::string SavedTagFile(const std::string& user_name) {
  return AddBackSlash(MainConfig.SAVE_TAG_PATH.str()) + LongToHex(StrCrc32(user_name)) + ".lst";
}

void SaveTagList() {
  const std::string name = CurrentUser.Name.str();
  if (MainConfig.SAVE_TAG_LIST == 0 || TagList.Count == 0 || name.empty() || LogonInProgress)
    return;
  std::string block = "; " + HeadName(name) + "\n";
  bool any = false;
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const auto* e = static_cast<const TTagEntry*>(TagList.At(i));
    if (e == nullptr)
      continue;
    const std::string path = e->FileName;
    if (path.empty() || path == "!" || IsFileIdPath(path))
      continue;
    if (!e->Owner.empty())
      block += "*" + e->Owner.str() + "|" + path + "\n";
    else
      block += (e->FreeDownload != 0 ? "#" : "+") + path + "\n";
    any = true;
  }
  if (!any)
    return;
  if (!WriteBlock(ResolvePath(SavedTagFile(name)), block))
    LogWrite(lvError, GetMessageText(322));
}

bool RestoreTagList() {
  if (MainConfig.SAVE_TAG_LIST == 0)
    return false;
  const std::string name = CurrentUser.Name.str();
  const std::string path = ResolvePath(SavedTagFile(name));
  // Taken out of the way before it is read: a block another line appends
  // meanwhile goes to a new file and waits for the next logon.
  const std::string taken = path + "." + NumToStr(static_cast<long long>(::getpid())) + ".rd";
  if (::rename(path.c_str(), taken.c_str()) != 0)
    return false;
  std::string data;
  const int fd = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  bool restored = false;
  bool mine = false;  // the block being read is this caller's
  std::string others; // blocks of other names, and lines before any block
  const std::string head = HeadName(name);
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    if (end == std::string::npos)
      end = data.size();
    std::string line = data.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.compare(0, 2, "; ") == 0) {
      mine = StripTrailing(line.substr(2)) == head;
      if (!mine)
        others += line + "\n";
      continue;
    }
    if (!mine) {
      if (!line.empty())
        others += line + "\n";
      continue;
    }
    if (line.empty() || line[0] == ';')
      continue;
    TTagEntry e{};
    e.FileArea = -10;
    e.FileGroup = kRestoredGroup;
    std::string file = line;
    if (line[0] == '#') {
      e.FreeDownload = 1;
      file = line.substr(1);
    } else if (line[0] == '+') {
      file = line.substr(1);
    } else if (line[0] == '*') {
      e.FileArea = -20;
      const std::string rest = line.substr(1);
      const std::size_t bar = rest.find('|');
      e.Owner = bar == std::string::npos ? std::string("Unknown")
                                         : rest.substr(0, std::min<std::size_t>(bar, 30));
      file = bar == std::string::npos ? rest : rest.substr(bar + 1);
    }
    if (file.empty() || file == "!" || !IsFilePresent(file) || IsFileIdPath(file))
      continue;
    e.FileName = file;
    const int64_t size = FileSizeOf(file);
    e.FileSize = static_cast<int32_t>(std::clamp<int64_t>(size, 0, 0x7FFFFFFF));
    TagList.Insert(CopyTagRecord(e));
    TaggedBytes =
        static_cast<int32_t>(std::min<int64_t>(int64_t{TaggedBytes} + e.FileSize, 0x7FFFFFFF));
    restored = true;
  }
  ::unlink(taken.c_str());
  if (!others.empty() && !WriteBlock(path, others))
    LogWrite(lvError, GetMessageText(322));
  return restored;
}

} // namespace vel
