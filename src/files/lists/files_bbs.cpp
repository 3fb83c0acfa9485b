// FilesBBS: the lister, the tagging query and the multi-area walk.
#include "files/lists/files_bbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "files/lists/file_search.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/language_files.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "platform/application.h"

namespace vel {

// The files shown so far, and the sole owner of their records. The item at index k - 1 is the file
// shown with tag number k; the tagging code relies on that.
TRecordCollection* CurrentFileList = nullptr;

// Done here, while the items are still known as what they are.
TListedFileCollection::~TListedFileCollection() { TRecordCollection::Done(); }
// The cast gives back the type that was inserted, so each item must have been made with new as a
// TListedFile.
void TListedFileCollection::FreeItem(void* item) { delete static_cast<TListedFile*>(item); }

// Deletes the list before, so a pointer got from ListedFileAt must not be kept across this call.
void NewCurrentFileList() {
  delete CurrentFileList;
  CurrentFileList = new TListedFileCollection(100, 100);
}

void FreeCurrentFileList() {
  delete CurrentFileList;
  CurrentFileList = nullptr;
}

// Counts from 0 while the tag numbers count from 1: callers check the number against Count and
// pass it less one. The record still belongs to the list.
const TListedFile* ListedFileAt(int32_t index) {
  if (CurrentFileList == nullptr)
    return nullptr;
  return static_cast<const TListedFile*>(CurrentFileList->At(index));
}

namespace {

// Outside text (names and descriptions that uploads wrote) goes out as it is.
constexpr uint8_t kRaw = 16;
constexpr uint8_t kFull = 7; // macros, colour codes, "|" as a line end

// ---- state kept between calls: the page prompt and the query read it ----
int32_t g_next_tag = 1;
// True while shown files are added at the end of CurrentFileList. It turns false when the numbers
// wrap from 99 to 1; from then on a shown file takes the place of the one that had its number.
bool g_append = true;
// Whether the last ListFiles call was part of a multi-area walk. If so, a further multi-area call
// goes on with the tag numbers instead of starting at 1 again.
bool g_prev_multi = false;
bool g_multi = false;
bool g_full = false; // a one-area full listing: "*.*", not multi-area
std::string g_mask = "*.*";
// The masks of g_mask, split once for the whole list rather than for each
// of its entries.
std::vector<std::string> g_masks{"*.*"};
// One matching mask is enough, and with no masks at all nothing matches. ListFiles fills the
// masks, so it has to run before the entries are tested.
bool MatchesMask(std::string_view name) {
  for (const std::string& m : g_masks)
    if (MatchFileMask(name, m))
      return true;
  return false;
}
// Hands the description from PrintEntry or ShowFileEntry to WrapDescription, which takes no text
// of its own.
std::string g_desc;
int g_desc_width = 42;
int g_first_width = 43;
bool g_stopped = false;   // stopped at a prompt or aborted
// An abort sets g_stopped alone. ListFiles tells the two apart: after a stop at a page prompt it
// leaves out the tagging query, after an abort it still asks.
bool g_page_stop = false; // stopped at a page prompt
bool g_end_loop = false;
uint8_t g_color = 7; // the colour this unit set last

// ---- the tagging query's flags ----
bool g_refusal = false;
// These two flags keep each refusal text to one showing per query; TagFilesQuery clears them, and
// further files refused for the same reason pass without a word.
bool g_security_shown = false;
bool g_speed_shown = false;
// A negative value means no cap. TagFilesQuery sets it just before it tags and puts -1 back
// afterwards.
int32_t g_seconds_cap = -1; // the time to the event during a query

bool Terminated() { return plat::Application().Terminated(); }
std::string Prompt(const char* key) { return GetPrompt(LangPromptSlot(key)); }
void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }
void PutRaw(const std::string& s) {
  if (!s.empty())
    HookTable.HookWriteStr(s, kRaw);
}
void PutLine(const std::string& s, uint8_t flags) { HookTable.HookWriteLine(s, flags); }
// Remembers the colour, so that FileListPause can set it again after its prompt has changed it.
void Color(uint8_t attr) {
  g_color = attr;
  Put(HookTable.HookColorCode(attr), 0);
}
// A size right-aligned in 8 columns; a longer one is shown whole, not cut.
std::string SizeColumn(int32_t size) {
  const std::string text = NumToStr(size);
  return text.size() >= 8 ? text : PadLeft(text, 8);
}

// With paging off, FileListPause returns before it resets the count while PauseAfterLine goes on
// adding, so the count has to stop by itself at 255.
void CountOne() {
  if (LinesShown < 255)
    ++LinesShown;
}

bool CallerMeets(uint16_t level, const ShortString<26>& flags) {
  return CurrentUser.Security >= level && FlagsMatch(CurrentUser.Flags.str(), flags.str());
}

// The visible length of a language text: its colour codes ("\NN", "%NN")
// take no columns.
int VisibleLength(const std::string& s) {
  // The text "\14Hi|" gives 2: the three characters of the code are jumped over and the bar is not
  // counted. FileListPause pads its prompt by this length and TagFilesQuery sizes its input field
  // with it.
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == '\\' || s[i] == '%') && i + 2 < s.size() && std::isdigit(uint8_t(s[i + 1])) &&
        std::isdigit(uint8_t(s[i + 2]))) {
      i += 2;
      continue;
    }
    if (s[i] != '|')
      ++n;
  }
  return n;
}

// A negative value becomes 0 and one too large becomes 2147483647, so a file of 5 GB is shown and
// counted with that size instead of a wrapped one.
int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

// Each search starts again at the front, so a key that forms when the text closes up is removed
// too: with the key "FREE", "FRFREEEE" becomes "FREE" and then an empty text. An empty key is
// found everywhere and would keep the loop going for ever, hence the early return.
std::string RemoveAllOf(std::string s, const std::string& key) {
  if (key.empty())
    return s;
  for (std::size_t p; (p = s.find(key)) != std::string::npos;)
    s.erase(p, key.size());
  return s;
}

// "DD-MM-YYYY HH:MM" of a packed date-time, as the date filter compares.
std::string DateTimeText(uint32_t packed) {
  const TDateTimeRec dt = UnpackDateTime(packed);
  return FormatDateMask(dt, "DD-MM-YYYY") + " " + FormatDateMask(dt, "HH:II");
}

// Both ways give 12 columns, which keeps the columns after the name aligned: "LONGFILENAME.TXT"
// becomes "LONGFILENA..", and "README.TXT" gets two blanks.
std::string ShownName(const std::string& name) {
  if (name.size() >= 13)
    return name.substr(0, 10) + "..";
  return PadRightCh(name, ' ', 12);
}

// A line without a blank is returned whole, and one that begins with a blank gives an empty word.
std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// The lines of a list, each cut to a short string, in place of what `lines`
// held (its strings are reused: a scan reads thousands of lists); false when
// it cannot be read.  A read error ends the list where it happened.
bool ReadListLines(const std::string& path, std::vector<std::string>& lines) {
  // Each failure empties `lines`, because the vector is reused and would otherwise still hold the
  // list of the area before.
  if (path.empty())
    return lines.clear(), false;
  // The list is opened by its name as written; only a name that is not
  // there is looked for without regard to case (a scan opens thousands).
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
    fd = ::open(ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return lines.clear(), false;
  struct stat st;
  // A directory can be opened for reading as well, so the kind of file is checked on the open
  // descriptor before anything is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lines.clear(), false;
  }
  // Read into the size the file has, and one byte more to see its end: a
  // short read is the end of a regular file, and asking again only costs
  // another call.
  thread_local std::string data;
  data.resize(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  std::size_t got = 0;
  for (;;) {
    // The buffer is full only when there is more to read than fstat told, for example because the
    // list has grown since. Doubling it lets the reading go on to the real end.
    if (got == data.size())
      data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
    if (got < data.size())
      break;
  }
  ::close(fd);
  std::size_t used = 0;
  std::size_t start = 0;
  // "ab\r\ncd" gives "ab" and "cd": the carriage return goes with its line feed, and a last line
  // without a line feed still counts. A line feed at the very end adds no empty line, since
  // `start` then equals `got`.
  while (start < got) {
    const char* at = static_cast<const char*>(std::memchr(data.data() + start, '\n', got - start));
    const std::size_t end = at != nullptr ? static_cast<std::size_t>(at - data.data()) : got;
    std::size_t len = end - start;
    if (len > 0 && data[start + len - 1] == '\r')
      --len;
    // What lies beyond 255 characters is dropped and does not become a line of its own, because
    // `start` moves past the line feed all the same.
    len = std::min<std::size_t>(len, 255);
    if (used < lines.size())
      lines[used].assign(data, start, len);
    else
      lines.emplace_back(data, start, len);
    ++used;
    start = end + 1;
  }
  // Drops the strings left over from a longer list read earlier.
  lines.resize(used);
  return true;
}

// Columns that are switched off give their room to the description: 9 for the size with its blank,
// and the length plus one for the counter and the date. With all of them on, a base of 42, an
// 8-character date and a 4-character counter mask, the width is 44 and the first line gets 40, as
// it shares its room with the counter.
void ComputeWidths(int base) {
  const int mask_len = static_cast<int>(MainConfig.DLCOUNTMASK.str().size());
  const int date_len = static_cast<int>(MainConfig.DATE_MASK.str().size());
  int w = base;
  if (date_len == 8)
    w += 2;
  if (MainConfig.LIST_OPTIONS_SIZE == 0)
    w += 9;
  if (MainConfig.LIST_OPTIONS_DLC == 0)
    w += mask_len + 1;
  if (MainConfig.LIST_OPTIONS_DATE == 0)
    w += date_len + 1;
  g_desc_width = w;
  g_first_width = mask_len == 0 ? w + 1 : w - mask_len;
}

// Wraps a text into lines of at most `width` characters at blanks; a word
// longer than a line is split.  The first line may have its own width.
std::vector<std::string> WrapText(const std::string& text, int first_width, int width) {
  // Words are taken with the blank that ends them, and a word joins a line only if one column
  // stays free. At width 8, "one two three" fills "one two " (4 + 3 + 1 is not above 8), and
  // "three" starts the next line (8 + 5 + 1 is). The blanks at the line ends come off at the very
  // end.
  std::vector<std::string> lines;
  std::string line;
  int cur = std::max(1, first_width);
  std::size_t i = 0;
  // The first flush ends the special width of the first line; from then on `width` holds. Both
  // widths are kept at 1 or more, or the splitting loops would cut off nothing and run for ever.
  auto flush = [&] {
    lines.push_back(line);
    line.clear();
    cur = std::max(1, width);
  };
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos)
      end = text.size() - 1;
    std::string word = text.substr(i, end - i + 1); // with its ending blank
    i = end + 1;
    while (static_cast<int>(word.size()) > cur && line.empty()) {
      line = word.substr(0, static_cast<std::size_t>(cur));
      word.erase(0, static_cast<std::size_t>(cur));
      flush();
    }
    if (!line.empty() &&
        static_cast<int>(line.size() + TrimSpaces(word).size()) + 1 > cur) // does not fit
      flush();
    // The flush above may have emptied the line, so a long word has to be split here as well. The
    // first loop only handles a word that met an empty line. At width 4, "abcdefghij" becomes
    // "abcd", "efgh" and "ij".
    while (static_cast<int>(word.size()) > cur && line.empty()) {
      line = word.substr(0, static_cast<std::size_t>(cur));
      word.erase(0, static_cast<std::size_t>(cur));
      flush();
    }
    line += word;
  }
  // An empty text still gives one empty line, so callers can count on at least one. A rest of
  // nothing but blanks after other lines is dropped.
  if (!TrimSpaces(line).empty() || lines.empty())
    lines.push_back(line);
  for (std::string& l : lines)
    l = StripTrailing(l);
  return lines;
}

// A stop at a prompt: the caller may have a message from another line.
void StopListing() {
  g_stopped = true;
  g_page_stop = true;
  HookTable.HookShowIncomingMessage();
}

// Counts the line itself and so asks the pause with false, or it would be counted twice. A false
// result means that the listing is over and g_stopped is set.
bool PauseAfterLine() {
  CountOne();
  if (!FileListPause(false)) {
    StopListing();
    return false;
  }
  if (HookTable.HookCheckAbort()) {
    g_stopped = true;
    return false;
  }
  return true;
}

// The continuation text of a shown entry, in chunks under the description.
void PrintContinuation(const std::string& tested, bool entry_had_counter) {
  const std::string mask = MainConfig.DLCOUNTMASK.str();
  const bool dlcount = MainConfig.DLCOUNT != 0;
  std::string text = ContinuationText(tested);
  if (dlcount) {
    // Tells whether the text still has to be moved right by the counter's width. With the counter
    // column shown, that is so when the entry had no counter of its own; with it hidden, when the
    // text does not already begin with as many blanks as the mask is long.
    const bool indent_missing =
        MainConfig.LIST_OPTIONS_DLC != 0
            ? !entry_had_counter
            : text.compare(0, mask.size(), std::string(mask.size(), ' ')) != 0;
    if (indent_missing && !mask.empty())
      text = std::string(mask.size() + 1, ' ') + text;
  }
  if (TrimSpaces(text).empty() && g_multi)
    return; // an empty line is not shown in a multi-area listing
  // With g_desc_width 44 and a 4-character counter mask this gives 45, otherwise 44 - 6 = 38. The
  // cursor then moves right by 78 less the width, 33 or 40 columns, so the chunks end at the same
  // right edge either way.
  const int width =
      std::max(1, dlcount && !mask.empty() ? g_desc_width - static_cast<int>(mask.size()) + 5
                                           : g_desc_width - 6);
  std::vector<std::string> chunks = WrapText(text, width, width);
  // WrapText returns at least one line, so this only shortens the vector and does not add an empty
  // line.
  if (MainConfig.CUT_LONGDESCS != 0)
    chunks.resize(1);
  Color(MainConfig.FLIST_DESCRIPTION);
  for (const std::string& c : chunks) {
    Put(HookTable.HookCursorRightCode(78 - width), 0);
    PutRaw(c);
    PutLine("", 0);
    if (!PauseAfterLine())
      return;
  }
}

struct TEntryFields {
  std::string Name; // upper-cased
  std::string Path;
  int32_t Size = 0;
  uint32_t Time = 0;
  std::string Desc;
};

// One shown entry (or a missing file's line).  False when the listing stops.
void PrintEntry(const TEntryFields& f, bool missing, bool next_is_cont, bool& any_listed,
                bool& single_line, bool& had_counter) {
  // `single_line` tells the caller whether one printed line is still to be counted. It becomes
  // false for a wrapped description, whose lines WrapDescription deals with, and when the listing
  // stops at the first prompt.
  single_line = true;
  if (!any_listed) {
    any_listed = true;
    if (g_multi || g_mask != "*.*") {
      PutLine("", 0);
      CountOne();
      CountOne();
      if (!FileListPause(false)) {
        StopListing();
        single_line = false;
        return;
      }
    }
  }
  const TMainConfig& c = MainConfig;
  const std::string date_mask = c.DATE_MASK.str();
  if (!missing) {
    // The tag column has two digits, so the number after 99 is 1 again.
    if (g_next_tag >= 100) {
      g_next_tag = 1;
      g_append = false;
    }
    Color(c.FLIST_TAGNUM);
    Put(PadLeftCh(NumToStr(g_next_tag), '0', 2) + " ", 0);
    Color(c.FLIST_FILENAME);
    PutRaw(ShownName(f.Name) + " ");
    if (c.LIST_OPTIONS_SIZE != 0) {
      Color(c.FLIST_SIZE);
      Put(SizeColumn(f.Size) + " ", 0);
    }
    if (CurrentFileList == nullptr)
      NewCurrentFileList();
    TListedFile rec{};
    rec.FileName = f.Path;
    // The area and group go into the record because a walk over many areas fills one list;
    // TagListedFile selects them again to check the limits of the right area.
    rec.FileArea = CurrentUser.FileArea;
    rec.FileGroup = CurrentUser.FileGroup;
    rec.FileSize = f.Size;
    const int32_t index = g_next_tag - 1;
    // After the wrap, number 5 replaces the item at index 4, so a typed number means the file last
    // shown with it. The list takes over the new record in both cases.
    if (!g_append && index < CurrentFileList->Count)
      CurrentFileList->ReplaceAt(index, new TListedFile(rec));
    else
      CurrentFileList->Insert(new TListedFile(rec));
    ++g_next_tag;
    if (c.LIST_OPTIONS_DATE != 0) {
      Color(c.FLIST_DATE);
      Put(FormatDateMask(UnpackDateTime(f.Time), date_mask) + " ", 0);
    }
  } else {
    // A missing file gets three blanks in place of a tag number and is not added to
    // CurrentFileList, so it cannot be tagged. Its notice is centred over the size and date
    // columns.
    Put("   ", 0);
    Color(c.FLIST_FILENAME);
    PutRaw(ShownName(f.Name));
    int width = (c.LIST_OPTIONS_SIZE != 0 ? 9 : 0) +
                (c.LIST_OPTIONS_DATE != 0 ? static_cast<int>(date_mask.size()) + 1 : 0);
    if (width != 0) {
      width += 3;
      const std::string text = Prompt("MISSING").substr(0, static_cast<std::size_t>(width));
      Put(CenterStr(text, ' ', width) + " ", 0);
    }
  }
  std::string desc = f.Desc;
  had_counter = false;
  // The counter is taken out of the description even when its column is hidden, or its raw form
  // would show up in the text. An entry without one is shown with the empty form of the mask, such
  // as "[00]" for "[##]".
  if (c.DLCOUNT != 0) {
    std::string counter;
    ExtractDlCounter(desc, 255, counter);
    had_counter = !counter.empty();
    if (counter.empty())
      counter = CounterMaskToText(c.DLCOUNTMASK.str());
    if (c.LIST_OPTIONS_DLC != 0 && !missing) {
      Color(c.FLIST_DLC);
      Put(counter + " ", 0);
    }
  }
  Color(c.FLIST_DESCRIPTION);
  g_desc = desc;
  // The description stays on one line if it fits, if descriptions are cut, or if long ones are cut
  // and a continuation line follows. Otherwise WrapDescription prints it from g_desc.
  if (static_cast<int>(desc.size()) <= g_first_width || c.CUT_DESCS != 0 ||
      (c.CUT_LONGDESCS != 0 && next_is_cont)) {
    PutRaw(desc.substr(0, static_cast<std::size_t>(std::max(0, g_first_width))));
    PutLine("", 0);
  } else {
    single_line = false;
    WrapDescription(false);
  }
}

// The description of an entry line of a files.bbs list.
std::string EntryDescription(const std::string& line, std::size_t name_len) {
  const std::size_t n = MainConfig.LONG_DESC_POS;
  // Aligned lists keep their descriptions at column N + 1; a description
  // that begins anywhere else is taken whole, so no text is ever cut off.
  if (name_len < n) {
    // At least 15 columns are looked at even when LONG_DESC_POS is smaller, so a text that starts
    // close behind a short name is not taken for an aligned one.
    const std::size_t upto = std::max<std::size_t>(15, n);
    bool blanks = true;
    for (std::size_t i = name_len; i < upto && i < line.size(); ++i)
      if (line[i] != ' ') {
        blanks = false;
        break;
      }
    // With LONG_DESC_POS 33, "A.ZIP" and 28 blanks, the text is taken from index 33. If it began
    // at index 20, the loop would meet a character that is no blank, and all that follows the name
    // would be trimmed and used. A line that ends before the column gives an empty description.
    if (blanks)
      return line.size() > n ? line.substr(n) : std::string();
  }
  return TrimSpaces(line.size() > name_len ? line.substr(name_len) : std::string());
}

bool IsBlankLine(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// The fields of a CD-LIST entry; false for a size that is not a count of
// bytes (a negative size would pass every limit).
bool CdListFields(const std::string& line, TEntryFields& f) {
  // The words of the line are the name, the size, the date and then the description. The caller
  // must have set f.Name already, because the path is built from it.
  const std::string size_word = ExtractWord(2, line, csBlank);
  const std::string date_word = ExtractWord(3, line, csBlank);
  if (size_word.empty() || size_word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int64_t size = 0;
  for (char ch : size_word) {
    // The limit is tested after each digit, so the sum cannot overflow however long the word is:
    // "3000000000" ends as 2147483647.
    size = size * 10 + (ch - '0');
    if (size > std::numeric_limits<int32_t>::max()) {
      size = std::numeric_limits<int32_t>::max();
      break;
    }
  }
  f.Size = static_cast<int32_t>(size);
  f.Time = DMYStrToPacked(date_word, MainConfig.DATE_MASK.str());
  const int pos = WordPosition(4, line, csBlank);
  f.Desc = pos > 0 ? TrimSpaces(line.substr(static_cast<std::size_t>(pos - 1))) : std::string();
  // Only the first directory of the area is used, and nothing is looked up on disk. The result is
  // false without a directory or when the path would be too long.
  const std::string dir = DirListItem(CurrentFileArea.DlPath.str(), 1);
  f.Path = AddBackSlash(dir) + f.Name;
  return !dir.empty() && f.Path.size() <= kMaxBuiltPathLen;
}

// An empty date lets everything pass, which is how a plain listing goes through the same code as a
// scan for new files.
bool PassesDate(uint32_t time, const std::string& since) {
  return since.empty() || CompareDateTimeStr(DateTimeText(time), since) == 1;
}

// Lists the download directories themselves; false when nothing matched.
bool ListRaw(const std::string& since, bool& any_listed) {
  struct THit {
    std::string Name, Path;
    int64_t Size;
    uint32_t Time;
  };
  // All hits are collected and the search is closed before the first one is printed. The loop runs
  // on the global LastFileError, which other file work during a prompt could change.
  std::vector<THit> hits;
  mSearchRec s;
  MFindFirst(CurrentFileArea.DlPath.str(), "*", faReadOnly | faHidden | faSysFile | faArchive, s);
  while (LastFileError == feOk) {
    const std::string name = s.Find.Name;
    if (!(s.Find.Attr & faDirectory) && MatchesMask(name) && !IsDeviceName(name) &&
        PassesDate(s.Find.Time, since))
      hits.push_back({name, s.FullPath, s.Find.Size, s.Find.Time});
    MFindNext(s);
  }
  MFindClose(s);
  if (hits.empty())
    return false;
  for (const THit& h : hits) {
    if (g_stopped || g_end_loop || Terminated())
      break;
    TEntryFields f{UpCaseStr(h.Name), h.Path, Saturate32(h.Size), h.Time, ""};
    bool single = true, had = false;
    PrintEntry(f, false, false, any_listed, single, had);
    if (g_stopped)
      break;
    // A one-line entry is counted here; the lines of a wrapped one were counted by
    // WrapDescription, so it only asks again.
    if (!FileListPause(single)) {
      StopListing();
      break;
    }
    if (HookTable.HookCheckAbort())
      g_stopped = true;
  }
  // True also when the caller stopped the listing: false is kept for an area without hits, for
  // which ListFiles shows its empty notice.
  return true;
}

void ListFilesBbs(const std::vector<std::string>& lines, const std::string& since,
                  bool& any_listed) {
  const bool cd_list = CurrentFileArea.FlistFormat == flCdList;
  // The download directory is read when the first entry matched: most
  // areas of a search list none.
  std::unique_ptr<TDirIndex> index;
  // What became of the last entry decides about the continuation lines below it: after a shown
  // entry they are printed, after a skipped one they are passed over in silence, and after neither
  // they are treated as comment lines.
  enum { kNone, kShown, kSkipped } after = kNone;
  bool had_counter = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (g_stopped || g_end_loop || Terminated())
      break;
    // Copies only where tabs are to be expanded: most lines have none.  The
    // first line is expanded itself; expanding leaves no tab behind.
    std::string expanded;
    const bool tabs = lines[i].find('\t') != std::string::npos;
    if (tabs)
      expanded = ExpandTabs(lines[i]);
    const std::string& line = tabs && i == 0 ? expanded : lines[i];
    const std::string& tested = tabs ? expanded : lines[i];
    bool counted_single = false; // the line was printed and counts as one
    bool asked = false;          // the pause was asked already
    // This has to come before the continuation test, since IsContinuationLine also accepts a line
    // of blanks that is long enough. In a one-area listing a blank line therefore ends the entry
    // above it.
    if (!g_multi && IsBlankLine(tested)) {
      PutLine("", 0);
      after = kNone;
      counted_single = true;
    } else if (after != kNone && IsContinuationLine(tested)) {
      if (after == kShown) {
        PrintContinuation(tested, had_counter);
        // PrintContinuation pauses after each line it prints, so the pause at the end of the loop
        // must not count this one again.
        asked = true;
      }
    } else if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      // Set before the tests, so that each `continue` below leaves the entry marked as skipped and
      // its continuation lines do not turn up under another file.
      after = kSkipped;
      TEntryFields f;
      const std::string word = FirstWord(line);
      // The mask and the device names take no regard of case: the name is
      // upper-cased only for an entry that matched.
      const std::string_view name = std::string_view(word).substr(0, 80);
      if (!IsBareFileName(name) || !MatchesMask(name) || IsDeviceName(name))
        continue;
      bool missing = false;
      if (cd_list) {
        f.Name = UpCaseStr(name);
        if (!CdListFields(line, f))
          continue;
      } else {
        TDirIndex::TEntry e;
        if (!index)
          index = std::make_unique<TDirIndex>(CurrentFileArea.DlPath.str());
        if (index->Find(word, e)) {
          f.Path = e.FullPath;
          f.Size = Saturate32(e.Size);
          f.Time = e.Time;
        } else {
          missing = true;
        }
      }
      // The description is made only for an entry that is shown.
      if (missing && (g_multi || MainConfig.LIST_OPTIONS_MISSING == 0))
        continue;
      if (!missing && !PassesDate(f.Time, since))
        continue;
      if (!cd_list) {
        f.Name = UpCaseStr(name);
        f.Desc = EntryDescription(line, word.size());
      }
      f.Desc = RemoveAllOf(f.Desc, MainConfig.DLFREE_KEY.str());
      // Looks one line ahead, because PrintEntry cuts the description when long ones are cut and a
      // continuation line follows.
      bool next_cont = false;
      if (i + 1 < lines.size()) {
        const std::string& next = lines[i + 1];
        next_cont = next.find('\t') == std::string::npos ? IsContinuationLine(next)
                                                         : IsContinuationLine(ExpandTabs(next));
      }
      bool single = true;
      PrintEntry(f, missing, next_cont, any_listed, single, had_counter);
      if (g_stopped)
        break;
      after = kShown;
      counted_single = single;
      asked = !single;
      if (!single && !FileListPause(false)) {
        StopListing();
        break;
      }
    } else {
      after = kNone;
      // Comment lines appear only when the whole of one area is listed; in a search they would
      // stand there without their files.
      if (g_full) {
        Color(MainConfig.FLIST_COMMENTS);
        PutRaw(tested);
        PutLine("", 0);
        counted_single = true;
      }
    }
    if (counted_single && !asked && !FileListPause(true)) {
      StopListing();
      break;
    }
    if (!g_stopped && HookTable.HookCheckAbort())
      g_stopped = true;
  }
}

} // namespace

// Goes back to the state before the first listing. The mask and the widths are left alone, since
// ListFiles sets them on each call.
void ResetFileListing() {
  g_next_tag = 1;
  g_append = true;
  g_prev_multi = false;
  g_multi = false;
  g_full = false;
  g_stopped = g_page_stop = g_end_loop = false;
  g_refusal = g_security_shown = g_speed_shown = false;
  g_seconds_cap = -1;
  FreeCurrentFileList();
}

// Each tab becomes four blanks wherever it stands, without regard to tab stops: "A\tB" becomes "A
// B". The result is cut to 255 characters like the lines of a list.
std::string ExpandTabs(const std::string& line) {
  if (line.find('\t') == std::string::npos)
    return line;
  std::string out;
  for (char c : line)
    if (c == '\t')
      out += "    ";
    else
      out += c;
  return out.substr(0, 255);
}

// A line continues an entry in two ways: it reaches column LONG_DESC_POS with nothing but blanks
// before it, or its first character after the blanks is LONG_DESC_CHAR. A mark of 0 or a blank
// turns the second way off. A long enough line of blanks passes the first, so callers that treat
// blank lines differently test for them beforehand.
bool IsContinuationLine(const std::string& line) {
  // Asked of every line of every list a scan reads: looked at in place.
  const std::size_t n = MainConfig.LONG_DESC_POS;
  const std::size_t first = line.find_first_not_of(' ');
  if (line.size() >= n && (first == std::string::npos || first >= n))
    return true;
  const char mark = MainConfig.LONG_DESC_CHAR;
  return mark != 0 && mark != ' ' && first != std::string::npos && line[first] == mark;
}

// An aligned line loses its first LONG_DESC_POS columns and keeps any further indent. A marked
// line is trimmed and loses its mark; if the counter column is shown it is moved right by the
// counter's width and one blank, so " +more" becomes "more" behind five blanks for the mask
// "[##]".
std::string ContinuationText(const std::string& line) {
  const std::size_t n = MainConfig.LONG_DESC_POS;
  std::string text;
  if (line.size() >= n && line.compare(0, n, std::string(n, ' ')) == 0) {
    text = line.substr(n);
  } else {
    text = TrimSpaces(line);
    if (!text.empty())
      text.erase(0, 1);
    if (MainConfig.DLCOUNT != 0 && MainConfig.LIST_OPTIONS_DLC != 0)
      text = std::string(CounterMaskToText(MainConfig.DLCOUNTMASK.str()).size() + 1, ' ') + text;
  }
  return RemoveAllOf(text, MainConfig.DLFREE_KEY.str());
}

// Lists the current area from its files.bbs list, or from the directories when `raw` is set or the
// list is unset or unreadable. A false result tells a walk over areas to stop, while an area
// without files returns true. `any_listed` is only ever set to true here, so the caller has to
// clear it.
bool ListFiles(const std::string& mask, const std::string& since_date, bool multi_area,
               bool& any_listed, bool raw) {
  // The numbers run on from area to area within one walk, so that each still leads to its own
  // file; any other call starts at 1.
  if (!(multi_area && g_prev_multi)) {
    g_next_tag = 1;
    g_append = true;
  }
  g_prev_multi = multi_area;
  g_multi = multi_area;
  g_stopped = g_page_stop = g_end_loop = false;
  ComputeWidths(42);
  // The mask is cut to 12 characters and then split, so "*.ZIP,*.ARJ" becomes two masks, either of
  // which may match.
  g_mask = mask.substr(0, 12);
  g_masks.clear();
  for (int i = 1, n = WordCount(g_mask, csBlankCommaBar); i <= n; ++i)
    g_masks.push_back(TrimSpaces(ExtractWord(i, g_mask, csBlankCommaBar)));
  g_full = mask == "*.*" && !multi_area;
  if (g_full) {
    HookTable.HookClearScreen();
    NewCurrentFileList();
    LinesShown = 1; // the count restarts as after ResetLineCount(0)
  } else if (CurrentFileList == nullptr) {
    NewCurrentFileList();
  }
  // The caller may pass `any_listed` as true already. Remembering that keeps the query and the
  // closing blank line for a call that listed the first file itself.
  const bool listed_before = any_listed;
  // Kept from area to area: a scan reads thousands of lists.
  thread_local std::vector<std::string> lines;
  const bool use_raw = raw || CurrentFileArea.FileList.empty() ||
                       !ReadListLines(CurrentFileArea.FileList.str(), lines);
  bool shown_any = false;
  if (use_raw) {
    if (!ListRaw(since_date, any_listed)) {
      if (g_full) {
        HookTable.HookPressEnter(Prompt("EMPTY_FAREA"));
        FreeCurrentFileList();
      }
      return true;
    }
  } else {
    ListFilesBbs(lines, since_date, any_listed);
  }
  shown_any = any_listed && !listed_before;
  if (Terminated())
    return false;
  if (g_full) {
    PutLine("", 0);
    if (shown_any && !g_page_stop) {
      TagFilesQuery();
      if (g_refusal && !Terminated())
        HookTable.HookPressEnter("");
    } else if (!shown_any) {
      HookTable.HookPressEnter(Prompt("EMPTY_FAREA"));
    }
    // The list of a full listing ends with its query. After a one-area search by mask it stays,
    // and its numbers can still be tagged.
    FreeCurrentFileList();
  }
  if (shown_any && !Terminated())
    PutLine("", 0);
  return !g_stopped;
}

// Returns true to go on and false to stop, and asks only when LinesShown has reached the screen
// height. Pass true for a line that nobody has counted yet. After the question the count starts
// again at 1.
bool FileListPause(bool count_line) {
  if (Terminated())
    return false;
  if (CurrentUser.More == 0)
    return true;
  if (count_line)
    CountOne();
  if (LinesShown < CurrentUser.ScreenLines)
    return true;
  LinesShown = 1;
  const uint8_t color = g_color;
  // The answer is told by its place among the keys: yes, no, Enter, digits.
  std::string yes_no = Prompt("YESNO_KEYS");
  if (yes_no.size() < 2)
    yes_no = "YN";
  // The position returned counts from 1: 1 is yes, 2 is no, 3 is Enter, and from 4 on come the
  // digits, so 7 means "3". A language text with fewer than two keys would shift these places,
  // hence the fallback above.
  const std::string keys = yes_no.substr(0, 2) + "\r0123456789";
  for (;;) {
    std::string prompt = "\r" + Prompt("FILES_MORE");
    // For this emulation the rest of the line is overwritten with blanks and the cursor is brought
    // back with as many backspaces: a visible length of 60 gives 19 of each. The others get a code
    // that clears to the end of the line.
    if (CurrentUser.Emulation == 1) {
      const int pad = std::max(0, 79 - VisibleLength(prompt));
      prompt += std::string(static_cast<std::size_t>(pad), ' ') +
                std::string(static_cast<std::size_t>(pad), '\b');
    } else {
      prompt += HookTable.HookClearEolCode();
    }
    const int pos = HookTable.HookWaitForKeys(prompt, keys);
    if (Terminated() || pos <= 0)
      return false;
    const char key = keys[static_cast<std::size_t>(pos - 1)];
    if (key >= '0' && key <= '9') {
      // The digit is already typed, so it is put back into the waiting input before TagFilesQuery
      // asks for the numbers. Afterwards the loop shows the page prompt again, since tagging does
      // not answer it.
      if (CurrentUser.HotKeys != 0)
        StuffedKeys = (StuffedKeys + key).substr(0, 80);
      else
        StackedCommand = (std::string(1, key) + StackedCommand).substr(0, 255);
      TagFilesQuery();
      if (Terminated())
        return false;
      Put("\r" + HookTable.HookClearEolCode(), 0);
      Color(color);
      continue;
    }
    Put("\r" + HookTable.HookClearEolCode(), 0);
    Color(color);
    // Only no, the second key, stops the listing; yes and Enter both go on.
    return pos != 2;
  }
}

// Prints g_desc by the widths that ComputeWidths left, so both must be set beforehand. With
// `no_pause` there are no page prompts, but an abort still ends it.
void WrapDescription(bool no_pause) {
  const TMainConfig& c = MainConfig;
  const int mask_len = static_cast<int>(c.DLCOUNTMASK.str().size());
  // With g_desc_width 44 and a 4-character mask, the lines after the first get 40 columns from
  // position 39 when DESC_UNDER_DLC is set, and otherwise 44 columns from position 34.
  const int rest_width =
      std::max(1, c.DESC_UNDER_DLC != 0 ? g_desc_width - mask_len : g_desc_width);
  std::vector<std::string> lines =
      WrapText(g_desc, std::max(1, g_first_width), std::min(rest_width, 70));
  if (lines.size() > 20)
    lines.resize(20); // the table holds twenty lines
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      Put(HookTable.HookCursorRightCode((c.DESC_UNDER_DLC != 0 ? 79 : 78) - rest_width), 0);
    }
    PutRaw(lines[i].substr(0, 70));
    PutLine("", 0);
    // The first line counts with its entry; each further one by itself.
    if (i > 0 || g_full)
      CountOne();
    if (!no_pause && !FileListPause(false)) {
      StopListing();
      return;
    }
    if (HookTable.HookCheckAbort()) {
      // Both flags are set, so the loops over the entries end as well and do not go on with the
      // next file.
      g_stopped = true;
      g_end_loop = true;
      return;
    }
  }
}

// ---- download counters ----

namespace {
// The first run of '#' and '*' in the mask: start and length.
bool CounterRun(const std::string& mask, std::size_t& start, std::size_t& len) {
  // For the mask "[##]" this gives start 1 and length 2. A mask without "#" or "*" has no place
  // for a number and returns false.
  start = mask.find_first_of("#*");
  if (start == std::string::npos)
    return false;
  std::size_t end = mask.find_first_not_of("#*", start);
  len = (end == std::string::npos ? mask.size() : end) - start;
  return true;
}
} // namespace

// The number is set right-aligned into the run; a free place becomes "0" under "#" and stays blank
// under "*". So 7 gives "[07]" for "[##]" and "[ 7]" for "[*#]". A number too long for the run is
// shown as 0, as is a negative one: 123 gives "[00]" for "[##]".
std::string FormatDlCounter(int64_t value, const std::string& mask) {
  std::size_t start = 0, len = 0;
  if (!CounterRun(mask, start, len))
    return mask;
  std::string digits = NumToStr(static_cast<long long>(std::max<int64_t>(0, value)));
  if (digits.size() > len)
    digits = "0";
  digits = std::string(len - digits.size(), ' ') + digits;
  for (std::size_t i = 0; i < len; ++i)
    if (digits[i] == ' ' && mask[start + i] == '#')
      digits[i] = '0';
  std::string out = mask;
  out.replace(start, len, digits);
  return out;
}

// The form of a counter that has no number yet: "[*#]" becomes "[ 0]". The length stays that of
// the mask, which the indents rely on.
std::string CounterMaskToText(const std::string& mask) {
  std::string out = mask;
  for (char& ch : out)
    if (ch == '#')
      ch = '0';
    else if (ch == '*')
      ch = ' ';
  return out;
}

// Only the start of the description is compared. A place for a digit also takes a blank, so "[ 7]
// Game" has a counter of the mask "[##]"; the other characters must be the same.
bool HasDlCounter(const std::string& description, const std::string& mask) {
  if (mask.empty() || description.size() < mask.size())
    return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const char m = mask[i], d = description[i];
    if (m == '#' || m == '*') {
      if (d != ' ' && !(d >= '0' && d <= '9'))
        return false;
    } else if (d != m) {
      return false;
    }
  }
  return true;
}

// Takes the counter out of `description` and gives it back in the form of the mask: with "[##]",
// "[12] Game" leaves "Game" and "[12]". The result only tells whether the mask's first character
// occurs in the text; whether a counter was taken shows in `counter_text`, which is empty if not.
bool ExtractDlCounter(std::string& description, int max_length, std::string& counter_text) {
  const std::string mask = MainConfig.DLCOUNTMASK.str();
  counter_text.clear();
  std::size_t start = 0, len = 0;
  if (mask.empty() || !CounterRun(mask, start, len))
    return false;
  const bool mark_found = description.find(mask[0]) != std::string::npos;
  // A mask that begins with a fixed character counts only at the very start, so a bracket later in
  // the text is left alone.
  if (start != 0 && (description.empty() || description[0] != mask[0]))
    return mark_found;
  const std::string digits =
      TrimSpaces(start < description.size() ? description.substr(start, len) : std::string());
  // Stays 0 when the place holds anything but digits, so "[ab]" is still removed and counts as
  // "[00]".
  int64_t value = 0;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
    value = std::strtoll(digits.c_str(), nullptr, 10);
  counter_text = FormatDlCounter(value, mask);
  const std::size_t from = description.find(mask[0]);
  // The search for the closing character starts one past the opening one; for a mask such as
  // "|##|" it would otherwise find the opening bar again.
  const std::size_t to = from == std::string::npos
                             ? from
                             : description.find(mask.back(), from + (mask.size() > 1 ? 1 : 0));
  if (from != std::string::npos && to != std::string::npos) {
    std::size_t n = to - from + 1;
    if (from + n < description.size() && description[from + n] == ' ')
      ++n;
    description.erase(from, n);
  }
  // A negative `max_length` means no limit.
  if (max_length >= 0 && description.size() > static_cast<std::size_t>(max_length))
    description.resize(static_cast<std::size_t>(max_length));
  return mark_found;
}

// Shows one file of the current area as its list describes it. The first line with that name wins,
// without regard to case. If the list cannot be read or has no such line, the bare name is
// printed.
void ShowFileEntry(const std::string& file_name) {
  const TMainConfig& c = MainConfig;
  const std::string want = UpCaseStr(TrimSpaces(file_name));
  std::vector<std::string> lines;
  if (!ReadListLines(CurrentFileArea.FileList.str(), lines)) {
    Color(c.FLIST_FILENAME);
    PutRaw(want);
    PutLine("", 0);
    return;
  }
  // There is no tag number in front here, so its three columns go to the description: 45 instead
  // of 42.
  ComputeWidths(45);
  // WrapDescription counts the first line of an entry only in a full listing, so the flag left by
  // an earlier listing has to be cleared.
  g_full = false;
  g_multi = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == ' ' || UpCaseStr(FirstWord(line)) != want)
      continue;
    TEntryFields f;
    f.Name = want;
    bool found = false;
    if (CurrentFileArea.FlistFormat == flCdList) {
      found = CdListFields(line, f);
    } else {
      f.Desc = EntryDescription(line, FirstWord(line).size());
      mSearchRec s;
      MFindFirst(CurrentFileArea.DlPath.str(), FirstWord(line),
                 faReadOnly | faHidden | faSysFile | faArchive, s);
      if (LastFileError == feOk) {
        found = true;
        f.Path = s.FullPath;
        f.Size = Saturate32(s.Find.Size);
        f.Time = s.Find.Time;
      }
    }
    f.Desc = RemoveAllOf(f.Desc, c.DLFREE_KEY.str());
    Color(c.FLIST_FILENAME);
    PutRaw(ShownName(want) + " ");
    if (found) {
      if (c.LIST_OPTIONS_SIZE != 0) {
        Color(c.FLIST_SIZE);
        Put(SizeColumn(f.Size) + " ", 0);
      }
      if (c.LIST_OPTIONS_DATE != 0) {
        Color(c.FLIST_DATE);
        Put(FormatDateMask(UnpackDateTime(f.Time), c.DATE_MASK.str()) + " ", 0);
      }
    } else if (c.LIST_OPTIONS_MISSING != 0 && c.LIST_OPTIONS_DATE != 0) {
      const int width = static_cast<int>(c.DATE_MASK.str().size()) + 14;
      Put(CenterStr(Prompt("MISSING").substr(0, static_cast<std::size_t>(width)), ' ', width) + " ",
          0);
    }
    std::string desc = f.Desc;
    if (c.DLCOUNT != 0) {
      std::string counter;
      ExtractDlCounter(desc, 255, counter);
      if (counter.empty())
        counter = CounterMaskToText(c.DLCOUNTMASK.str());
      if (c.LIST_OPTIONS_DLC != 0) {
        Color(c.FLIST_DLC);
        Put(counter + " ", 0);
      }
    }
    Color(c.FLIST_DESCRIPTION);
    g_desc = desc;
    const bool next_cont = i + 1 < lines.size() && IsContinuationLine(ExpandTabs(lines[i + 1]));
    if (static_cast<int>(desc.size()) <= g_first_width || c.CUT_DESCS != 0 ||
        (c.CUT_LONGDESCS != 0 && next_cont)) {
      PutRaw(desc.substr(0, static_cast<std::size_t>(std::max(0, g_first_width))));
      PutLine("", 0);
    } else {
      WrapDescription(true);
    }
    // Prints the continuation lines directly below the entry. The first blank line or other line
    // ends them, as a later one belongs to something else.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string tested = ExpandTabs(lines[j]);
      if (IsBlankLine(tested) || !IsContinuationLine(tested))
        break;
      Color(c.FLIST_DESCRIPTION);
      Put(HookTable.HookCursorRightCode(78 - g_desc_width + 6), 0);
      PutRaw(ContinuationText(tested));
      PutLine("", 0);
    }
    return;
  }
  Color(c.FLIST_FILENAME);
  PutRaw(want);
  PutLine("", 0);
}

// ---- tagging ----

bool TagRefusalShown() { return g_refusal; }

// Compares whole paths, without regard to case or outer blanks, so a file of the same name in
// another directory counts as a different one.
bool IsFileTagged(const std::string& path) {
  const std::string want = UpCaseStr(TrimSpaces(path));
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const auto* e = static_cast<const TTagEntry*>(TagList.At(i));
    if (e != nullptr && UpCaseStr(TrimSpaces(e->FileName)) == want)
      return true;
  }
  return false;
}

// Reads the list of the current area, so the area of the file must be selected first.
bool IsFreeDownload(const std::string& file_name) {
  const std::string key = MainConfig.DLFREE_KEY.str();
  const std::string want = UpCaseStr(TrimSpaces(file_name));
  if (want.empty() || key.empty() || CurrentFileArea.FileList.empty())
    return false;
  std::vector<std::string> lines;
  if (!ReadListLines(CurrentFileArea.FileList.str(), lines))
    return false;
  // The entry is the line whose first word is the name, as the lister reads
  // it: a name never finds the line of a longer or shorter one.
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
      continue;
    const std::string word = FirstWord(line);
    // The search starts behind the name, so a file whose own name contains the key is not free for
    // that. Only the entry line is looked at, not its continuation lines.
    if (UpCaseStr(word) == want)
      return line.find(key, word.size()) != std::string::npos;
  }
  return false;
}

// Tags the file shown with number n, counted from 1; a number outside the list is passed over. The
// checks run in a fixed order: already tagged, access, speed, presence on disk, download limit,
// time. This may leave another area selected, which TagFilesQuery puts right at its end.
void TagListedFile(int32_t n) {
  if (CurrentFileList == nullptr || n < 1 || n > CurrentFileList->Count)
    return;
  const TListedFile rec = *ListedFileAt(n - 1);
  // The group is selected before the area, as in ScanFileAreas. All checks below read
  // CurrentFileArea and need it to be the area of this file.
  if (rec.FileGroup != CurrentUser.FileGroup)
    SetCurrentFileGroup(rec.FileGroup);
  if (rec.FileArea != CurrentUser.FileArea)
    SetCurrentFileArea(rec.FileArea);
  const std::string path = rec.FileName;
  // A file already in the list (tagged before, or restored from the last
  // call) is neither added nor counted against the limits a second time.
  if (IsFileTagged(path))
    return;
  const std::string name = PathFileName(path);
  const TFileAreaRec& area = CurrentFileArea;
  if (!CallerMeets(area.DlLevel, area.DlFlags)) {
    if (!g_security_shown) {
      Put("\r" + HookTable.HookClearEolCode(), 0);
      PutRaw(name);
      Put(": ", 0);
      PutLine(Prompt("SECURITYLOW"), kFull);
      g_security_shown = true;
      g_refusal = true;
    }
    return;
  }
  const int32_t speed = HookTable.HookGetConnectSpeed();
  if (speed < area.MinSpeed && !LocalMode) {
    if (!g_speed_shown) {
      Put("\r" + HookTable.HookClearEolCode(), 0);
      PutLine(Prompt("TOO_SLOW"), kFull);
      g_speed_shown = true;
      g_refusal = true;
    }
    return;
  }
  int64_t size = rec.FileSize;
  // A CD-LIST entry keeps the size its list gives and is not looked up on disk. Any other file is
  // measured again now, and one that has gone since it was listed is dropped without a message.
  if (area.FlistFormat != flCdList) {
    struct stat st;
    const std::string p = ResolvePath(path);
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return;
    size = std::min<int64_t>(st.st_size, std::numeric_limits<int32_t>::max());
  }
  const bool free_dl = IsFreeDownload(UpCaseStr(name));
  const TUserRec& u = CurrentUser;
  // In KB, the file, today's downloads and the files already tagged must stay below the limit:
  // 2000 + 500 + 1000 needs a limit of at least 3501. Free files skip the test.
  if (!(free_dl || size / 1024 + u.TodayKB + TaggedBytes / 1024 < u.DLLimitKB ||
        MainConfig.DONTUSEDLLIMITWHENTAGGING != 0)) {
    Color(14);
    PutRaw(TrimSpaces(name));
    Put(": ", 0);
    PutLine(Prompt("DL_LIMIT_EXCEED"), kFull);
    g_refusal = true;
    return;
  }
  int64_t seconds = HookSecondsLeft();
  // The event bounds the time; a caller whose own time ends first keeps that.
  if (g_seconds_cap >= 0)
    seconds = std::min<int64_t>(seconds, g_seconds_cap);
  // A tenth of the speed is taken as bytes a second: 600 seconds at 28800 give 1728000 bytes, or
  // 1687.5 KB, which rounds to 1688. The file and all that is tagged or downloaded today must stay
  // below that.
  const int64_t kb_fit = std::llround(seconds * (speed / 10.0) / 1024.0);
  if (!((size + TaggedBytes) / 1024 + u.TodayKB < kb_fit ||
        MainConfig.DONTUSETIMELIMITWHENTAGGING != 0 || LocalMode || free_dl)) {
    Color(14);
    PutRaw(name);
    Put(": ", 0);
    PutLine(Prompt("DL_TIME_LIMIT"), kFull);
    g_refusal = true;
    return;
  }
  TTagEntry e{};
  e.FileName = path;
  e.FreeDownload = free_dl ? 1 : 0;
  e.FileSize = static_cast<int32_t>(size);
  e.FileArea = CurrentUser.FileArea;
  e.FileGroup = CurrentUser.FileGroup;
  TagList.Insert(CopyTagRecord(e));
  // Must grow with each insert, because both limits above add TaggedBytes to the next file. It
  // stops at the largest 32-bit value instead of turning negative.
  TaggedBytes = Saturate32(int64_t{TaggedBytes} + size);
  LogWrite(lvDebug, "Added file: \"" + path + "\"");
}

namespace {
// A number of a tag query; digits beyond any list count as its end.
int32_t QueryNumber(const std::string& digits) {
  int64_t v = 0;
  for (char ch : digits) {
    v = v * 10 + (ch - '0');
    if (v > 1000000)
      return 1000000;
  }
  return static_cast<int32_t>(v);
}
} // namespace

namespace {
// The caller's file area and group as they were: a tagged file of another
// area selects that one, and the caller comes back to exactly this place.
struct TSavedFileArea {
  // The initializers copy the state when the object is made, so it has to be made before anything
  // selects another area.
  uint16_t Area = CurrentUser.FileArea;
  uint16_t Group = CurrentUser.FileGroup;
  TFileAreaRec AreaRec = CurrentFileArea;
  TAreaGroupRec GroupRec = CurrentFileGroup;
  int32_t RecNo = CurrentFileAreaRecNo;
  void Restore() const {
    if (CurrentUser.FileArea == Area && CurrentUser.FileGroup == Group &&
        CurrentFileAreaRecNo == RecNo)
      return;
    // The group is selected first and the saved copies are written over it afterwards, so that
    // whatever the selection changed in these fields is put back too.
    if (CurrentUser.FileGroup != Group)
      SetCurrentFileGroup(Group);
    CurrentUser.FileArea = Area;
    CurrentUser.FileGroup = Group;
    CurrentFileArea = AreaRec;
    CurrentFileGroup = GroupRec;
    CurrentFileAreaRecNo = RecNo;
  }
};
} // namespace

// Asks for numbers, ranges and masks and tags what they name in CurrentFileList. Returns false
// only for an empty answer, which ends the repeated question in ScanFileAreas; a lost session
// returns true. The early returns come before any area has changed and so need no Restore.
bool TagFilesQuery() {
  const TSavedFileArea saved;
  g_refusal = g_security_shown = g_speed_shown = false;
  HookRefreshUserMacros();
  Put("\r" + HookTable.HookClearEolCode(), 0);
  const std::string prompt = Prompt("TAG_FILES_NUM");
  Put("\r" + prompt, kFull);
  std::string answer;
  HookTable.HookEditLine(answer, 255, std::max(1, 78 - VisibleLength(prompt)), 2);
  if (Terminated())
    return true;
  if (TrimSpaces(answer).empty())
    return false;
  // The answer stays on its line; what the tagging tells follows below it.
  PutLine("", 0);
  const int32_t to_event = HookSecondsToEvent();
  g_seconds_cap = to_event >= 0 ? to_event : -1;
  LogWrite(lvDebug, "Tagging files query: " + answer);
  const int words = WordCount(answer, csBlankComma);
  for (int w = 1; w <= words && !Terminated(); ++w) {
    const std::string word = ExtractWord(w, answer, csBlankComma).substr(0, 40);
    const int32_t count = CurrentFileList == nullptr ? 0 : CurrentFileList->Count;
    // A word of digits and dashes is read as a number or a range, anything else as a mask for the
    // listed names. A file named "123" can therefore not be picked by typing just its name.
    if (word.find_first_not_of("0123456789-") == std::string::npos) {
      const std::size_t dash = word.find('-');
      if (dash == std::string::npos) {
        TagListedFile(QueryNumber(word));
      } else {
        // "3-7" tags 3 to 7 and "-5" tags 1 to 5. In "3-" the missing end counts as 0, so nothing
        // is tagged, and of "2-4-9" only 2 to 4 are used. The end is held to the length of the
        // list.
        const int32_t from = std::max(1, QueryNumber(word.substr(0, dash)));
        std::string second = word.substr(dash + 1);
        second = second.substr(0, second.find('-'));
        const int32_t to = std::min(count, QueryNumber(second));
        for (int32_t k = from; k <= to; ++k)
          TagListedFile(k);
      }
    } else {
      for (int32_t k = 1; k <= count; ++k) {
        const TListedFile* f = ListedFileAt(k - 1);
        if (f != nullptr && MatchFileMask(PathFileName(f->FileName), word))
          TagListedFile(k);
      }
    }
  }
  g_seconds_cap = -1;
  saved.Restore();
  return true;
}

// ---- search and new-files scan ----

std::string NewFilesSince(uint8_t date_mode, const std::string& since_date) {
  // Returns the date from which files count as new, or the word "abort" when there is to be no
  // scan. Mode 1 takes the stored date, mode 2 the one passed in, and any other mode asks the
  // caller.
  const TUserRec& u = CurrentUser;
  int32_t day = u.LastCallDay;
  uint16_t time = u.LastCallTime;
  // The last scan is used only when so configured and when the caller has a valid scan date;
  // otherwise the last call stays the starting point.
  if (MainConfig.SEARCH_NEWFILE_AFTER == 1 && u.LastScanDay >= 1 && u.LastScanDay != kNoDate) {
    day = u.LastScanDay;
    time = u.LastScanTime;
  }
  int d = 0, m = 0, y = 0;
  DaysToDMY(day, d, m, y);
  const std::string def = PadLeftCh(NumToStr(d), '0', 2) + "-" + PadLeftCh(NumToStr(m), '0', 2) +
                          "-" + PadLeftCh(NumToStr(y), '0', 4) + " " + WordToHHMM(time);
  if (date_mode == 1)
    return def;
  if (date_mode == 2)
    return since_date;
  const bool yes = HookTable.HookAskYesNo(Prompt("FIND_NEW_FILES"), true, 0);
  if (Terminated())
    return "abort";
  if (yes)
    return def;
  // After a no, a date is asked for only if none was passed in; with one, the no ends the scan.
  if (!since_date.empty())
    return "abort";
  const std::string date_mask = MainConfig.DATE_MASK.str();
  const std::string answer =
      TrimSpaces(HookTable.HookPromptInput(Prompt("NEW_SINCE_DATE") + " (" + date_mask + "): ",
                                           static_cast<int>(date_mask.size()), 2, ""));
  if (Terminated() || answer.empty() || !ValidDateMask(answer, date_mask))
    return "abort";
  return ConvertDateMask(answer, date_mask, "DD-MM-YYYY");
}

void ScanFileAreas(const std::string& mask, bool new_files, uint8_t date_mode,
                   const std::string& since_date) {
  const TAreaWalk walk;
  const uint16_t saved_area = CurrentUser.FileArea;
  const uint16_t saved_group = CurrentUser.FileGroup;
  if (CurrentUser.Frames != 0 && !HookTable.HookGotoXYCode(1, 1).empty())
    HookTable.HookClearScreen();
  else
    PutLine("", 0);
  std::string since;
  if (new_files) {
    since = NewFilesSince(date_mode, since_date);
    // No area has been selected yet at this point, so there is nothing to restore.
    if (since == "abort")
      return;
    LogWrite(lvCall, GetMessageText(68));
  } else {
    LogWrite(lvDebug, "Search mask: \"" + mask + "\"");
  }
  PutLine("", 0);
  LinesShown = 1;
  NewCurrentFileList();
  // Holds record numbers, so an area that turns up in more than one group is listed only once.
  std::set<int32_t> scanned;
  g_next_tag = 1;
  g_append = true;
  g_stopped = false;
  bool found = false, stopped = false;
  SetCurrentFileGroup(1);
  const int32_t groups = std::max<int32_t>(1, VisibleFileGroups);
  for (int32_t g = 1; g <= groups && !stopped; ++g) {
    SetCurrentFileGroup(g);
    // Read after the group has been selected, since the number of areas belongs to that group.
    const int32_t areas = VisibleFileAreas;
    for (int32_t a = 1; a <= areas && !stopped; ++a) {
      SetCurrentFileArea(a);
      if (CurrentFileAreaRecNo == 0)
        continue;
      const TFileAreaRec& area = CurrentFileArea;
      if (!(CurrentUser.Security >= area.ListLevel && CurrentUser.Security >= area.ShowLevel &&
            FlagsMatch(CurrentUser.Flags.str(), area.ListFlags.str())))
        continue;
      if (scanned.count(CurrentFileAreaRecNo) != 0)
        continue;
      if (new_files && area.ScanNewFiles == 0)
        continue;
      HookRefreshUserMacros();
      Put(HookTable.HookColorCode(static_cast<uint8_t>(9 + std::rand() % 6)) +
              Prompt("SCANFILEAREAS"),
          1 | 4);
      Put(HookTable.HookClearEolCode() + "\r", 0);
      HookSessionTick();
      scanned.insert(CurrentFileAreaRecNo);
      // Starts as false for each area, so that PrintEntry sets a blank line before the first file
      // of each one.
      bool any = false;
      // A scan for new files passes "*.*" and leaves `mask` aside. The multi-area flag keeps the
      // tag numbers running and holds back the query until all areas are done.
      const bool go_on = new_files ? ListFiles("*.*", since, true, any, false)
                                   : ListFiles(mask, "", true, any, false);
      if (Terminated())
        return;
      if (any) {
        found = true;
        CountOne();
      }
      if (!go_on || HookTable.HookCheckAbort())
        stopped = true;
    }
  }
  Put("\r" + HookTable.HookClearEolCode(), 0);
  // Done before the query, so that TagFilesQuery saves and restores the caller's own area and not
  // the last one scanned.
  SetCurrentFileGroup(saved_group);
  SetCurrentFileArea(saved_area);
  // A scan that was stopped keeps the old date, so the files it did not reach are still new next
  // time. The hour goes into the high byte: 14:30 is stored as 14 * 256 + 30 = 3614.
  if (new_files && !stopped) {
    uint16_t h = 0, mi = 0, s = 0, hs = 0;
    GetTime(h, mi, s, hs);
    CurrentUser.LastScanDay = TodayDays();
    CurrentUser.LastScanTime = static_cast<uint16_t>(h << 8 | mi);
  }
  // The question is repeated until the caller gives an empty answer. After a stopped scan it is
  // not asked at all.
  if (!found)
    HookTable.HookPressEnter(Prompt("NO_FILES_FOUND"));
  else if (!stopped)
    while (!Terminated() && TagFilesQuery()) {
    }
  // Clears the numbering and the multi-area mark, so that the next walk starts at 1 and does not
  // go on with the numbers of a list that is freed here.
  g_next_tag = 1;
  g_append = true;
  g_prev_multi = false;
  FreeCurrentFileList();
  HookRefreshUserMacros();
  LinesShown = 1;
}

} // namespace vel
