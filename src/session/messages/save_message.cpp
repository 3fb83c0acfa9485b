// MsgSave: a body file stored as a message, with its toss flags.
#include "session/messages/save_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/log.h"
#include "messages/msg_base.h"
#include "session/messages/msg_common.h"
#include "session/messages/read_messages.h"

namespace vel {

using namespace msgs;

namespace {

// Lines of up to 255 characters; a longer line goes on in the next one, so
// nothing of the text is lost.
bool ReadBodyLine(std::FILE* f, std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    if (c == '\r')
      continue;
    line += static_cast<char>(c);
    if (line.size() == 255)
      break;
  }
  return any;
}

// A body line carries text only: a ^A anywhere in it would make the bases
// (and the tossers after them) read a control line, so uploads, external
// editors and QWK replies could forge MSGID, INTL, FMPT or TOPT routing.
std::string BodyText(std::string line) {
  for (char& ch : line) {
    if (ch == '\x01')
      ch = '@';
    else if (static_cast<uint8_t>(ch) == 0x8D)
      ch = 'H';
  }
  return line;
}

std::string TodayMDY() {
  uint16_t y = 0, m = 0, d = 0, dow = 0;
  GetDate(y, m, d, dow);
  return PadLeftCh(NumToStr(m), '0', 2) + "-" + PadLeftCh(NumToStr(d), '0', 2) + "-" +
         PadLeftCh(NumToStr(y % 100), '0', 2);
}

// "msgid.vel" in PATH: the last serial given by any line of the system.
struct TMsgIdState {
  char Magic[4]; // "VMI2"
  uint32_t Last; // the last serial given
};
static_assert(sizeof(TMsgIdState) == 8);
constexpr char kMsgIdMagic[4] = {'V', 'M', 'I', '2'};

} // namespace

std::string NextMsgIdSerial(const std::string& address_text) {
  (void)address_text; // one sequence serves every address of the system
  // The first serial comes from the clock; every later one is the last one
  // counted on, kept in the shared state under its lock: lines on hosts
  // whose clocks differ, or a clock set back, never give one twice.
  const uint32_t seed = StrCrc32(NowHMS() + TodayDMY());
  uint32_t serial = seed;
  const std::string path = MainConfig.PATH.str() + "msgid.vel";
  TLockFileGuard lock("msgid.vbf");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool kept = false;
  if (fd >= 0) {
    TMsgIdState st{};
    if (::pread(fd, &st, sizeof st, 0) == static_cast<ssize_t>(sizeof st) &&
        std::memcmp(st.Magic, kMsgIdMagic, sizeof kMsgIdMagic) == 0)
      serial = st.Last + 1;
    TMsgIdState next{};
    std::memcpy(next.Magic, kMsgIdMagic, sizeof kMsgIdMagic);
    next.Last = serial;
    kept = ::pwrite(fd, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next) &&
           ::fsync(fd) == 0;
    ::close(fd);
  }
  // Without the shared state this process still never repeats itself.
  static bool own_given = false;
  static uint32_t own_last = 0;
  if (!kept) {
    LogWrite(lvError, "The MSGID serial state cannot be written: " + path);
    if (own_given)
      serial = own_last + 1;
  }
  own_given = true;
  own_last = serial;
  return LoCaseStr(LongToHex(serial));
}

void WriteTossFlags(const std::string& BasePath) {
  const char* name = nullptr;
  if (CurrentMsgArea.BaseType == mbJam) {
    if (CurrentMsgArea.MailKind == mkEchomail)
      name = "echomail.jam";
    else if (CurrentMsgArea.MailKind == mkNetmail)
      name = "netmail.jam";
  } else if (CurrentMsgArea.BaseType == mbSquish) {
    name = "echotoss.log";
  }
  if (name == nullptr || BasePath.empty())
    return;
  const std::string base = BasePath.substr(0, BasePath.size() - 1);
  const std::string dir = PathDirectory(base);
  const std::string flag = AddBackSlash(dir.empty() ? "." : dir) + name;
  const std::string line =
      (CurrentMsgArea.BaseType == mbSquish ? CurrentMsgArea.Name.str() : base) + "\n";
  const int fd = ::open(flag.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0)
    return;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    LogWrite(lvError, "The toss flag cannot be written: " + flag);
  ::close(fd);
}

bool SaveMessageFile(const std::string& FileName, int32_t AreaRecNo, const std::string& FromName,
                     uint8_t Options, const TFidoAddress& DestAddr, const TFidoAddress& OrigAddr,
                     const std::string& Subject, const std::string& ToName) {
  const TMsgAreaRec saved_area = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  const bool by_rec_no = (Options & soAreaByRecNo) != 0;
  TMsgBase* const callers_base = by_rec_no ? CurMsgBase : nullptr;
  auto restore = [&]() {
    if (by_rec_no) {
      CloseAreaBase();
      CurMsgBase = callers_base;
    }
    CurrentMsgArea = saved_area;
    CurrentMsgAreaRecNo = saved_rec_no;
  };
  if (by_rec_no) {
    TMsgAreaRec rec{};
    bool read = false;
    if (AreaRecNo > 0 && OpenMsgAreaCache()) {
      read = ReadMsgAreaRec(rec, AreaRecNo) && !rec.Name.empty();
      CloseMsgAreaCache();
    }
    if (!read)
      return false;
    CurrentMsgArea = rec;
    CurrentMsgAreaRecNo = AreaRecNo;
  }
  if (!CallerMeets(CurrentMsgArea.WriteLevel, CurrentMsgArea.WriteFlags.str())) {
    restore();
    return false;
  }
  if (by_rec_no) {
    CurMsgBase = nullptr;
    if (!OpenAreaBase(false, true)) {
      restore();
      return false;
    }
  }
  if (CurMsgBase == nullptr) {
    restore();
    return false;
  }
  std::FILE* body = std::fopen(FileName.c_str(), "rb");
  if (body == nullptr) {
    restore();
    return false;
  }
  const TMsgAreaRec& area = CurrentMsgArea;
  TMsgBase& b = *CurMsgBase;
  b.SetMailKind(
      static_cast<TMailKind>(area.MailKind <= mkNetmail ? area.MailKind : uint8_t{mkLocal}));
  b.BeginNewMsg();
  b.SetSender(FromName);
  b.SetRecipient(ToName);
  b.SetSubject(Subject);
  b.SetDateText(TodayMDY());
  b.SetTimeText(NowHMS().substr(0, 5));
  b.SetLocalFlag(true);
  if (area.MailKind == mkEchomail)
    b.SetEchoFlag(true);
  if (area.MailKind == mkNetmail || (Options & soPrivate) != 0)
    b.SetPrivateFlag(true);
  if ((Options & soOwnAddress) != 0) {
    b.SetOrigAddr(area.UseAddress);
    b.SetDestAddr(area.UseAddress);
  } else {
    b.SetOrigAddr(OrigAddr);
    b.SetDestAddr(DestAddr);
  }
  const std::string address = FidoAddrToStr(area.UseAddress);
  b.AppendKludge("\x01MSGID: " + address + " " + NextMsgIdSerial(address));
  b.AppendKludge(std::string("\x01PID: ") + VersionBanner +
                 ((Options & soUpgradeManager) != 0 ? " upgrade manager" : ""));
  std::string line;
  while (ReadBodyLine(body, line))
    b.AppendLine(BodyText(line));
  std::fclose(body);
  b.AppendLine(std::string("--- ") + VersionBanner);
  std::string origin = (" * Origin: " + area.Origin.str()).substr(0, 83);
  origin = (origin + " (").substr(0, 85);
  b.AppendLine(origin + address + ")");
  const uint16_t err = b.WriteNewMsg();
  if (err != 0) {
    LogWrite(lvError, "The message could not be stored in " + area.BasePath.str() + ", error " +
                          NumToStr(err));
    restore();
    return false;
  }
  WriteTossFlags(area.BasePath.str());
  restore();
  CreateNodeFlag("vel_mail");
  return true;
}

} // namespace vel
