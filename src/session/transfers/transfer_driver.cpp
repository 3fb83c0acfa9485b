// Unit Protocol.
#include "session/transfers/transfer_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "files/lists/file_search.h"
#include "files/lists/files_bbs.h"
#include "files/lists/saved_tags.h"
#include "files/program_launcher.h"
#include "files/protocols/protocol_component.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/doors/doors.h"
#include "line/multiline/last_callers.h"
#include "line/window/protocol_events.h"
#include "line/window/sysop_controls.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "session/prompts.h"
#include "session/scripts/script.h"

namespace vel {

// Mode 0 is a bare receive whose file ends up as the msgtmp work file, with no crediting. Mode 1
// is an ordinary transfer with counters and credits. Mode 2 is an upload for one named user.
uint8_t TransferMode = 0;
// Set by the caller around TransferFiles and cleared by it afterwards. While set, uploads go to
// the current directory without the area's access or space checks, and AfterUpload is not run for
// them.
bool DirectTransfer = false;
// TagIndex counts from 1 and names the next entry to offer. CurrentTagIndex counts from 0 and
// names the entry being sent, or is -1 for a file outside the tag list.
uint16_t TagIndex = 1;
int32_t CurrentTagIndex = -1;
uint8_t LastTransferMode = 0;
std::string LastTransferSpec;
std::string PersonalRecipient;
std::string LocalFileName;
int32_t UploadSeconds = 0, UploadKilobytes = 0;
std::string TempTransferDir;
// Indexed by the key less the character 1, so key 7 reads element 6, which holds type 7.
// ProtocolNames is then indexed by that type, with 0 for none.
const uint8_t ProtocolKeyTypes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const char* const ProtocolNames[9] = {"None",   "XModem",  "XModemCRC", "XModem1K", "XModem1KG",
                                      "YModem", "YModemG", "ZModem",    "ZModem8K"};
const char* const DirectionNames[2] = {"DownLoad", "UpLoad"};
// Starts from 0 in each TransferFiles call, unlike the Call totals below, which it leaves
// standing.
int64_t BatchFinishedBytes = 0;
int32_t CallBytesSent = 0, CallUploadCount = 0, CallDownloadCount = 0;
std::string TransferResultLine;

namespace {

constexpr uint8_t kText = ofMacros | ofColors | ofBars;
// Parts the source path from its copy inside one TempCopies string. An entry without it is a plain
// copy path made for an external protocol.
constexpr char kListSep = static_cast<char>(255);
constexpr const char* kFailedMark = "user.veltrin.failed_upload";

// The file of a single-file send, offered once before the tag list.
std::string g_single_file;
// Goes false as soon as the file is offered. g_single_send stays true until FinishTransfer, which
// keeps NextFileToSend from going on to the tag list.
bool g_single_pending = false;

std::string P(int n) { return GetPrompt(n); }
std::string M(int n) { return GetMessageText(n); }
bool Terminated() { return plat::Application().Terminated(); }
void Write(const std::string& s) { HookTable.HookWriteStr(s, kText); }
void Line(const std::string& s) { HookTable.HookWriteLine(s, kText); }

// These keys run the built-in engine; another key runs an external program described by
// ProtocolDef.
bool InternalKey(char key) { return key >= '1' && key <= '8'; }

bool BooksUploads(int Direction, int Mode) {
  return Direction == 1 && (Mode == 1 || Mode == 2) && !DirectTransfer;
}
// Files received in full before the caller hung up are booked all the same.
void BookUploadsAfterHangUp(int Direction, int Mode) {
  if (BooksUploads(Direction, Mode) && UploadedFiles.Count > 0)
    AfterUpload();
}
// The Xmodem family, and an external protocol without batch, carry one file
// a transfer.
bool SingleFileProtocol(char key) {
  return (key >= '1' && key <= '4') || (!InternalKey(key) && !ProtocolDef.Batch);
}
// The protocol just selected wins; without one the user's stored choice is used, and 0 means that
// there is none.
char ProtocolKey() {
  return ProtocolDef.Key != 0 ? ProtocolDef.Key : static_cast<char>(CurrentUser.Protocol);
}

TTagEntry* TagAt(int32_t i) { return static_cast<TTagEntry*>(TagList.At(i)); }
std::string StrAt(const TItemCollection& c, int32_t i) { return ItemToShortString(c.At(i)); }

// Rounds to the nearest, halves upward for sizes: 511 bytes count as 0 KB, 512 as 1 and 1536 as 2.
// The result is cut to 32 bits.
int32_t RoundDiv(double a, double b) { return static_cast<int32_t>(std::lround(a / b)); }
int32_t Kb(int64_t bytes) { return RoundDiv(static_cast<double>(bytes), 1024.0); }

// The directory of a path resolved on disk, with "/": two spellings of one
// directory compare equal.
std::string ResolvedDir(const std::string& dir) {
  if (dir.empty())
    return {};
  std::error_code ec;
  const auto canon = std::filesystem::weakly_canonical(ResolvePath(dir), ec);
  return AddBackSlash(ec ? ResolvePath(dir) : canon.string());
}
// An empty path equals nothing, not even another empty one, so a directory left unset in the
// configuration cannot match.
bool SameDir(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && ResolvedDir(a) == ResolvedDir(b);
}

// Moves the user to an entry's file group and area; the guard brings the
// caller's own back.
struct TAreaKeeper {
  TAreaKeeper()
      : area(CurrentUser.FileArea), group(CurrentUser.FileGroup), rec(CurrentFileArea),
        group_rec(CurrentFileGroup), rec_no(CurrentFileAreaRecNo) {}
  void MoveTo(const TTagEntry& e) {
    if (e.FileArea <= 0)
      return;
    if (e.FileGroup != CurrentUser.FileGroup) {
      SetCurrentFileGroup(e.FileGroup);
      moved = true;
    }
    // Area numbers repeat from group to group, so after a change of group the area is loaded again
    // even when its number is the same.
    if (e.FileArea != CurrentUser.FileArea || moved) {
      SetCurrentFileArea(e.FileArea);
      moved = true;
    }
  }
  void Restore() {
    // Safe to call more than once: without a move it does nothing, and the destructor calls it
    // again on the way out.
    if (!moved)
      return;
    CurrentUser.FileArea = area;
    CurrentUser.FileGroup = group;
    CurrentFileArea = rec;
    CurrentFileGroup = group_rec;
    CurrentFileAreaRecNo = rec_no;
    moved = false;
  }
  ~TAreaKeeper() { Restore(); }
  uint16_t area, group;
  TFileAreaRec rec;
  TAreaGroupRec group_rec;
  int32_t rec_no;
  bool moved = false;
};

// "MMSSHH": the minutes, seconds and hundredths of the clock, unpadded.
std::string ClockStamp() {
  // Parts are joined without padding, so different times can give one name: 7 min 5 s 30
  // hundredths and 7 min 53 s 0 hundredths both give 7530. MakeLocalCopies therefore looks for an
  // existing file before it takes the name.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return NumToStr(tm.tm_min) + NumToStr(tm.tm_sec) + NumToStr(ts.tv_nsec / 10000000);
}

// The call's private directory for its copies; two nodes never share it.
std::string g_private_dir;
std::string PrivateCopyDir() {
  std::string& dir = g_private_dir;
  // The remembered directory is used again while it exists; after a clean-up removed it a new one
  // is made.
  if (!dir.empty() && DirExists(dir))
    return dir;
  std::string base = AddBackSlash(MainConfig.DOORINFODIR.str()) + "cl" + NumToStr(NodeNumber) +
                     "." + NumToStr(getpid()) + ".XXXXXX";
  // mkdtemp writes the random letters over the six X characters in place, so it needs a writable
  // buffer ending in a zero byte. It creates the directory open to its owner only. On failure the
  // empty result tells the caller that there is none.
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr)
    return {};
  dir = AddBackSlash(buf.data());
  return dir;
}

// A copy made for this call only: created exclusively, never over a file.
bool CopyExclusive(const std::string& from, const std::string& to) {
  return CopyFileTo(from, to, true);
}

std::string CurrentDir() {
  std::error_code ec;
  return AddBackSlash(std::filesystem::current_path(ec).string());
}

// The receive directory of the running upload.
std::string g_receive_dir;

// What one file list still has to count: the names sent, with a repeated name kept for each
// sending, and the format flag needed to rewrite that list.
struct TPendingCounts {
  std::vector<std::string> Names;
  bool CdList = false;
};
std::map<std::string, TPendingCounts> g_pending_counts; // by list path
bool g_in_transfer = false;

// Set while the batch runs; the counters are written when it ends, on every
// way out.
struct TTransferScope {
  TTransferScope() { g_in_transfer = true; }
  ~TTransferScope() {
    g_in_transfer = false;
    FlushDownloadCounters();
  }
};

// Refuses blanks, control bytes, quotes, path separators and the characters a shell would act on,
// because the name may become part of an external protocol's command. Bytes above 127 pass.
bool NameHasOnlyFileChars(const std::string& s) {
  for (unsigned char c : s)
    if (c < 33 || c == '"' || c == '\'' || c == '&' || c == '|' || c == '<' || c == '>' ||
        c == ';' || c == '`' || c == '$' || c == '/' || c == '\\' || c == 127)
      return false;
  return true;
}

// The file's existing entry in its directory, ignoring case; empty when none.
std::string ExistingNameInDir(const std::string& dir, const std::string& name) {
  std::error_code ec;
  const std::string want = UpCaseStr(name);
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec))
    if (UpCaseStr(e.path().filename().string()) == want)
      return e.path().filename().string();
  return {};
}

// The engine works from messages handled on this thread, so waiting without handling them would
// stop the transfer. The wait also ends when the call does.
void WaitWhileInProgress() {
  plat::TApplication& app = plat::Application();
  while (ProtocolComp != nullptr && ProtocolComp->GetInProgress() && !app.Terminated())
    app.HandleMessage();
}

// The longest the end of a call waits for a cancelled engine: its abort
// sends its cancel and drains its output, at most a few seconds.
constexpr int64_t kCancelWaitMs = 10000;

// The caller's program needs a moment to leave its protocol before it shows
// text again, and what it sent last is protocol, not keys.
void SettleLine() {
  if (ComPort == nullptr || !ComPort->IsOpen())
    return;
  ComPort->WaitOutputEmpty(5000);
  plat::TApplication& app = plat::Application();
  // A second without input from the caller, at most five.
  const int64_t give_up = plat::Clock().MonotonicMs() + 5000;
  int64_t quiet_until = plat::Clock().MonotonicMs() + 1000;
  while (plat::Clock().MonotonicMs() < std::min(quiet_until, give_up) && !app.Terminated()) {
    app.HandleMessage();
    if (ComPort->InBuffUsed() > 0) {
      ComPort->FlushInBuffer();
      quiet_until = plat::Clock().MonotonicMs() + 1000;
    }
  }
}

} // namespace

// Asks the engine to stop and then keeps handling messages until it has. Unlike
// WaitWhileInProgress it does not look at Terminated, because it must also work while the call is
// ending; the time limit bounds it instead.
void CancelRunningTransfer() {
  if (ProtocolComp == nullptr || !ProtocolComp->GetInProgress())
    return;
  ProtocolComp->CancelProtocol();
  // The engine reports the file it was moving through the component's log
  // event, on this thread's messages: they are handled until it is done.
  plat::TApplication& app = plat::Application();
  const int64_t give_up = plat::Clock().MonotonicMs() + kCancelWaitMs;
  while (ProtocolComp->GetInProgress() && plat::Clock().MonotonicMs() < give_up)
    app.HandleMessage();
  // One more round for messages still queued after the engine stopped.
  app.ProcessMessages();
}

namespace {

// Leaves ok true and PersonalRecipient set to a known user, or ok false when the caller gives an
// empty name or hangs up. A name set beforehand is tested first without asking. The exits use
// break so that the input character set is always put back.
void AskRecipient(bool& ok) {
  ok = false;
  SetInputCharSet(MainConfig.CAPITALIZENAMES != 0 ? 2 : 0, UserNameCharSet());
  for (;;) {
    if (PersonalRecipient.empty()) {
      Write(P(191));
      std::string name;
      HookTable.HookInputLine(name, 36, 36, efEmptyOk);
      PersonalRecipient = TrimSpaces(name);
      if (Terminated() || PersonalRecipient.empty())
        break;
    }
    if (!UserExists(PersonalRecipient, MainConfig.ALIASES != 0)) {
      Write("|" + P(111));
      HookTable.HookWriteStr(PersonalRecipient, ofRaw);
      Line(P(112) + "|");
      PersonalRecipient.clear();
      continue;
    }
    TUserRec rec{};
    FindUser(PersonalRecipient, rec, MainConfig.ALIASES != 0);
    // The spelling in the user's record replaces what was typed, since AfterUpload uses this name
    // to find the recipient's tag file.
    PersonalRecipient = rec.Name.str();
    ok = true;
    break;
  }
  SetInputCharSet(0, AllInputChars());
}

// Runs the program and then reads its log, the only sign of which files went through. Without a
// readable log nothing is booked. For uploads the log's claims are checked against the disk; for
// downloads they are matched to the tag list or the named file.
void RunExternalProtocol(uint8_t Direction, const std::string& FileSpec) {
  const std::string log_path = ProtocolDef.LogPath;
  // An old log is removed first, or its lines would be booked again for this transfer.
  if (!log_path.empty())
    EraseFile(log_path);
  const std::string keyword = Direction == 1 ? ProtocolDef.UlKeyword : ProtocolDef.DlKeyword;
  const std::string door_dir = MainConfig.DOORINFODIR.str();
  const std::string back = CurrentDir();
  // The receive directory (or the named file) is known before the program
  // runs, so only files it wrote there are booked.
  std::set<std::string> before;
  std::error_code ec;
  if (Direction == 1)
    for (const auto& e : std::filesystem::directory_iterator(g_receive_dir, ec))
      before.insert(e.path().filename().string());
  const time_t started = std::time(nullptr);
  if (ComPort != nullptr)
    ComPort->SetBinaryLine(true);
  if (Direction == 1) {
    // The program is given either the full name from AskUploadName or, for a batch protocol, the
    // receive directory.
    if (LocalFileName.empty())
      LocalFileName = g_receive_dir;
    ChDirNoSlash(door_dir);
    const std::string cmd = ReplaceAll(ProtocolDef.UlCommand, "*U", QuoteArg(LocalFileName));
    ProtocolProgramRun = true;
    HookTable.HookRunExternal(HookTable.HookBuildDoorCmdLine(cmd), false, true);
    ProtocolProgramRun = false;
    ChDirNoSlash(back);
  } else {
    {
      // The inner block closes the list, and so writes it out, and restores the caller's area
      // before the program starts to read it.
      std::ofstream list(ProtocolDef.ListPath, std::ios::binary | std::ios::trunc);
      TAreaKeeper keeper;
      if (!FileSpec.empty())
        list << FileSpec << "\r\n";
      for (int32_t i = 0; i < TagList.Count && FileSpec.empty(); ++i) {
        const TTagEntry& e = *TagAt(i);
        keeper.MoveTo(e);
        // A file of a copied area is listed by its copy's path. The same choice is made again when
        // the log is read, or the names would not match.
        if (CurrentFileArea.CopyLocal != 0 && e.FileArea > 0 && !TempTransferDir.empty())
          list << TempTransferDir << PathFileName(e.FileName) << "\r\n";
        else
          list << e.FileName << "\r\n";
      }
    }
    ChDirNoSlash(door_dir);
    ProtocolProgramRun = true;
    HookTable.HookRunExternal(HookTable.HookBuildDoorCmdLine(ProtocolDef.DlCommand), false, true);
    ProtocolProgramRun = false;
    EraseFile(ProtocolDef.ListPath);
    ChDirNoSlash(back);
  }
  SettleLine();
  if (ComPort != nullptr)
    ComPort->SetBinaryLine(false);
  std::ifstream in(log_path, std::ios::binary);
  if (log_path.empty() || !in) {
    LogWrite(lvError, M(6) + log_path + M(7));
    return;
  }
  LogWrite(lvDebug, ("Reading protocol log file " + log_path).substr(0, 106));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::string name;
    if (!ProtocolLogFileName(line, keyword, ProtocolDef.WordOffset, name)) {
      LogWrite(lvDebug, "Line \"" + line + "\" ignored");
      continue;
    }
    LogWrite(lvDebug, "File name is: " + name);
    if (Direction == 1) {
      // Booked only as a regular file this transfer wrote into the receive
      // directory: a log names what it likes.  (The change time, not the
      // modification time a receiver copies from the sender.)
      const std::string bare = PathFileName(name);
      if (!IsBareFileName(bare))
        continue;
      const std::string real = ExistingNameInDir(g_receive_dir, bare);
      if (real.empty() || before.count(real) != 0)
        continue;
      const std::string path = AddBackSlash(g_receive_dir) + real;
      struct stat st {};
      // Two seconds of slack are allowed for coarse clocks: with a start at 100, a change time of
      // 98 is taken and one of 97 is not. lstat does not follow a link, so a link is refused as no
      // regular file.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ctime + 2 < started)
        continue;
      LogWrite(lvTransfer, "!R: " + M(6) + TrimSpaces(FitPath(path, 40)));
      BookUploadedFile(path, static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX)), 0);
    } else {
      // Some logs give only a bare name. It is looked up in the current area's directories to get
      // a full path that can equal a tag's.
      if (PathFileName(name) == name) {
        mSearchRec sr;
        MFindFirst(CurrentFileArea.DlPath.str(), name, faReadOnly | faArchive, sr);
        if (LastFileError == 0)
          name = sr.FullPath;
        MFindClose(sr);
      }
      for (int32_t i = 0; i < TagList.Count && FileSpec.empty(); ++i) {
        const TTagEntry& e = *TagAt(i);
        std::string listed = e.FileName;
        TAreaKeeper keeper;
        keeper.MoveTo(e);
        if (CurrentFileArea.CopyLocal != 0 && e.FileArea > 0 && !TempTransferDir.empty())
          listed = TempTransferDir + PathFileName(listed);
        keeper.Restore();
        if (listed == "!" || UpCaseStr(listed) != UpCaseStr(name))
          continue;
        LogWrite(lvTransfer, "!S: " + M(6) + name);
        BookSentFile(static_cast<int32_t>(FileSizeOf(listed)), i);
      }
      if (!FileSpec.empty() && UpCaseStr(FileSpec) == UpCaseStr(name)) {
        LogWrite(lvTransfer, "!S: " + M(6) + name);
        // The index -1 books the bytes without touching a tag.
        BookSentFile(static_cast<int32_t>(FileSizeOf(FileSpec)), -1);
      }
    }
  }
}

// Copies the tagged files whose area asks for it. An external program needs each copy under its
// real name in one directory. For the engine the copies get stamped names and are recorded
// together with their source, by which NextFileToSend finds them. A failed copy is logged and the
// loop goes on.
void MakeLocalCopies(bool external) {
  TAreaKeeper keeper;
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const TTagEntry& e = *TagAt(i);
    if (e.FileArea <= 0)
      continue;
    keeper.MoveTo(e);
    if (CurrentFileArea.CopyLocal == 0)
      continue;
    const std::string src = e.FileName;
    std::string copy;
    if (external) {
      if (TempTransferDir.empty())
        TempTransferDir = PrivateCopyDir();
      copy = TempTransferDir + PathFileName(src);
      if (!TempTransferDir.empty())
        CollectionInsertString(TempCopies, copy);
    } else {
      const std::string dir = PrivateCopyDir();
      if (!dir.empty()) {
        for (int tries = 0; tries < 100; ++tries) {
          copy = dir + ClockStamp() + "cl.vel";
          if (!IsFilePresent(copy))
            break;
        }
        CollectionInsertString(TempCopies, src + kListSep + copy);
      }
    }
    if (copy.empty() || !CopyExclusive(src, copy)) {
      LogWrite(lvError, "Ooops... CopyLocal error happened.");
      LogWrite(lvError, copy.empty()
                            ? "No private copy directory in " + MainConfig.DOORINFODIR.str()
                            : src + " -> " + copy + " (error " +
                                  NumToStr(static_cast<int32_t>(LastFileError)) + ")");
    }
  }
}

bool AskUploadName() {
  std::string answer;
  // A device name fails the test below on purpose, so the first round falls through to the
  // question.
  std::string name = "com1";
  for (;;) {
    if (!(IsDeviceName(name) || !NameHasOnlyFileChars(name) || !IsBareFileName(name)))
      break;
    answer = TrimSpaces(HookTable.HookPromptInput(P(166), 13, efEmptyOk, ""));
    if (Terminated() || answer.empty())
      return false;
    // Only the last part of the answer is kept, so a typed path cannot lead out of the receive
    // directory.
    name = PathFileName(answer);
  }
  LocalFileName = AddBackSlash(g_receive_dir) + name;
  return true;
}

} // namespace

// ---- the driver ----

void FlushDownloadCounters() {
  // Each list is rewritten once with all its pending names. The map is then cleared, so a second
  // call adds nothing.
  for (const auto& [list, pending] : g_pending_counts)
    BumpDownloadCounters(pending.Names, list, MainConfig.DLCOUNTMASK.str(), pending.CdList);
  g_pending_counts.clear();
}

bool ProtocolLogFileName(const std::string& line, const std::string& keyword, uint8_t word_offset,
                         std::string& name) {
  // The keyword must match in case, and the name is the word after word_offset others. With
  // keyword Rcvd, the line Rcvd a.zip 1200 gives A.ZIP for offset 0 and 1200 for offset 1. An
  // empty keyword matches no line.
  const size_t at = keyword.empty() ? std::string::npos : line.find(keyword);
  if (at == std::string::npos)
    return false;
  name = UpCaseStr(
      TrimSpaces(ExtractWord(word_offset + 1, line.substr(at + keyword.size()), TCharSet(" ,"))));
  return true;
}

std::string TransferReceiveDir() { return g_receive_dir; }

void ShowDownloadInstructions() {
  HookTable.HookClearScreen();
  Line(P(177));
  Line(P(178));
  if (!LocalMode && !DirectTransfer) {
    Line(P(179));
    Line(P(180));
  }
}

bool CheckUploadSpace(const std::string& directory) {
  if (MainConfig.UPLOAD_SPACE == 0)
    return true;
  struct statvfs vs {};
  // This value stands when the file system cannot be asked: it counts as just under 2 GB free.
  int64_t free_bytes = INT32_MAX;
  if (::statvfs(ResolvePath(directory).c_str(), &vs) == 0)
    free_bytes = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
  if (free_bytes < 0)
    free_bytes = INT64_MAX;
  // Both figures must be below the limit. The rounded one has 32 bits and does not fit a large
  // disk: 4 TB is 4294967296 KB. The 64-bit division beside it keeps such a disk from being taken
  // for a full one.
  if (RoundDiv(static_cast<double>(free_bytes), 1024.0) < MainConfig.UPLOAD_SPACE &&
      free_bytes / 1024 < MainConfig.UPLOAD_SPACE) {
    HookTable.HookPressEnter(P(162));
    return false;
  }
  return true;
}

namespace {
int32_t g_saved_tagged = 0;
bool g_single_send = false;
} // namespace

void FinishTransfer() {
  // Undoes what a transfer set up, and may be called when little or nothing was. TaggedBytes is
  // brought back only after a single-file send, whose own size stood in its place; clearing
  // g_single_send makes a second call harmless.
  DeleteTempCopies();
  if (g_single_send) {
    TaggedBytes = g_saved_tagged;
    g_single_send = false;
    RefreshUserMacros();
  }
  g_single_pending = false;
  g_single_file.clear();
}

void TransferFiles(const std::string& FileSpec, uint8_t Direction, uint8_t Mode) {
  // Everything left from an earlier transfer is reset before the first question, since the early
  // returns below would otherwise leave old values for the booking.
  UploadSeconds = UploadKilobytes = 0;
  BatchFinishedBytes = 0;
  TransferDirection = Direction;
  TransferMode = Mode;
  TagIndex = 1;
  CurrentTagIndex = -1;
  const uint16_t saved_area = CurrentUser.FileArea;
  LastTransferSpec = FileSpec.substr(0, 255);
  LastTransferMode = Mode;
  UploadedFiles.Done();
  g_single_send = false;
  g_single_pending = false;

  if (!LocalMode)
    HookTable.HookSelectProtocol(static_cast<char>(CurrentUser.Protocol));
  if (Terminated())
    return;
  // A remote caller without a protocol ends here, before copies or receive directories are
  // prepared.
  const char key = ProtocolKey();
  if (!LocalMode && key == 0)
    return;

  if (Mode == 2) {
    // In this mode the spec carries the recipient's name and not a directory.
    PersonalRecipient = FileSpec.substr(0, 36);
    bool ok = false;
    AskRecipient(ok);
    if (!ok)
      return;
  } else if (Direction == 1 && Mode != 0 && !DirectTransfer) {
    if (CurrentUser.Security < CurrentFileArea.UlLevel ||
        !FlagsMatch(CurrentUser.Flags.str(), CurrentFileArea.UlFlags.str())) {
      HookTable.HookPressEnter("|" + P(10));
      return;
    }
  }

  if (Direction == 0 && !FileSpec.empty()) {
    // TaggedBytes becomes the size of the one file, so the time estimate and the subtraction in
    // BookSentFile deal with that file alone. FinishTransfer puts the tag list's total back.
    g_saved_tagged = TaggedBytes;
    g_single_send = true;
    TaggedBytes = static_cast<int32_t>(FileSizeOf(FileSpec));
    g_single_file = FileSpec.substr(0, 255);
    g_single_pending = true;
  }
  if (Direction == 0 && !DirectTransfer)
    ShowDownloadInstructions();

  if (Direction == 1) {
    if (DirectTransfer)
      g_receive_dir = CurrentDir();
    else if (Mode == 2)
      g_receive_dir = MainConfig.PRIV_UPLOADS_DIR.str();
    else if (!FileSpec.empty())
      g_receive_dir = FileSpec;
    else
      g_receive_dir = CurrentFileArea.UlPath.str();
    // Made absolute and closed with a separator, because the current directory may change while an
    // external protocol runs and names are appended directly.
    g_receive_dir = AddBackSlash(ResolvePath(g_receive_dir));
    if (!DirectTransfer && !CheckUploadSpace(g_receive_dir)) {
      FinishTransfer();
      return;
    }
  }

  // A named file (a QWK packet) goes alone: the tag list waits for the
  // caller's own download.
  const bool single = Direction == 0 && !FileSpec.empty();
  // Copies are made only for the caller's own tag list going over a line; a local session copies
  // from the source itself.
  if (Direction == 0 && !DirectTransfer && !LocalMode && !single)
    MakeLocalCopies(!InternalKey(key));

  bool ran = false;
  std::optional<TTransferScope> batch;
  // Opens the batch. From here an early return still writes the download counters, through the
  // destructor of the scope.
  batch.emplace();
  if (LocalMode) {
    if (Direction == 1) {
      LocalUpload();
      ran = true;
    } else {
      ran = LocalDownload();
    }
    if (!ran)
      return;
  } else {
    HookTable.HookWriteStr("\n", 0);
    HookTable.HookLineBreak();
    HookTable.HookLineBreak();
    if (Direction == 1) {
      Write(P(80));
    } else {
      LogWrite(lvDebug, "DownLoad. Using " + ProtocolDef.Name + " protocol");
      LogWrite(lvDebug, NumToStr(single ? 1 : TagList.Count) +
                            " files selected, total size: " + SizeToStr(TaggedBytes));
      const int32_t speed = HookTable.HookGetConnectSpeed();
      LogWrite(lvDebug, "Estimated transfer time : " +
                            NumToStr(RoundDiv(
                                TransferSeconds(TaggedBytes, CurrentUser.LastCPS, speed), 60.0)) +
                            " min. at " + NumToStr(speed) +
                            " bps, average cps: " + NumToStr(CurrentUser.LastCPS));
      // The descriptions file sorts first in the tag list: a protocol that
      // carries one file would send it in place of the caller's file.
      if (!DirectTransfer && !single && !SingleFileProtocol(key))
        CollectTaggedDescriptions();
      Write(P(79));
    }

    LocalFileName.clear();
    // Xmodem sends no file name, so the caller is asked for one before the start. An external
    // protocol without batch is treated alike.
    if (Direction == 1 && SingleFileProtocol(key)) {
      if (!AskUploadName()) {
        FinishTransfer();
        return;
      }
    }

    if (InternalKey(key) && ProtocolComp != nullptr) {
      TCmProtocol& pc = *ProtocolComp;
      try {
        pc.SetProtocolType(static_cast<TProtocolType>(ProtocolKeyTypes[key - '1']));
      } catch (const EProtocolError& e) {
        LogWrite(lvError, e.what());
        FinishTransfer();
        return;
      }
      const std::string back = CurrentDir();
      if (Direction == 1)
        pc.SetDestinationDirectory(g_receive_dir);
      SetProtocolBoxCaption(" " + std::string(DirectionNames[Direction != 0 ? 1 : 0]) + " ");
      // A named file is the mask by itself. For a protocol without batch the first tag is set as
      // the mask, as it can carry no more than one.
      if (!FileSpec.empty())
        pc.SetFileMask(FileSpec);
      else if (TagList.Count > 0 && !pc.GetBatch())
        pc.SetFileMask(TagAt(0)->FileName);
      pc.SetZmodemRecover(key == '7' || key == '8');
      if (ComPort != nullptr)
        ComPort->SetBinaryLine(true);
      try {
        if (Direction == 1) {
          SetAppTitle("uploading files(s)");
          if (key >= '1' && key <= '4')
            pc.SetFileName(LocalFileName);
          pc.StartReceive();
        } else {
          pc.StartTransmit();
        }
        WaitWhileInProgress();
      } catch (const EProtocolError& e) {
        LogWrite(lvError, e.what());
      }
      // The line is left in binary mode until the caller's program has gone quiet; its last
      // protocol bytes are dropped before text starts again.
      SettleLine();
      if (ComPort != nullptr)
        ComPort->SetBinaryLine(false);
      ChDirNoSlash(back);
      if (Terminated())
        return BookUploadsAfterHangUp(Direction, Mode);
    } else if (!InternalKey(key)) {
      RunExternalProtocol(Direction, FileSpec);
      if (Terminated())
        return BookUploadsAfterHangUp(Direction, Mode);
    }
  }

  // Ends the batch here instead of at the return, so the counters are on disk before the uploads
  // are described and the scripts run.
  batch.reset();
  RemoveSentFiles();
  EraseFile(FileIdPath());
  // The caller's own area comes back before AfterUpload writes its entries.
  CurrentUser.FileArea = saved_area;
  if (Direction == 0)
    SetCurrentFileArea(CurrentUser.FileArea);
  if (BooksUploads(Direction, Mode))
    AfterUpload();
  if (Terminated())
    return;
  SessionWatchdog();
  HookTable.HookRunScript(Direction == 1 ? "upload" : "download");
  HookTable.HookRunScript2(Direction == 1 ? "upload" : "download");
  FinishTransfer();
}

// ---- the accounting ----

bool IsFailedUpload(const std::string& path) {
  // The mark counts only as exactly one byte holding the digit 1. A missing attribute, a longer
  // value or an error reads as not failed.
  char v = 0;
  return ::getxattr(path.c_str(), kFailedMark, &v, 1) == 1 && v == '1';
}

void MarkFailedUpload(const std::string& path, bool failed) {
  if (path.empty())
    return;
  // The mark lets AcceptIncomingFile take the same name again after a broken upload, even when
  // overwriting is off. Event 2 sets it, and event 1 removes it once the file is whole.
  if (failed)
    ::setxattr(path.c_str(), kFailedMark, "1", 1, 0);
  else
    ::removexattr(path.c_str(), kFailedMark);
}

bool NextFileToSend(std::string& FileName) {
  // The single file comes first and alone. Otherwise the tag list is walked from TagIndex, past
  // entries already marked as sent or removed. False ends the batch.
  if (g_single_pending) {
    g_single_pending = false;
    CurrentTagIndex = -1;
    FileName = g_single_file;
    SetAppTitle("downloading file " + DisplayPath(FileName, 30));
    return true;
  }
  if (g_single_send)
    return false;
  for (;;) {
    if (TagIndex < 1 || TagIndex - 1 >= TagList.Count)
      return false;
    // Stored before TagIndex moves on, so that the later log event books this entry and not the
    // next.
    CurrentTagIndex = TagIndex - 1;
    FileName = TagAt(CurrentTagIndex)->FileName;
    ++TagIndex;
    if (FileName != "!")
      break;
  }
  for (int32_t i = 0; i < TempCopies.Count; ++i) {
    const std::string entry = StrAt(TempCopies, i);
    const size_t sep = entry.find(kListSep);
    if (sep == std::string::npos || entry.substr(0, sep) != FileName)
      continue;
    // The caller receives the copy under the file's own name, in the call's
    // private directory.
    const std::string copy = entry.substr(sep + 1);
    // A directory for each index keeps two files of the same name from different areas apart:
    // entries 0 and 1 go to n0 and n1.
    const std::string moved = AddBackSlash(PathDirectory(copy)) + "n" + NumToStr(i) + "/";
    ::mkdir(moved.c_str(), 0700);
    const std::string target = moved + PathFileName(FileName);
    if (RenameFileTo(copy, target)) {
      // The entry is replaced at the same index with the new path, so BookSentFile and
      // DeleteTempCopies erase the copy where it now lies.
      CollectionFreeAt(TempCopies, i);
      TempCopies.InsertAt(i, NewShortStringItem(FileName + kListSep + target));
      FileName = target;
    } else {
      // A copy that is not there is not replaced by another file.
      LogWrite(lvError, "Ooops... CopyLocal error happened.");
      FileName = copy;
    }
    break;
  }
  SetAppTitle("downloading file " + DisplayPath(FileName, 30));
  return true;
}

// Decides on a name offered by the sender, and on success leaves the full path to write in
// FileName. The name rules come first, then the protected lists, then a file already there, and
// last the directories with special use.
bool AcceptIncomingFile(std::string& FileName) {
  auto refuse = [&] {
    LogWrite(lvExit, "File " + FileName + " not accepted");
    return false;
  };
  std::string dir = PathDirectory(FileName);
  if (dir.empty())
    dir = g_receive_dir;
  dir = AddBackSlash(dir);
  const std::string name = PathFileName(FileName);
  // A files.bbs word never holds a blank; devices and dot names are no
  // uploads; a path the system cannot name is never cut into another.
  if (name.empty() || IsDeviceName(name) || IsDeviceName(PathBaseName(name)) ||
      name.find(' ') != std::string::npos || !IsBareFileName(name) || name[0] == '.' ||
      (dir + name).size() > kMaxBuiltPathLen)
    return refuse();
  // A directory's own list is never an upload: the descriptions of the
  // uploads are added to it, and the lister reads it.
  const std::string list = CurrentFileArea.FileList.str();
  if (UpCaseStr(name) == "FILES.BBS" ||
      (!TrimSpaces(list).empty() && SameDir(dir, PathDirectory(list)) &&
       UpCaseStr(name) == UpCaseStr(PathFileName(list))))
    return refuse();
  // Case is ignored, so Readme.txt on disk stands in the way of README.TXT.
  const std::string existing = ExistingNameInDir(dir, name);
  if (!existing.empty()) {
    const std::string path = dir + existing;
    struct stat st {};
    const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A link or directory is never replaced. A regular file is replaced only when its own upload
    // failed before or when the configuration allows overwriting.
    if (!regular || !(IsFailedUpload(path) || MainConfig.UPLOAD_OVERWRITE != 0))
      return refuse();
    FileName = path; // the file replaced, as it is spelled on disk
  } else {
    FileName = dir + name;
  }
  const std::string ext = UpCaseStr(PathExtension(name));
  // In this directory an ordinary upload may only bring a REP file; the other modes are not held
  // to that.
  if (SameDir(dir, MainConfig.DOORINFODIR.str()) && ext != "REP" && TransferMode == 1)
    return refuse();
  if (SameDir(dir, MainConfig.SAVE_TAG_PATH.str()) && ext == "LST")
    return refuse();
  return true;
}

// Turns an engine event or a local copy into a log line and the bookings. Codes 1 to 3 are
// receives and 5 to 7 sends; 1 and 5 mean complete, 2 and 6 broken off after some bytes. Code 4
// and those outside 1 to 7 are ignored.
void LogTransferEvent(uint16_t LogCode) {
  if (LogCode == 0 || LogCode == 4 || LogCode > 7)
    return;
  std::string name, proto;
  int64_t length = 0, offset = 0, ticks = 0;
  if (ProtocolComp != nullptr && !LocalMode) {
    name = ProtocolComp->GetFileName();
    length = ProtocolComp->GetFileLength();
    offset = ProtocolComp->GetInitialPosition();
    ticks = ProtocolComp->GetElapsedTicks();
    proto = ProtocolNames[std::min<int>(ProtocolComp->GetProtocolType(), 8)];
  } else {
    name = LocalFileName;
    length = FileSizeOf(LocalFileName);
    proto = "LOCAL";
  }
  if (TransferMode == 0) {
    // The work file the caller of a bare receive reads; a sent file stays.
    if (LogCode == 1) {
      const std::string work = AddBackSlash(MainConfig.DOORINFODIR.str()) + "msgtmp.";
      EraseFile(work);
      RenameFileTo(name, work);
    }
    return;
  }
  const bool receive = LogCode <= 3;
  // The line starts with the protocol's first letter and the direction: ZR: for a Zmodem receive,
  // LS: for a local send.
  std::string line =
      std::string(1, proto[0]) + (receive ? "R: " : "S: ") + M(6) + TrimSpaces(FitPath(name, 40));
  int32_t cps = 0;
  if (LogCode == 1 || LogCode == 5) {
    if (offset != 0)
      line += " (from " + NumToStr(offset) + ")";
    line += " " + SizeToStr(length);
    // Elapsed time comes in ticks of 18.2 a second, and a resumed part is left out: 100000 bytes
    // from offset 10000 in 182 ticks is 90000 / 10 = 9000. Without ticks a tenth of the line speed
    // is shown.
    cps = ticks > 0 ? static_cast<int32_t>(std::lround((length - offset) / (ticks / 18.2)))
                    : RoundDiv(HookTable.HookGetConnectSpeed(), 10.0);
    line += " " + NumToStr(cps) + " CPS Ok";
  } else if (LogCode == 2 || LogCode == 6) {
    if (offset != 0)
      line += " (" + M(196) + " " + NumToStr(offset) + ")";
    const int64_t moved =
        ProtocolComp != nullptr && !LocalMode ? ProtocolComp->GetBytesTransferred() : 0;
    line += M(LogCode == 2 ? 115 : 117) + " " + M(197) + " " + NumToStr(moved);
  } else {
    line += M(LogCode == 3 ? 116 : 118);
  }
  TransferResultLine = line.substr(0, 100);
  if (ProtocolComp != nullptr)
    AddProtocolMemoLine(TransferResultLine);
  LogWrite(lvTransfer, TransferResultLine);
  if (LogCode == 1) {
    BookUploadedFile(name, static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)),
                     static_cast<int32_t>(ticks));
    MarkFailedUpload(name, false);
  } else if (LogCode == 5) {
    BookSentFile(static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)), CurrentTagIndex);
  } else if (LogCode == 2) {
    MarkFailedUpload(name, true);
  }
  // The stored rate is averaged with the new one, so 4000 followed by 6000 gives 5000; the first
  // measured rate is taken whole. Transfers without ticks leave it alone.
  if ((LogCode == 1 || LogCode == 5) && ticks > 0)
    CurrentUser.LastCPS = CurrentUser.LastCPS == 0 ? cps : RoundDiv(CurrentUser.LastCPS + cps, 2.0);
}

// The byte totals are booked for each sent file, but a file without a tag ends at the index test,
// before the user's download counters. For a tag the rest depends on CurrentFileArea, so the
// keeper first moves to the entry's area.
void BookSentFile(int32_t Size, int32_t Index) {
  CallBytesSent += Size;
  BatchFinishedBytes += Size;
  CallDownloadKB += Kb(Size);
  TaggedBytes -= Size;
  if (Index < 0 || Index >= TagList.Count)
    return;
  TTagEntry& e = *TagAt(Index);
  TAreaKeeper keeper;
  keeper.MoveTo(e);
  // Copied out now, because e.FileName is overwritten with the mark further down while the path is
  // still needed.
  const std::string path = e.FileName;
  if (!e.Owner.str().empty()) {
    // A personal file is erased once delivered, but only when it lies in the private upload
    // directory.
    if (SameDir(PathDirectory(path), MainConfig.PRIV_UPLOADS_DIR.str()))
      EraseFile(path);
  } else if (MainConfig.DLCOUNT != 0 && e.FileArea > 0) {
    TPendingCounts& list = g_pending_counts[CurrentFileArea.FileList.str()];
    list.CdList = CurrentFileArea.FlistFormat == flCdList;
    list.Names.push_back(PathFileName(path));
    // During a transfer the counters wait for the end of the batch: one
    // rewrite of each list, not one for every file.
    if (!g_in_transfer)
      FlushDownloadCounters();
  }
  if (CurrentFileArea.CopyLocal != 0 && !LocalMode && e.FileArea > 0) {
    // Frees the copy's disk space as soon as it is sent. Its entry stays in the list, so
    // DeleteTempCopies can still remove the directory it was in.
    for (int32_t i = 0; i < TempCopies.Count; ++i) {
      const std::string entry = StrAt(TempCopies, i);
      const size_t sep = entry.find(kListSep);
      if (entry.substr(0, sep) == path) {
        if (sep != std::string::npos)
          EraseFile(entry.substr(sep + 1));
        break;
      }
    }
  }
  // Marked and not freed, since the indexes of the running batch must not shift; RemoveSentFiles
  // frees it afterwards.
  e.FileName = "!";
  // Free files count in the call's bytes but do not use up the user's own download figures.
  if (e.FreeDownload == 0) {
    ++CurrentUser.Downloads;
    ++CallDownloadCount;
    CurrentUser.DownloadKB += Kb(Size);
    CurrentUser.TodayKB += Kb(Size);
  }
}

void BookUploadedFile(const std::string& FileName, int32_t Size, int32_t Ticks) {
  BatchFinishedBytes += Size;
  const std::string& name = FileName;
  // A bare receive and an upload inside the HatchWay add to the batch total only and earn nothing.
  if (TransferMode == 0 || HatchWayActive)
    return;
  if (TransferMode == 1) {
    ++CurrentUser.Uploads;
    ++CallUploadCount;
    CurrentUser.UploadKB += Kb(Size);
    CallUploadKB += Kb(Size);
    // Ticks are taken as 18 a second here, so 1800 ticks add 100 seconds. External protocols
    // report 0 ticks and so earn no time.
    UploadSeconds += RoundDiv(Ticks, 18.0);
    UploadKilobytes += Kb(Size);
  }
  if (TransferMode == 1 || TransferMode == 2)
    CollectionInsertString(UploadedFiles, name);
}

void RemoveSentFiles() {
  // Runs from the end, because freeing an entry moves the later ones down and would make a forward
  // loop skip some.
  for (int32_t i = TagList.Count - 1; i >= 0; --i) {
    const TTagEntry* e = TagAt(i);
    if (e == nullptr || e->FileName == "!" || e->FileArea == 0)
      TagList.FreeAt(i);
  }
  DeleteTempCopies();
  RefreshUserMacros();
}

void DeleteTempCopies() {
  while (TempCopies.Count > 0) {
    const std::string entry = StrAt(TempCopies, 0);
    const size_t sep = entry.find(kListSep);
    // A paired entry names its source first, and only the part after the separator may be erased.
    // rmdir removes nothing but an empty directory, so one that still holds other copies stays
    // until its last is gone.
    if (sep != std::string::npos) {
      const std::string copy = entry.substr(sep + 1);
      EraseFile(copy);
      ::rmdir(PathDirectory(copy).c_str());
    } else {
      EraseFile(entry);
    }
    CollectionFreeAt(TempCopies, 0);
  }
  if (!TempTransferDir.empty() && DirExists(TempTransferDir))
    ::rmdir(TempTransferDir.c_str());
  TempTransferDir.clear();
  // For an external protocol this is the directory just removed, so rmdir fails and the name is
  // kept. PrivateCopyDir then sees that it no longer exists and makes another.
  if (!g_private_dir.empty() && ::rmdir(g_private_dir.c_str()) == 0)
    g_private_dir.clear();
}

namespace {

// Descriptions are stored as text only: no control bytes, and never the key
// that makes a file free to download.
std::string CleanDescription(std::string d) {
  for (char& c : d)
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      c = ' ';
  const std::string key = MainConfig.DLFREE_KEY.str();
  if (!key.empty()) {
    // Searched again after each removal, as the remains can join into the key: with the key FREE,
    // the text FRFREEEE first becomes FREE and then nothing.
    for (size_t at; (at = UpCaseStr(d).find(UpCaseStr(key))) != std::string::npos;)
      d.erase(at, key.size());
  }
  return TrimSpaces(d);
}

void ClearCredits() {
  UploadSeconds = 0;
  UploadKilobytes = 0;
}

} // namespace

// Gives the time and size credits, then records the received files by mode, and ends with
// UploadedFiles and the credits empty, so a second call finds nothing to book.
void AfterUpload() {
  if (HatchWayActive) {
    UploadedFiles.Done();
    ClearCredits();
    return;
  }
  if (LastTransferMode == 1) {
    // Seconds are rounded to minutes before the factor: 150 seconds become 3 minutes, and with a
    // factor of 2 the caller gains 6, added to SecondsLeft as 360.
    const int32_t minutes = RoundDiv(UploadSeconds, 60.0) * MainConfig.UPLOAD_TIME_PLUS;
    const int32_t kb = MainConfig.UPLOAD_SIZE_PLUS * UploadKilobytes;
    // Booked whole before the caller is told, and once: a call that ends
    // while the lines are written books them no more at its end.
    ClearCredits();
    if (minutes > 0)
      CurrentUser.SecondsLeft += minutes * 60;
    if (kb > 0)
      CurrentUser.DLLimitKB += kb;
    if (minutes > 0)
      Line(P(150) + " " + NumToStr(minutes) + " " + P(146));
    if (kb > 0)
      Line(P(234) + " " + NumToStr(kb) + " " + P(235));
    if (minutes > 0 || kb > 0)
      HookTable.HookPressEnter("");
  }
  ClearCredits();
  // An ordinary upload into a named directory earns its credits above but gets no question and no
  // list entry.
  if (UploadedFiles.Count > 0 && LastTransferSpec.empty()) {
    if (LastTransferMode == 2) {
      const std::string list = SavedTagFile(PersonalRecipient);
      std::ofstream out(list, std::ios::binary | std::ios::app);
      if (out) {
        // Appended, so files waiting from earlier senders stay listed. A comment line names the
        // recipient, then each file has a line with the sender and the path.
        out << ("; " + PersonalRecipient).substr(0, 38) << "\r\n";
        for (int32_t i = 0; i < UploadedFiles.Count; ++i)
          out << ("*" + CurrentUser.Name.str()).substr(0, 37) << "|" << StrAt(UploadedFiles, i)
              << "\r\n";
      }
      if (!out) {
        UploadedFiles.Done();
        ClearCredits();
        return;
      }
    } else {
      for (int32_t i = 0; i < UploadedFiles.Count; ++i) {
        const std::string path = StrAt(UploadedFiles, i);
        const std::string name = PathFileName(path);
        std::string desc;
        if (MainConfig.DLCOUNT != 0 && !MainConfig.DLCOUNTMASK.str().empty())
          desc = TrimSpaces(CounterMaskToText(MainConfig.DLCOUNTMASK.str())) + " ";
        // A file the caller hung up before describing is booked as one
        // described by Enter alone: it is in the list, where the sysop sees
        // it, and what was half typed is no description.
        std::string typed;
        if (!Terminated()) {
          Write(P(114));
          HookTable.HookWriteStr(name, ofRaw); // a name the caller chose
          Write(": ");
          // The clock stands still while the caller types, so describing an upload costs no online
          // time.
          HookTable.HookFreezeTime();
          HookTable.HookInputLine(typed, 60, 60, 0);
          HookTable.HookUnfreezeTime();
        }
        const bool ended = Terminated();
        if (ended)
          typed.clear();
        desc += CleanDescription(typed);
        // A null time argument sets both file times to the present, in place of those the sender's
        // file carried.
        if (MainConfig.UPLOAD_AJUSTDATE != 0)
          ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        AppendFilesBbsEntry(AddBackSlash(CurrentFileArea.UlPath.str()) + "files.bbs",
                            UpCaseStr(name), desc);
        if (!ended)
          RunScriptWithCallerArguments("afterupl " + name);
      }
    }
  }
  // The paths go to this node's flag file for ordinary uploads, those into a named directory
  // included.
  if (UploadedFiles.Count > 0 && LastTransferMode == 1) {
    std::ofstream flag(NodeFlagPath("vel_file"), std::ios::binary | std::ios::app);
    for (int32_t i = 0; i < UploadedFiles.Count; ++i)
      flag << StrAt(UploadedFiles, i) << "\r\n";
  }
  UploadedFiles.Done();
  ClearCredits();
}

// Connects the engine to this file: it asks NextFileToSend for names, AcceptIncomingFile about
// offered files, and reports results to LogTransferEvent. It must run before the first engine
// transfer, or nothing would be offered, checked or booked here.
void InstallTransferHooks() {
  TransferNextFileProc = NextFileToSend;
  TransferAcceptProc = AcceptIncomingFile;
  TransferLogProc = LogTransferEvent;
  // The panel's total bar: this batch's finished files, not the whole call's.
  BatchDoneBytes = [] { return BatchFinishedBytes; };
  DoorProtocolKey = [] { return ProtocolDef.Key; };
}

} // namespace vel
