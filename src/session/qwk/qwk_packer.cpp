// Unit vQWK.
// QwkPacket: the mail packet a caller takes offline ("messages.dat", the
// ".ndx" indexes, "control.dat", "door.id"), packed by the sysop's archiver
// and sent with the transfer driver.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "files/program_launcher.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/helpers/crc32.h"
#include "foundation/log.h"
#include "line/multiline/last_callers.h"
#include "messages/msg_base.h"
#include "session/messages/msg_common.h"
#include "session/messages/read_messages.h"
#include "session/qwk/qwk.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

using namespace msgs;

namespace {

void PutField(char* field, std::size_t width, const std::string& text) {
  for (std::size_t i = 0; i < width; ++i)
    field[i] = i < text.size() ? text[i] : ' ';
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// The areas a packet may hold: read and show security met, and selected.
bool QwkEligible(const TMsgAreaRec& rec) {
  int32_t pos = 0;
  return !rec.Name.empty() && CallerMeets(rec.ReadLevel, rec.ReadFlags.str()) &&
         CallerMeets(rec.ShowLevel, rec.ShowFlags.str()) && FindQwkArea(rec.Name.str(), pos);
}

// The message's text blocks: its lines as they go into the packet (control
// lines left out, trailing blanks gone, the line-end byte never inside a
// line), each ended by the line-end byte, the last block padded.
std::string PacketText(TMsgBase& b) {
  std::string text;
  b.ReadMsgText();
  while (!b.TextEnded()) {
    const std::string line = b.ReadTextLine(80);
    if (!line.empty() && line[0] == '\x01')
      continue;
    std::size_t len = line.size();
    while (len > 0 && line[len - 1] == ' ')
      --len;
    const std::size_t at = text.size();
    text.append(line, 0, len);
    if (std::memchr(line.data(), kQwkLineEnd, len) != nullptr)
      std::replace(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                   static_cast<char>(kQwkLineEnd), 'y');
    text += static_cast<char>(kQwkLineEnd);
  }
  text.resize(std::max<std::size_t>(1, (text.size() + 127) / 128) * 128, ' ');
  return text;
}

// One message, header and text blocks.
std::string PacketMessage(TMsgBase& b, int32_t number, int32_t conference) {
  const std::string text = PacketText(b);
  TMsgDatHeader h{};
  // Offline readers know a private message by its status "+" (unread).
  h.Status = b.GetPrivateFlag() ? '+' : ' ';
  PutField(h.Number, sizeof h.Number, NumToStr(number));
  PutField(h.Date, sizeof h.Date, b.GetDateText());
  PutField(h.Time, sizeof h.Time, b.GetTimeText());
  PutField(h.ToName, sizeof h.ToName, b.GetRecipient());
  PutField(h.FromName, sizeof h.FromName, b.GetSender());
  PutField(h.Subject, sizeof h.Subject, b.GetSubject());
  PutField(h.Password, sizeof h.Password, "");
  PutField(h.RefNumber, sizeof h.RefNumber, "0");
  PutField(h.Blocks, sizeof h.Blocks, NumToStr(1 + static_cast<int64_t>(text.size() / 128)));
  h.Active = 0xE1;
  h.Conference = static_cast<uint16_t>(conference);
  PutField(h.Reserved, sizeof h.Reserved, "");
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + text;
}

void ShowScanProgress() {
  const uint8_t colour = static_cast<uint8_t>(9 + std::rand() % 6);
  RefreshUserMacros();
  Put("\r" + HookTable.HookClearEolCode(), 0);
  Put(Color(colour) + L("SCANMSGAREAS"), kFull);
}

void RemovePacketFiles(const std::string& dir) {
  for (const char* name : {"messages.dat", "control.dat", "door.id"})
    EraseFile(dir + name);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (UpCaseStr(e.path().extension().string()) == ".NDX")
      std::filesystem::remove(e.path(), ec);
}

struct TPacketWriter {
  std::string dir;
  std::vector<TQwkLastRead>& last_reads;
  std::FILE* dat = nullptr;
  int64_t block = 1; // blocks written so far
  int32_t counter = 0;
  bool failed = false;

  // A full disk shows as a short write of the buffer, or at the flush
  // after each area.
  bool Write(std::FILE* f, const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
      failed = true;
    return !failed;
  }
  bool Flush(std::FILE* f) {
    if (std::fflush(f) != 0 || std::ferror(f) != 0)
      failed = true;
    return !failed;
  }

  // The current area's new messages; false on a write error.
  bool ScanArea(int32_t conference) {
    TMsgBase& b = *CurMsgBase;
    const std::string ndx_path = dir + QwkNdxName(conference);
    std::FILE* ndx = std::fopen(ndx_path.c_str(), "wb");
    if (ndx == nullptr) {
      failed = true;
      return false;
    }
    const int32_t key = LastReadKey();
    // A caller who has read nothing gets the area from its first message.
    int32_t start = CurrentUser.UserNumber < 0 ? 0 : b.GetLastReadNum(key);
    if (start < 0)
      start = 0;
    int32_t packed = 0, last_seen = 0;
    // The first message after the last one read, even when that one was
    // deleted since.
    for (bool more = MsgSeekAtOrAfter(b, start + 1); more && b.SeekSucceeded(); b.SeekNextMsg()) {
      b.ReadMsgHeader();
      last_seen = b.GetMsgNumber();
      if (b.GetDeletedFlag())
        continue;
      // Only a private message has names to look at.
      if (b.GetPrivateFlag()) {
        TMsgHeader h;
        h.Private = true;
        h.ToName = b.GetRecipient();
        h.FromName = b.GetSender();
        if (!MsgVisibleToCaller(h))
          continue;
      }
      ++counter;
      const std::string message = PacketMessage(b, counter, conference);
      TNdxRecord rec{};
      const auto mbf = LongToMbfSingle(static_cast<int32_t>(block + 1));
      std::copy(mbf.begin(), mbf.end(), rec.Block);
      rec.Conference = static_cast<uint8_t>(conference & 0xFF);
      if (!Write(ndx, std::string(reinterpret_cast<const char*>(&rec), sizeof rec)) ||
          !Write(dat, message))
        break;
      block += static_cast<int64_t>(message.size() / 128);
      ++packed;
      Spinner();
    }
    Flush(ndx);
    // "messages.dat" is written a megabyte at a time: a write that fails
    // shows in the message that filled the buffer, or at the flush at the end.
    if (std::ferror(dat) != 0)
      failed = true;
    if (std::fclose(ndx) != 0)
      failed = true;
    if (packed == 0 || failed)
      EraseFile(ndx_path);
    if (!failed && last_seen > start && CurrentUser.UserNumber >= 0)
      last_reads.push_back({conference, key, last_seen});
    return !failed;
  }
};

} // namespace

std::array<uint8_t, 4> LongToMbfSingle(int32_t n) {
  std::array<uint8_t, 4> out{};
  if (n == 0)
    return out;
  uint64_t m = n < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(n))
                     : static_cast<uint64_t>(n);
  int bits = 0;
  while ((m >> bits) > 1)
    ++bits;
  ++bits; // the number of binary digits
  uint64_t mant;
  if (bits <= 24) {
    mant = m << (24 - bits);
  } else {
    const int shift = bits - 24;
    mant = (m + (uint64_t{1} << (shift - 1))) >> shift; // to the nearest
    if (mant >> 24) {
      mant >>= 1;
      ++bits;
    }
  }
  out[0] = static_cast<uint8_t>(mant & 0xFF);
  out[1] = static_cast<uint8_t>((mant >> 8) & 0xFF);
  out[2] = static_cast<uint8_t>(((mant >> 16) & 0x7F) | (n < 0 ? 0x80 : 0));
  out[3] = static_cast<uint8_t>(128 + bits);
  return out;
}

std::string QwkSystemId(bool reply) {
  const std::string drop = reply ? " #*+,./=?\\|" : " #$*,./?";
  std::string id;
  for (char c : MainConfig.BBSNAME.str())
    if (drop.find(c) == std::string::npos)
      id += c;
  return UpCaseStr(id).substr(0, 8);
}

std::string QwkNdxName(int32_t conference) {
  // The whole number: cut to three digits, one area's index would replace
  // another's.
  std::string n = NumToStr(conference);
  if (n.size() < 3)
    n.insert(0, 3 - n.size(), '0');
  return n + ".ndx";
}

std::string QwkTextBlocks(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += static_cast<char>(kQwkLineEnd);
  }
  const std::size_t blocks = std::max<std::size_t>(1, (text.size() + 127) / 128);
  text.resize(blocks * 128, ' ');
  return text;
}

uint8_t WriteQwkMessages(const std::string& WorkDir, std::vector<TQwkLastRead>& LastReads) {
  TPacketWriter w{WorkDir, LastReads};
  w.dat = std::fopen((WorkDir + "messages.dat").c_str(), "wb");
  if (w.dat == nullptr)
    return 0;
  std::vector<char> dat_buffer(std::size_t{1} << 20);
  std::setvbuf(w.dat, dat_buffer.data(), _IOFBF, dat_buffer.size());
  std::string first = std::string("Produced by ") + VersionBanner + " QWK offline mail";
  first.resize(128, ' ');
  w.Write(w.dat, first);

  const TMsgAreaRec saved_area = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  const uint16_t saved_user_area = CurrentUser.MsgArea;
  TMsgBase* const callers_base = CurMsgBase;
  CurMsgBase = nullptr;
  bool aborted = false;
  if (!w.failed && OpenMsgAreaCache()) {
    TMsgAreaRec rec{};
    for (int32_t n = 1; ReadMsgAreaRec(rec, n); ++n) {
      if (HookTable.HookCheckAbort() || Terminated()) {
        aborted = true;
        break;
      }
      if (!QwkEligible(rec))
        continue;
      CurrentMsgArea = rec;
      CurrentMsgAreaRecNo = n;
      if (!OpenAreaBase(false, false))
        continue;
      ShowScanProgress();
      // The area is read through from the first new message to its end.
      CurMsgBase->ReadAhead(true);
      const bool ok = w.ScanArea(n);
      CurMsgBase->ReadAhead(false);
      CloseAreaBase();
      if (!ok)
        break;
    }
    CloseMsgAreaCache();
  }
  CurMsgBase = callers_base;
  CurrentMsgArea = saved_area;
  CurrentMsgAreaRecNo = saved_rec_no;
  CurrentUser.MsgArea = saved_user_area;
  if (!w.failed)
    w.Flush(w.dat);
  if (std::fclose(w.dat) != 0)
    w.failed = true;
  if (w.failed)
    LogWrite(lvError, M(237));
  if (aborted || w.failed) {
    RemovePacketFiles(WorkDir);
    LastReads.clear();
    return 0;
  }
  if (w.counter == 0) {
    EraseFile(WorkDir + "messages.dat");
    return 2;
  }
  return 1;
}

std::vector<std::string> QwkAddFiles() {
  std::vector<std::string> files;
  const std::string words = MainConfig.QWK_ADD.str();
  const std::string ext = EmulationExtension(CurrentUser.Emulation);
  const std::string dir = L("TXTFILES");
  std::string word;
  for (std::size_t i = 0; i <= words.size(); ++i) {
    if (i < words.size() && words[i] != ' ' && words[i] != ',') {
      word += words[i];
      continue;
    }
    if (word.empty())
      continue;
    const std::string name = BuildFileName(word, ext, dir);
    struct stat st {};
    if (!name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back(name);
    word.clear();
  }
  return files;
}

void WriteQwkControlDat(const std::string& SystemId, const std::string& FileName) {
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  if (!out)
    return;
  auto line = [&](const std::string& s) { out << s << "\r\n"; };
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d,%02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line(MainConfig.BBSNAME.str());
  line(MainConfig.SYSTEM_LOCATION.str());
  line("XXX-XXX");
  line((MainConfig.SYSOP.str() + ", Sysop").substr(0, 87));
  line(("0000, " + SystemId).substr(0, 86));
  line(stamp);
  line(CurrentUser.Name.str());
  line("");
  line("0");
  line("0");
  std::vector<std::pair<int32_t, std::string>> conferences;
  const TMsgAreaRec saved_area = CurrentMsgArea;
  const uint16_t saved_user_area = CurrentUser.MsgArea;
  if (OpenMsgAreaCache()) {
    TMsgAreaRec rec{};
    for (int32_t n = 1; ReadMsgAreaRec(rec, n); ++n)
      if (QwkEligible(rec))
        conferences.emplace_back(n, StripColorCodes(rec.Name.str(), true));
    CloseMsgAreaCache();
  }
  CurrentMsgArea = saved_area;
  CurrentUser.MsgArea = saved_user_area;
  line(NumToStr(static_cast<int64_t>(conferences.size()) - 1));
  for (const auto& [number, name] : conferences) {
    line(NumToStr(number));
    line(name);
  }
  for (const std::string& file : QwkAddFiles())
    line(UpCaseStr(PathFileName(file)));
}

// The reply import handles no control messages, so the packet offers none
// (a reader would post its DROP or PASSWORD request as a message).
void WriteQwkDoorId(const std::string& FileName) {
  std::ofstream out(FileName, std::ios::binary | std::ios::trunc);
  if (!out)
    return;
  out << "DOOR = Veltrin QWK module\r\n"
      << "VERSION = " << ProgramVersion << "\r\n"
      << "SYSTEM = " << VersionBanner << "\r\n";
}

void StoreQwkLastReads(const std::vector<TQwkLastRead>& LastReads) {
  if (LastReads.empty() || !OpenMsgAreaCache())
    return;
  const TMsgAreaRec saved_area = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  TMsgBase* const callers_base = CurMsgBase;
  CurMsgBase = nullptr;
  for (const TQwkLastRead& lr : LastReads) {
    TMsgAreaRec rec{};
    if (!ReadMsgAreaRec(rec, lr.AreaRecNo))
      continue;
    CurrentMsgArea = rec;
    CurrentMsgAreaRecNo = lr.AreaRecNo;
    if (!OpenAreaBase(false, false))
      continue;
    // Never back: a reader may have gone further during the download.
    if (CurMsgBase->GetLastReadNum(lr.Key) < lr.Number)
      CurMsgBase->SetLastReadNum(lr.Key, lr.Number);
    CloseAreaBase();
  }
  CloseMsgAreaCache();
  CurMsgBase = callers_base;
  CurrentMsgArea = saved_area;
  CurrentMsgAreaRecNo = saved_rec_no;
}

void DownloadQwkPacket() {
  if (QwkSelection.Count == 0) {
    HookTable.HookPressEnter(L("NO_QWK_AREAS"));
    return;
  }
  if (!HookTable.HookAskYesNo(L("QWK_SCAN"), true, 4) || Terminated())
    return;
  const bool adjust = HookTable.HookAskYesNo(L("QWK_AJUST"), true, 4);
  if (Terminated())
    return;
  // Nodes may share DOORINFODIR: each packet is built where no one else
  // writes.
  const std::string dir = MakeQwkPrivateDir(MainConfig.DOORINFODIR.str(), "qwkd");
  if (dir.empty()) {
    LogWrite(lvError, "The QWK packet directory cannot be made in " + MainConfig.DOORINFODIR.str());
    return;
  }
  std::vector<TQwkLastRead> last_reads;
  const uint8_t result = WriteQwkMessages(dir, last_reads);
  if (result != 1) {
    RemoveQwkPrivateDir(dir);
    if (result == 2) {
      Put("\r" + HookTable.HookClearEolCode(), 0);
      HookTable.HookPressEnter(L("QWK_NOT_FOUND"));
    }
    return;
  }
  std::string id = QwkSystemId(false);
  if (id.empty())
    id = "VELTRIN";
  WriteQwkControlDat(id, dir + "control.dat");
  WriteQwkDoorId(dir + "door.id");
  const std::string node = NumToStr(NodeNumber);
  const std::string list = dir + "qwk" + std::string(".lst").substr(0, 4 - node.size()) + node;
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    out << dir << "messages.dat\n"
        << dir << "control.dat\n"
        << dir << "door.id\n"
        << dir << "*.ndx\n";
    for (const std::string& file : QwkAddFiles())
      out << file << "\n";
  }
  const std::string packet = dir + id + ".qwk";
  std::string command = ReplaceAll(MainConfig.QWK_PACK.str(), "%1", QuoteArg(packet));
  command = ReplaceAll(command, "%2", QuoteArg(list));
  // The packer's words and the server's paths are the sysop's, never the
  // caller's; nor do the caller's keys reach it.
  bool over = false;
  RunQwkArchiver(command, dir + "pack.out", dir, 0, over);
  RemovePacketFiles(dir);
  EraseFile(list);
  const int64_t size = FileSizeOf(packet);
  const int32_t sent_before = CallBytesSent;
  TransferFiles(packet, 0, 1);
  // The pointers move only for a packet the driver booked as sent.
  if (adjust && size > 0 && CallBytesSent - sent_before >= size)
    StoreQwkLastReads(last_reads);
  RemoveQwkPrivateDir(dir);
}

} // namespace vel
