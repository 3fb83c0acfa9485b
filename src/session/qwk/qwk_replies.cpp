// Unit vQWK.
// QwkReply: a caller's reply packet ("<ID>.REP" holding "<ID>.MSG") taken
// apart in a directory of its own and every reply stored as the caller's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "files/archives/archive_formats.h"
#include "files/program_launcher.h"
#include "foundation/config/area_definitions.h"
#include "foundation/log.h"
#include "line/line_signals.h"
#include "session/messages/msg_common.h"
#include "session/messages/save_message.h"
#include "session/qwk/qwk.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

using namespace msgs;

namespace {

std::string Field(const std::string& bytes, std::size_t at, std::size_t width) {
  return TrimSpaces(bytes.substr(at, width));
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// What a reply brings is kept as a caller typing it would leave it: no
// control byte (an escape sequence, a bell, a terminal's colour or cursor
// code) reaches the bases and the next readers.  In the text a tab stays,
// and a ^A is left for the text rules (it never starts a control line).
bool TypedByte(char c, bool text) {
  const auto b = static_cast<uint8_t>(c);
  return (b >= 32 && b != 127) || (text && (b == 1 || b == 9));
}

std::string TypedText(const std::string& s) {
  std::string out;
  for (char c : s)
    if (TypedByte(c, false))
      out += c;
  return out;
}

void EndLine(std::vector<std::string>& lines, std::string& line) {
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  lines.push_back(line);
  line.clear();
}

// Text blocks to lines: E3 ends a line; a line longer than a stored line
// goes on in the next one.
std::vector<std::string> ReplyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (static_cast<uint8_t>(c) == kQwkLineEnd) {
      EndLine(lines, line);
      continue;
    }
    if (!TypedByte(c, true))
      continue;
    line += c;
    if (line.size() == 255)
      EndLine(lines, line);
  }
  // After the last line end comes the padding; a reader that ended its text
  // without one still has it kept.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\0'))
    line.pop_back();
  if (!line.empty())
    EndLine(lines, line);
  return lines;
}

bool ReplyPacketNameOk(const std::string& name) {
  if (name.empty() || name[0] == '-' || name[0] == '.')
    return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

} // namespace

// Only plain files count (a link to another file or anything else a packet
// holds is passed over, never followed).
bool ReadQwkReplyFile(const std::string& dir, const std::string& id, std::string& bytes) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (UpCaseStr(e.path().extension().string()) == ".MSG") {
      struct stat st {};
      const std::string n = e.path().filename().string();
      if (::lstat((dir + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(n);
      else
        LogWrite(lvError, "The QWK reply file is not a plain file: " + n);
    }
  std::sort(names.begin(), names.end());
  // A reader that left other files beside its replies names the reply
  // file after this system.
  const std::string own = UpCaseStr(id + ".MSG");
  const auto mine = std::find_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return UpCaseStr(n) == own; });
  if (mine != names.end())
    std::rotate(names.begin(), mine, mine + 1);
  if (names.empty())
    return false;
  const std::string path = dir + names.front();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    LogWrite(lvError, "The QWK reply file is not a plain file: " + names.front());
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok)
    LogWrite(lvError, "The QWK reply file is not a plain file: " + names.front());
  char buf[65536];
  ssize_t n = 0;
  while (ok && (n = ::read(fd, buf, sizeof buf)) > 0)
    bytes.append(buf, static_cast<std::size_t>(n));
  if (n < 0)
    ok = false;
  ::close(fd);
  return ok;
}

namespace {

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    // An archive may leave a directory the owner cannot enter.
    ::chmod(path.c_str(), 0700);
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
          names.push_back(n);
      }
      ::closedir(d);
    }
    for (const std::string& n : names)
      RemoveTree(path + "/" + n);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

constexpr int kMsgReplyPacketRefused = 420;

// A packet refused as a mail bomb is named to the caller; the upload's next
// packet is read all the same.
void TellRefusedPacket(const std::string& name) {
  const std::string text = M(kMsgReplyPacketRefused);
  const std::size_t at = text.find("%1");
  HookTable.HookWriteLine("", 0);
  HookTable.HookWriteStr(text.substr(0, at), ofColors);
  if (at != std::string::npos) {
    HookTable.HookWriteStr(name, ofRaw); // the caller named the packet
    HookTable.HookWriteStr(text.substr(at + 2), ofColors);
  }
  HookTable.HookWriteLine("", 0);
  HookTable.HookPressEnter("");
}

// The received reply packets of this upload, in the order they came.
std::vector<std::string> ReceivedReplyPackets(const std::string& dir) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < UploadedFiles.Count; ++i) {
    const std::string path = ItemToShortString(UploadedFiles.At(i));
    const std::string name = PathFileName(path);
    if (UpCaseStr(PathExtension(name)) != "REP")
      continue;
    struct stat st {};
    if (::lstat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

// A reply that was not stored, as the caller is told of it.
struct TRefusedReply {
  std::string Packet;
  int32_t Number = 0; // within its packet, from 1
  int32_t Conference = 0;
  std::string Subject;
  TQwkStoreResult Result = TQwkStoreResult::NotSaved;
};

constexpr int kMsgReplyNotPosted = 421;
constexpr int kMsgReplyNoSuchArea = 422;
constexpr int kMsgReplyNoAccess = 423;
constexpr int kMsgReplyNotSaved = 424;
constexpr int kMsgRepliesPosted = 425;
constexpr int kMsgMoreNotPosted = 426;
// Enough to see what went wrong on one screen; the count says the rest.
constexpr std::size_t kRefusalsNamed = 15;

// What the replies of one upload became.
struct TReplyOutcome {
  int32_t Stored = 0;
  int32_t Refused = 0;
  std::vector<TRefusedReply> Named; // the first kRefusalsNamed refused
};

// A text whose "%N" stand for outside words (the caller's packet names and
// subjects): the text is written with its colour codes, the words as they
// are.
void WriteWithWords(const std::string& text, const std::vector<std::string>& words) {
  std::size_t from = 0;
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] < '1' ||
        static_cast<std::size_t>(text[at + 1] - '1') >= words.size())
      continue;
    HookTable.HookWriteStr(text.substr(from, at - from), ofColors);
    HookTable.HookWriteStr(words[static_cast<std::size_t>(text[at + 1] - '1')], ofRaw);
    from = at + 2;
    at = from - 1;
  }
  HookTable.HookWriteStr(text.substr(from), ofColors);
}

int RefusalText(TQwkStoreResult result) {
  switch (result) {
  case TQwkStoreResult::NoSuchArea:
    return kMsgReplyNoSuchArea;
  case TQwkStoreResult::NoAccess:
    return kMsgReplyNoAccess;
  default:
    return kMsgReplyNotSaved;
  }
}

// The caller learns which replies did not reach an area and why, and how
// many of them did: a packet is never reported posted when it was not.
void TellReplyOutcome(const TReplyOutcome& outcome) {
  if (outcome.Refused == 0) {
    HookTable.HookPressEnter(L("REP_OK"));
    return;
  }
  HookTable.HookWriteLine("", 0);
  for (const TRefusedReply& r : outcome.Named) {
    WriteWithWords(M(kMsgReplyNotPosted), {NumToStr(r.Number), r.Packet, r.Subject,
                                           NumToStr(r.Conference), M(RefusalText(r.Result))});
    HookTable.HookWriteLine("", 0);
  }
  const int64_t unnamed = outcome.Refused - static_cast<int64_t>(outcome.Named.size());
  if (unnamed > 0) {
    WriteWithWords(M(kMsgMoreNotPosted), {NumToStr(unnamed)});
    HookTable.HookWriteLine("", 0);
  }
  HookTable.HookPressEnter(
      ReplaceAll(ReplaceAll(M(kMsgRepliesPosted), "%1", NumToStr(outcome.Stored)), "%2",
                 NumToStr(static_cast<int64_t>(outcome.Stored) + outcome.Refused)));
}

// One reply packet: unpacked alone in its own directory; its replies are
// counted into `outcome`, stored or refused.  False when no reply file was
// found or the packet unpacked to more than its share.
bool ImportReplyPacket(const std::string& recv_dir, const std::string& name,
                       TReplyOutcome& outcome) {
  // A packet that cannot be unpacked is never lost in silence: the sysop
  // learns why, the caller that it was not read.
  auto fail = [&](const std::string& why) {
    LogWrite(lvError, "QWK reply packet " + name + " not imported: " + why);
    HookTable.HookPressEnter(L("FILE_NAME") + name + L("COPY_ERROR"));
    return false;
  };
  const std::string unpack = MakeQwkPrivateDir(recv_dir, "u");
  if (unpack.empty())
    return fail("the unpack directory cannot be made in " + recv_dir + " (" + std::strerror(errno) +
                ")");
  if (!RenameFileTo(recv_dir + name, unpack + name)) {
    const std::string why = "it cannot be moved to " + unpack + " (error " +
                            NumToStr(static_cast<int32_t>(LastFileError)) + ")";
    RemoveQwkPrivateDir(unpack);
    return fail(why);
  }
  // The packet's own size is in the unpack directory while it runs.
  const uint64_t packet = static_cast<uint64_t>(std::max<int64_t>(FileSizeOf(unpack + name), 0));
  // The unpacker writes into the current directory: never anywhere else.
  if (!ChDirNoSlash(unpack)) {
    const std::string why = "the unpack directory " + unpack + " cannot be entered (error " +
                            NumToStr(static_cast<int32_t>(LastFileError)) + ")";
    RemoveQwkPrivateDir(unpack);
    return fail(why);
  }
  bool over = false;
  RunQwkArchiver(ReplaceAll(MainConfig.QWK_UNPACK.str(), "%1", QuoteArg(name)),
                 recv_dir + "unpack.out", unpack, packet + QwkUnpackLimit(packet), over);
  ChDirNoSlash(MainConfig.PATH.str());
  EraseFile(unpack + name);
  if (over) {
    // Judged by what it really unpacked, whatever sizes the archive claims.
    LogWrite(lvTransfer, "Unpacked more than " +
                             NumToStr(static_cast<int64_t>(QwkUnpackLimit(packet))) + " bytes of " +
                             NumToStr(static_cast<int64_t>(packet)) + ": stopped");
    LogWrite(lvTransfer, "Mailbomb detected!");
    RemoveQwkPrivateDir(unpack);
    TellRefusedPacket(name);
    return false;
  }
  std::string bytes;
  if (!ReadQwkReplyFile(unpack, QwkSystemId(true), bytes)) {
    const std::string id = QwkSystemId(true) + ".MSG";
    LogWrite(lvError, M(6) + TrimSpaces(DisplayPath(unpack + id, 60)) + M(7));
    HookTable.HookPressEnter(TrimSpaces(DisplayPath(L("FILE_NAME") + id, 60)) + L("NOT_FOUND"));
    RemoveQwkPrivateDir(unpack);
    return false;
  }
  const std::string work = MakeQwkPrivateDir(recv_dir, "w");
  if (work.empty())
    LogWrite(lvError, "The QWK reply work directory cannot be made in " + recv_dir + " (" +
                          std::strerror(errno) + "): no reply of " + name + " is stored");
  int32_t number = 0;
  // One reply at a time: what a packet of many replies costs is its file.
  ForEachQwkReply(bytes, [&](const TQwkReply& reply) {
    ++number;
    const TQwkStoreResult result =
        work.empty() ? TQwkStoreResult::NotSaved : StoreQwkReply(reply, work);
    if (result == TQwkStoreResult::Stored) {
      ++outcome.Stored;
      return;
    }
    ++outcome.Refused;
    if (outcome.Named.size() < kRefusalsNamed)
      outcome.Named.push_back({name, number, reply.Conference, reply.Subject, result});
  });
  RemoveQwkPrivateDir(work);
  RemoveQwkPrivateDir(unpack);
  return true;
}

} // namespace

int RunQwkArchiver(const std::string& command, const std::string& out_path,
                   const std::string& watch_dir, uint64_t limit, bool& over_limit) {
  ::unlink(out_path.c_str());
  // A stop of the node ends the archiver; the call ends at the next tick,
  // once its work directories are cleared.
  const int code = RunDetached(command, out_path, watch_dir, limit, over_limit,
                               [] { return PendingTermination() != 0; });
  if (code != 0 && !over_limit) {
    // The sysop learns why from the archiver's own words.
    LogWrite(lvError, "QWK archiver ended with code " + NumToStr(code) + ": " + command);
    std::ifstream in(out_path, std::ios::binary);
    int shown = 0;
    for (std::string line; shown < 20 && std::getline(in, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
      for (char& c : line)
        if (static_cast<uint8_t>(c) < 32)
          c = '.';
      if (!line.empty()) {
        LogWrite(lvError, line);
        ++shown;
      }
    }
  }
  ::unlink(out_path.c_str());
  return code;
}

uint64_t QwkUnpackLimit(uint64_t packet_size) {
  // A reply packet is text; more than this is no caller's mail.
  constexpr uint64_t kCap = uint64_t{128} << 20;
  const uint64_t ratio = static_cast<uint64_t>(std::max<int32_t>(MainConfig.QWK_RATIO, 1));
  if (packet_size > kCap / ratio)
    return kCap;
  return std::min(kCap, packet_size * ratio);
}

std::string MakeQwkPrivateDir(const std::string& parent, const std::string& prefix) {
  std::error_code ec;
  std::string base = std::filesystem::absolute(parent.empty() ? "." : parent, ec).string();
  base = AddBackSlash(base) + prefix + NumToStr(NodeNumber) + ".XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data()) == nullptr)
    return {};
  return AddBackSlash(buf.data());
}

void RemoveQwkPrivateDir(const std::string& dir) {
  if (dir.empty())
    return;
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  RemoveTree(path);
}

void ForEachQwkReply(const std::string& bytes, const std::function<void(const TQwkReply&)>& take) {
  std::size_t pos = 128; // the first block names the packet
  while (pos + 128 <= bytes.size()) {
    const std::string h = bytes.substr(pos, 128);
    pos += 128;
    TQwkReply r;
    r.Status = h[0];
    r.Conference = StrToIntDef0(Field(h, 1, 7));
    const int64_t blocks = StrToIntDef0(Field(h, 116, 6));
    r.ToName = TrimSpaces(TypedText(Field(h, 21, 25))).substr(0, 60);
    r.FromName = Field(h, 46, 25).substr(0, 60);
    r.Subject = TrimSpaces(TypedText(Field(h, 71, 25))).substr(0, 60);
    const uint64_t text_bytes = blocks > 1 ? static_cast<uint64_t>(blocks - 1) * 128 : 0;
    const std::size_t end =
        static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), pos + text_bytes));
    r.Lines = ReplyLines(bytes.substr(pos, end - pos));
    pos = end;
    take(r);
  }
}

std::vector<TQwkReply> ParseQwkReplies(const std::string& bytes) {
  std::vector<TQwkReply> replies;
  ForEachQwkReply(bytes, [&](const TQwkReply& r) { replies.push_back(r); });
  return replies;
}

uint64_t QwkRatio(uint64_t unpacked, uint64_t packed) {
  const uint64_t q = unpacked / packed, r = unpacked % packed;
  // Half to the even neighbour; 2r is compared without overflowing.
  if (r > packed - r || (r == packed - r && (q & 1) != 0))
    return q + 1;
  return q;
}

bool CheckMailBomb(const std::string& FileName) {
  TArchiveViewer* viewer = nullptr;
  if (!DetectArchive(FileName, viewer) || viewer == nullptr)
    return false;
  viewer->ScanArchive();
  if (viewer->Damaged)
    return false;
  uint64_t unpacked = 0, packed = 0;
  viewer->ReadFirstEntry();
  while (!viewer->EndReached) {
    unpacked += viewer->UnpackedSize;
    packed += viewer->PackedSize;
    viewer->ReadNextEntry();
  }
  if (packed == 0) {
    LogWrite(lvTransfer,
             "Un-/Compressed size: " + NumToStr(static_cast<int64_t>(unpacked)) + "/0 (-:1)");
    if (unpacked == 0)
      return false;
    LogWrite(lvTransfer, "Mailbomb detected!");
    return true;
  }
  const uint64_t ratio = QwkRatio(unpacked, packed);
  LogWrite(lvTransfer, "Un-/Compressed size: " + NumToStr(static_cast<int64_t>(unpacked)) + "/" +
                           NumToStr(static_cast<int64_t>(packed)) + " (" +
                           NumToStr(static_cast<int64_t>(ratio)) + ":1)");
  if (ratio > static_cast<uint64_t>(std::max<int32_t>(MainConfig.QWK_RATIO, 0))) {
    LogWrite(lvTransfer, "Mailbomb detected!");
    return true;
  }
  return false;
}

TQwkStoreResult StoreQwkReply(const TQwkReply& reply, const std::string& WorkFileDir) {
  auto refuse = [&](TQwkStoreResult result, const std::string& why) {
    LogWrite(lvCall,
             "QWK reply to conference " + NumToStr(reply.Conference) + " not stored: " + why);
    return result;
  };
  TMsgAreaRec rec{};
  bool found = false;
  if (reply.Conference > 0 && OpenMsgAreaCache()) {
    found = ReadMsgAreaRec(rec, reply.Conference) && !rec.Name.empty();
    CloseMsgAreaCache();
  }
  if (!found)
    return refuse(TQwkStoreResult::NoSuchArea, "no such area");
  // A caller writes only where the area is shown and open for writing.
  if (!CallerMeets(rec.ShowLevel, rec.ShowFlags.str()) ||
      !CallerMeets(rec.WriteLevel, rec.WriteFlags.str()))
    return refuse(TQwkStoreResult::NoAccess, "no access");
  const std::string work = WorkFileDir + "msgtext.vel";
  const int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return refuse(TQwkStoreResult::NotSaved, "the work file cannot be made");
  std::string text;
  for (const std::string& line : reply.Lines)
    text += line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  bool stored = false;
  if (written) {
    const uint8_t options =
        soAreaByRecNo | soOwnAddress | (reply.Private() ? soPrivate : uint8_t{0});
    stored = SaveMessageFile(work, reply.Conference, CurrentUser.Name.str(), options,
                             TFidoAddress{}, TFidoAddress{}, reply.Subject, reply.ToName);
  }
  ::unlink(work.c_str());
  if (!stored)
    return refuse(TQwkStoreResult::NotSaved, "the area did not take it");
  return TQwkStoreResult::Stored;
}

void UploadQwkReplies() {
  PersonalRecipient.clear();
  // Only what this upload receives is looked at: the packets come into a
  // directory of their own.
  const std::string recv = MakeQwkPrivateDir(MainConfig.DOORINFODIR.str(), "qwkr");
  if (recv.empty()) {
    LogWrite(lvError, "The QWK reply directory cannot be made in " + MainConfig.DOORINFODIR.str());
    return;
  }
  DirectTransfer = true;
  ChDirNoSlash(recv);
  TransferFiles("", 1, 1);
  DirectTransfer = false;
  ChDirNoSlash(MainConfig.PATH.str());
  if (Terminated()) {
    RemoveQwkPrivateDir(recv);
    return;
  }
  TReplyOutcome outcome;
  bool any_read = false;
  for (const std::string& name : ReceivedReplyPackets(recv)) {
    if (!ReplyPacketNameOk(name)) {
      LogWrite(lvCall, "QWK reply packet passed over: " + name);
      continue;
    }
    if (CheckMailBomb(recv + name)) {
      TellRefusedPacket(name);
      continue;
    }
    LogWrite(lvCall, M(364) + TrimSpaces(DisplayPath(recv + name, 60)) + " ...");
    if (ImportReplyPacket(recv, name, outcome)) {
      any_read = true;
      LogWrite(lvCall, ReplaceAll(M(365), "%1", NumToStr(outcome.Stored)));
    }
  }
  RemoveQwkPrivateDir(recv);
  if (any_read)
    TellReplyOutcome(outcome);
}

} // namespace vel
