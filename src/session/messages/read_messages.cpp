// MsgRead: opening the area's base, showing a message, the reader and the list.
#include "session/messages/read_messages.h"

#include "foundation/config/config_records.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/log.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/console.h"
#include "messages/fido_addresses.h"
#include "messages/fido_base.h"
#include "messages/open_base.h"
#include "session/messages/msg_common.h"
#include "session/messages/post_message.h"
#include "session/prompts.h"

namespace vel {

using namespace msgs;

// Opens the message base of the current area and shows its mail one by one, in a reader with a key
// menu, or as a list to pick numbers from. OpenAreaBase sets CurMsgBase from CurrentMsgArea,
// ReadCurMsgHeader copies the header at the base's position into CurMsgHeader, and LoadMsgLines
// adds the text and the senders named in it. ReadMessages loops over DisplayMessage and the
// caller's keys, and ListMessages calls it for each number picked. EnterMessage closes and reopens
// the base, so after it CurMsgBase must be tested for null and the position sought again.
TMsgBase* CurMsgBase = nullptr;
// Refilled as a whole by ReadCurMsgHeader; code that needs the values past the next read or a
// message entry has to copy them first.
TMsgHeader CurMsgHeader;
// Filled by LoadMsgLines for one display and emptied when that display ends.
std::vector<std::string> MsgTextLines;
// How DisplayMessage tells the reader's loop that the caller stopped the running display;
// ReadMessages clears it before it starts.
bool ReadStopped = false;

namespace {

// The open base; entering a message reopens it, so it is never held by
// reference across one.
TMsgBase& B() { return *CurMsgBase; }

std::string TrimRightBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string AreaNameForLog() { return StripColorCodes(CurrentMsgArea.Name.str(), true); }

// "zone:net/node.point" with the point always written.
std::string AddrText4D(const TFidoAddress& a) {
  // DisplayMessage compares this text with "0:0/0.0" to recognise an address that was not given,
  // so the two forms must stay alike.
  return NumToStr(a.Zone) + ":" + NumToStr(a.Net) + "/" + NumToStr(a.Node) + "." +
         NumToStr(a.Point);
}

// Maps a style number from 1 to 15 to its configured attribute. Slot 0 is a null pointer that only
// keeps the numbers and indexes equal; the range test keeps it from being read, and a number
// outside the range gives attribute 7.
uint8_t StyleColor(int n) {
  const uint8_t* codes[] = {nullptr,
                            &MainConfig.STYLECODE1,
                            &MainConfig.STYLECODE2,
                            &MainConfig.STYLECODE3,
                            &MainConfig.STYLECODE4,
                            &MainConfig.STYLECODE5,
                            &MainConfig.STYLECODE6,
                            &MainConfig.STYLECODE7,
                            &MainConfig.STYLECODE8,
                            &MainConfig.STYLECODE9,
                            &MainConfig.STYLECODE10,
                            &MainConfig.STYLECODE11,
                            &MainConfig.STYLECODE12,
                            &MainConfig.STYLECODE13,
                            &MainConfig.STYLECODE14,
                            &MainConfig.STYLECODE15};
  return n >= 1 && n <= 15 ? *codes[n] : 7;
}

// Replaces qualifying runs, first occurrence each time, until one does not
// qualify.
void ReplaceRuns(std::string& line, const std::string& run, bool opening,
                 const std::string& codes) {
  for (int round = 0; round < 255; ++round) {
    const std::size_t p = line.find(run);
    if (p == std::string::npos)
      return;
    const std::size_t after = p + run.size();
    bool ok;
    if (opening)
      ok = after < line.size() && line[after] != ' ' && (p == 0 || line[p - 1] == ' ');
    else
      ok = p > 0 && line[p - 1] != ' ' && (after == line.size() || line[after] == ' ');
    if (!ok)
      return;
    line.replace(p, run.size(), codes);
  }
}

// Colours text between two equal single markers, and only when both are found. The opening one
// stands at the start or after a blank or '=', the closing one at the end or before a blank or
// '='. Thus "a *b* c" is marked up and "2*3*4" is left alone.
void SingleMarkerPass(std::string& line, char marker, const std::string& style,
                      const std::string& normal) {
  // The line grows as markers turn into colour codes, so the scan may run 80 characters past the
  // first length but never beyond 255: a line of 20 is scanned up to 100, one of 200 up to 255.
  const std::size_t limit = std::min<std::size_t>(line.size() + 80, 255);
  for (std::size_t i = 0; i < limit && i < line.size(); ++i) {
    if (line[i] != marker)
      continue;
    if (!(i == 0 || line[i - 1] == ' ' || line[i - 1] == '='))
      continue;
    if (i + 1 >= line.size() || line[i + 1] == ' ')
      continue;
    for (std::size_t j = i + 1; j < line.size(); ++j) {
      if (line[j] != marker || line[j - 1] == ' ')
        continue;
      if (j + 1 == line.size() || line[j + 1] == ' ' || line[j + 1] == '=') {
        // The closing marker is replaced first. Replacing the opening one first would lengthen the
        // line and make `j` point at the wrong character.
        line.replace(j, 1, normal);
        line.replace(i, 1, style);
        break;
      }
    }
  }
}

// Clearing is followed by the current colour, so that what is written next goes on in it.
void EraseMenuLine() { Put("\r" + HookTable.HookClearEolCode() + Color(CurrentColorAttr), 0); }

} // namespace

bool CallerIsAreaSysop() {
  return CallerMeets(CurrentMsgArea.SysopLevel, CurrentMsgArea.SysopFlags.str());
}

// Works on the names in `h`, so the header must have been read already. A private message is open
// to its sender and its recipient, by name or alias, and to the area's sysop.
bool MsgVisibleToCaller(const TMsgHeader& h) {
  return !h.Private || IsCallerNameOrAlias(h.ToName) || IsCallerNameOrAlias(h.FromName) ||
         CallerIsAreaSysop();
}

// Names the caller's last-read record. A JAM base knows its readers by a CRC of the lower-cased
// name, so the case in which the name is stored makes no difference; the other types use the user
// number.
int32_t LastReadKey() {
  if (CurrentMsgArea.BaseType == mbJam)
    return static_cast<int32_t>(StrCrc32(LoCaseStr(CurrentUser.Name.str())));
  return CurrentUser.UserNumber;
}

namespace {
// The id of the current area's base; false when the area names none.
bool AreaBaseId(std::string& id) {
  const TMsgAreaRec& a = CurrentMsgArea;
  // A type number beyond the known ones counts as JAM, which also keeps the index into the letters
  // below within the string. Those letters must follow the order of the type numbers.
  const uint8_t type = a.BaseType <= mbFido ? a.BaseType : uint8_t{mbJam};
  id.assign(1, "JSHF"[type]);
  std::string path = a.BasePath.str();
  if (type == mbHudson)
    id += PadLeftCh(NumToStr(a.BoardNum), '0', 3);
  // The last character of a JAM or Squish path is dropped without a look at it: "/msg/main/" gives
  // the id "J/msg/main". A Hudson base keeps its path and has the board number in front of it, so
  // board 7 in "/hud/" is "H007/hud/".
  if ((type == mbJam || type == mbSquish) && !path.empty())
    path.pop_back();
  id += path;
  // An area without a name or a path, or with an id of more than 90 characters, counts as having
  // no base.
  return !a.Name.empty() && !path.empty() && id.size() <= 90;
}
} // namespace

// Asks about the base by its id, without opening it. An area that has no valid id gives false, so
// the mail scan passes it by as well.
bool AreaMayHoldMailTo(const std::string& name, const std::string& alias) {
  std::string id;
  return AreaBaseId(id) && MsgBaseMayHoldMailTo(id, name, alias);
}

// Closes the base that was open, then opens the one of CurrentMsgArea, so there is one open base
// at a time. The area must therefore be made current first. `Create` makes a missing base, and
// without `ShowError` a failure is told by the result alone.
bool OpenAreaBase(bool ShowError, bool Create) {
  CloseAreaBase();
  const TMsgAreaRec& a = CurrentMsgArea;
  const uint8_t type = a.BaseType <= mbFido ? a.BaseType : uint8_t{mbJam};
  std::string id;
  bool ok = false;
  if (AreaBaseId(id)) {
    const TMailKind kind =
        static_cast<TMailKind>(a.MailKind <= mkNetmail ? a.MailKind : uint8_t{mkLocal});
    ok = Create ? OpenOrCreateMsgBaseById(CurMsgBase, id, true, kind)
                : OpenMsgBaseById(CurMsgBase, id, true, kind);
  }
  // The cast holds only because `type` is worked out here just as in AreaBaseId, whose letter
  // decided what kind of base was opened.
  if (ok && type == mbFido)
    static_cast<TFidoBase*>(CurMsgBase)->SetFidoDefaultZone(a.UseAddress.Zone);
  if (!ok && ShowError) {
    if (HotKeysOn())
      NewLine();
    HookTable.HookPressEnter(L("MSGOPENERROR"));
    LogWrite(lvError, M(336) + AreaNameForLog());
  }
  return ok;
}

// May be called with no base open, so every way out can call it without a test.
void CloseAreaBase() {
  if (CurMsgBase != nullptr)
    CloseAndFreeMsgBase(CurMsgBase);
}

// Finds the address a message came from by its text. A MSGID line settles it at once; an origin
// line is only remembered while the search goes on, so the last one counts when no MSGID follows.
// Without either, the address stays empty.
void FindReplyAddr(TFidoAddress& addr) {
  addr = TFidoAddress{};
  if (CurMsgBase == nullptr)
    return;
  CurMsgBase->ReadMsgText();
  static constexpr TCharSet parens{"()"};
  while (!CurMsgBase->TextEnded()) {
    const std::string line = CurMsgBase->ReadTextLine(79);
    if (StartsWith(line, "\x01MSGID: ")) {
      addr = StrToFidoAddr(ExtractWord(2, TrimSpaces(line), csBlank));
      return;
    }
    if (StartsWith(line, " * Origin: ")) {
      // The address is the last word within the last parentheses: both "(1:2/3)" and "(SomeNet
      // 1:2/3)" give "1:2/3".
      std::string part = ExtractWord(WordCount(line, parens), line, parens);
      const int words = WordCount(part, csBlank);
      if (words > 1)
        part = ExtractWord(words, part, csBlank);
      addr = StrToFidoAddr(TrimSpaces(part));
    }
  }
}

// Splits the text into the lines to show and takes the Internet sender out of its control lines.
// ReadCurMsgHeader must run first for each message: it empties the whole header, while this method
// clears only RfcFrom and would keep an old RfcReplyTo.
void LoadMsgLines() {
  MsgTextLines.clear();
  CurMsgHeader.RfcFrom.clear();
  if (CurMsgBase == nullptr)
    return;
  CurMsgBase->ReadMsgText();
  static constexpr TCharSet rfc_marks{"<>()"};
  bool after_origin = false;
  while (!CurMsgBase->TextEnded()) {
    std::string line = TrimRightBlanks(ReplaceAll(CurMsgBase->ReadTextLine(80), "\t", "    "));
    // Control lines are never shown. MSGID, RFC-From and RFC-Reply-To leave their values in the
    // header; the rest are dropped.
    if (!line.empty() && line[0] == '\x01') {
      if (StartsWith(line, "\x01MSGID:")) {
        CurMsgHeader.MsgId = Cut(TrimSpaces(line.substr(7)), 50);
      } else {
        const bool from = StartsWith(line, "\x01RFC-From:");
        const bool reply_to = StartsWith(line, "\x01RFC-Reply-To:");
        if ((from || reply_to) && line.find_first_of("<>()") != std::string::npos) {
          // 11 and 15 skip the tag and the blank after it. The two usual forms are "Name <a@b>"
          // and "a@b (Name)"; in the second the address comes first, which the '@' gives away, and
          // the two are swapped. Quotes around the name are taken off.
          const std::string rest = line.substr(std::min<std::size_t>(line.size(), from ? 11 : 15));
          std::string name = TrimSpaces(ExtractWord(1, rest, rfc_marks));
          std::string address = TrimSpaces(ExtractWord(2, rest, rfc_marks));
          if (name.find('@') != std::string::npos)
            std::swap(name, address);
          if (!name.empty() && name[0] == '"')
            name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
          // A kludge without a name keeps the stored sender.
          if (!TrimSpaces(name).empty())
            CurMsgHeader.FromName = Cut(name, 80);
          (from ? CurMsgHeader.RfcFrom : CurMsgHeader.RfcReplyTo) = Cut(address, 80);
        }
      }
      // A wrapped control line goes on in the next lines: hidden as well.
      while (CurMsgBase->LineWasWrapped() && !CurMsgBase->TextEnded())
        CurMsgBase->ReadTextLine(80);
      continue;
    }
    // A line with nothing but a NUL ends the text, whatever the base still holds after it.
    if (TrimSpaces(line) == std::string(1, '\0'))
      break;
    if (StartsWith(line, "---") || StartsWith(line, " * Origin: ")) {
      MsgTextLines.push_back(line);
      after_origin = true;
      continue;
    }
    // Blank lines straight after a tear or origin line are dropped, until a line with text
    // follows.
    if (after_origin && line.empty())
      continue;
    after_origin = false;
    MsgTextLines.push_back(line);
  }
  // Without a reply address of its own, a message is answered to the address it came from.
  if (CurMsgHeader.RfcReplyTo.empty())
    CurMsgHeader.RfcReplyTo = CurMsgHeader.RfcFrom;
}

// Turns an attribute byte into the codes that output with ofColors understands: 0x1E has
// background 1 and foreground 14 and gives "%01\14". A background above 7 is written as 0, so 0x9F
// gives "%00\15".
std::string AttrToColorCodes(uint8_t attr) {
  const int bg = attr >> 4, fg = attr & 15;
  const std::string b = bg <= 7 ? "%0" + NumToStr(bg) : "%00";
  return b + "\\" + PadLeftCh(NumToStr(fg), '0', 2);
}

// Replaces typed marks such as *bold* by colour codes. The codes consist of '%', digits and a
// backslash, none of which is a marker, so a later pass cannot take an inserted code for markup.
std::string ApplyStyleMarkup(const std::string& source, uint8_t NormalAttr) {
  struct Pair {
    const char* open;
    const char* close;
    int style;
  } static constexpr pairs[] = {
      {"_/*#", "#*/_", 15}, {"_/#", "#/_", 14}, {"_*#", "#*_", 13}, {"_#", "#_", 12},
      {"/*#", "#*/", 11},   {"/#", "#/", 10},   {"*#", "#*", 9},    {"_/*", "*/_", 7},
      {"/_", "_/", 6},      {"_*", "*_", 5},    {"/*", "*/", 3},
  };
  std::string line = source;
  const std::string normal = AttrToColorCodes(NormalAttr);
  for (const Pair& p : pairs) {
    // Opening and closing runs are replaced independently of each other, unlike the single
    // markers, which need a partner.
    ReplaceRuns(line, p.open, true, AttrToColorCodes(StyleColor(p.style)));
    ReplaceRuns(line, p.close, false, normal);
  }
  static constexpr struct {
    char marker;
    int style;
  } singles[] = {{'#', 8}, {'/', 2}, {'_', 4}, {'*', 1}};
  for (const auto& s : singles)
    SingleMarkerPass(line, s.marker, AttrToColorCodes(StyleColor(s.style)), normal);
  return line;
}

// Needs an open base standing on a message; there is no test for null here.
void ReadCurMsgHeader() {
  TMsgBase& b = *CurMsgBase;
  b.ReadMsgHeader();
  // Emptied first, so that fields not set here, such as the message id, the Internet addresses and
  // the ordinal, do not carry over from the message before.
  CurMsgHeader = TMsgHeader{};
  CurMsgHeader.FromName = Cut(b.GetSender(), 80);
  CurMsgHeader.ToName = Cut(b.GetRecipient(), 80);
  CurMsgHeader.Subject = Cut(b.GetSubject(), 80);
  CurMsgHeader.Private = b.GetPrivateFlag();
  CurMsgHeader.Received = b.GetReceivedFlag();
  CurMsgHeader.Date = Cut(b.GetDateText(), 10);
  CurMsgHeader.Time = Cut(b.GetTimeText(), 10);
  MsgGetOrigAddr(b, CurMsgHeader.OrigAddr);
  if (CurrentMsgArea.MailKind == mkNetmail)
    MsgGetDestPoint(b, CurMsgHeader.DestAddr);
}

// Shows the message the base stands on, or the next one the caller may see, so the base may stand
// on a later message afterwards. With `ClearFirst` it fills a fresh screen; without it the display
// runs on and a "no" at a page prompt sets ReadStopped. Nothing is shown while a stacked command
// waits.
void DisplayMessage(bool ClearFirst) {
  if (!StackedCommand.empty() || CurMsgBase == nullptr)
    return;
  if (ClearFirst)
    HookTable.HookClearScreen();
  ReadCurMsgHeader();
  while (!MsgVisibleToCaller(CurMsgHeader)) {
    CurMsgBase->SeekNextMsg();
    if (!CurMsgBase->SeekSucceeded()) {
      // Back to the one last read, which the rest of the display hides.
      CurMsgBase->ReadMsgHeader();
      break;
    }
    ReadCurMsgHeader();
  }
  // Worked out from the stored names, before LoadMsgLines can put the name from an RFC-From line
  // in place of FromName.
  const bool visible = MsgVisibleToCaller(CurMsgHeader);
  LoadMsgLines();
  auto pause = [&]() {
    if (!ClearFirst && !MorePrompt()) {
      ReadStopped = true;
      return false;
    }
    return true;
  };
  // The message's place among the others costs a count of the base after a
  // search jumped to it, so it is worked out for a message that is shown,
  // not for every header a scan reads.
  CurMsgHeader.Ordinal = CurMsgBase->GetMsgOrdinal();
  CurMsgHeader.Count = CurMsgBase->GetMsgCount();
  const TMsgHeader& h = CurMsgHeader;
  PutLine(L("MSGHEAD"), kFull);
  if (!pause())
    return;
  Put(L("MSGNUM") + NumToStr(h.Ordinal) + "/" + NumToStr(h.Count), kFull);
  Put(std::string(h.Private ? " (Priv)" : "") + (h.Received ? " (Rcvd)" : ""), 0);
  NewLine();
  if (!pause())
    return;
  Put(L("MSGDATE"), kFull);
  PutRaw(ConvertDateMask(h.Date, "MM-DD-YY", MainConfig.DATE_MASK.str()) + " " + h.Time);
  NewLine();
  if (!pause())
    return;
  Put(L("MSGFROM"), kFull);
  PutRaw(PadRightCh(HeaderText(h.FromName), ' ', 36));
  // An Internet sender is shown before the Fido address; an address of all zeros is left out.
  if (!h.RfcFrom.empty())
    PutRaw(Cut(HeaderText(h.RfcFrom), 30));
  else if (AddrText4D(h.OrigAddr) != "0:0/0.0")
    PutRaw(AddrText4D(h.OrigAddr));
  NewLine();
  if (!pause())
    return;
  Put(L("MSGTO"), kFull);
  const std::string to = HeaderText(h.ToName);
  PutRaw(to);
  if (CurrentMsgArea.MailKind == mkNetmail) {
    // Fills the name up to 36 characters so that the address stands under the sender's; a longer
    // name gets no padding, as a negative count would not do for the string.
    const int pad = 36 - static_cast<int>(to.size());
    PutRaw(std::string(pad > 0 ? pad : 0, ' ') + AddrText4D(h.DestAddr));
  }
  NewLine();
  if (!pause())
    return;
  Put(L("MSGSUBJ"), kFull);
  // The subject line goes by the caller's name alone: a private message to
  // the alias shows its text under the private mark.
  const std::string name = CurrentUser.Name.str();
  if (!h.Private || SameName(h.ToName, name) || SameName(h.FromName, name) || CallerIsAreaSysop())
    PutRaw(HeaderText(h.Subject));
  else
    Put("\\15********* Private message *********", ofColors);
  NewLine();
  if (!pause())
    return;
  PutLine(L("MSGFOOTER"), kFull);
  // The header already takes up rows, so counting goes on from the cursor's row. In a running
  // display the count is left as it is.
  if (ClearFirst)
    ResetLineCount(ConsoleWhereY());
  // Reached when no later message was visible: the header has been shown with its subject masked
  // where due, and a notice takes the place of the text.
  if (!visible) {
    NewLine();
    PutLine(L("PRIV_MSG"), kFull);
    MsgTextLines.clear();
    return;
  }
  CurMsgBase->ReadMsgText();
  const uint8_t attrs[3] = {MainConfig.MREAD_NORMAL, MainConfig.MREAD_QUOTE,
                            MainConfig.MREAD_ORIGIN};
  int prev = 0;
  Put(Color(attrs[0]), 0);
  for (const std::string& text : MsgTextLines) {
    const std::string line = Cut(text, 100);
    // A blank line keeps the class of the line before it, so it causes no change of colour.
    int cls = prev;
    if (!line.empty()) {
      if (StartsWith(line, " * Origin: "))
        cls = 2;
      else if (line.substr(0, 10).find('>') != std::string::npos)
        cls = 1;
      else
        cls = 0;
    }
    const bool tear = line == "---" || StartsWith(line, "--- ");
    if (tear)
      cls = 2;
    std::string shown = line;
    // Tear and origin lines are shown as typed. Any other line beginning with "---", such as a row
    // of dashes, also goes without markup, though it keeps the colour of ordinary text.
    if (cls != 2 && !StartsWith(line, " * Origin: ") && !StartsWith(line, "---"))
      shown = ApplyStyleMarkup(line, attrs[cls]);
    if (cls != prev)
      Put(Color(attrs[cls]), 0);
    prev = cls;
    // The page prompt is asked for by hand just below, where the answer can be acted on, so the
    // output is told not to pause by itself.
    PutLine(shown, ofColors | ofNoPause);
    if (!MorePrompt()) {
      // With a screen for each message, a "no" ends only this text and the reader goes on to its
      // menu.
      if (!ClearFirst)
        ReadStopped = true;
      break;
    }
    if (HookTable.HookCheckAbort())
      break;
  }
  MsgTextLines.clear();
}

namespace {

// The reader's Delete: only the sender of a message written here or the
// area's sysop may.  False when the area has no message left.
bool DeleteAtReader(int32_t& cur, bool& show) {
  // The sender compared below comes from the header read here, so it belongs to the message the
  // base stands on.
  ReadCurMsgHeader();
  // A name is no proof of authorship for a message that came from
  // elsewhere: only one written here may be deleted by its sender.
  const bool own_msg = B().GetSender() == CurrentUser.Name.str() && B().GetLocalFlag();
  if (!own_msg && !CallerIsAreaSysop()) {
    SecurityLow();
    return true;
  }
  if (!(LineFeedOption() && HasCursorCode()))
    NewLine();
  if (!HookTable.HookAskYesNo(L("MSG_DELETE"), true, 0)) {
    show = !Terminated();
    return true;
  }
  LogWrite(lvCall, M(84) + NumToStr(cur) + M(85) + AreaNameForLog());
  B().DeleteCurrentMsg(true);
  B().RefreshMsgList();
  // With messages 3, 5 and 8, deleting 5 seeks from 6 and lands on 8; deleting 8 finds nothing
  // from 9 on and falls back to the highest left, 5. The list is refreshed first so that the
  // deleted message is no longer found.
  if (MsgSeekAtOrAfter(B(), cur + 1)) {
    cur = B().GetMsgNumber();
    show = true;
  } else if (B().GetMsgCount() > 0 && MsgSeekAtOrAfter(B(), B().GetHighestExisting())) {
    // The last one went: the reader stays on the one before it.
    cur = B().GetMsgNumber();
    show = true;
  } else {
    // None left: the reader ends here rather than offer its keys, which
    // would read, delete or answer a message that is gone.
    HookTable.HookClearScreen();
    NewLine();
    Put("|" + L("NOMSGSINAREA"), kFull);
    HookTable.HookPressEnter("");
    return false;
  }
  HookTable.HookClearScreen();
  return true;
}

// The reader's Reply, refused for another's private message.  False when
// the editor left the area closed.
bool ReplyAtReader(int32_t cur, bool& show) {
  ReadCurMsgHeader();
  // Run only for what it adds to the header, above all the reply address; the lines themselves are
  // not needed and are cleared again.
  LoadMsgLines();
  MsgTextLines.clear();
  // A copy, because EnterMessage takes its strings by reference and the global header may be read
  // anew meanwhile.
  const TMsgHeader h = CurMsgHeader;
  if (h.Private && !SameName(h.ToName, CurrentUser.Name.str()) && !CallerIsAreaSysop() &&
      TrimSpaces(h.FromName) != CurrentUser.Name.str()) {
    NewLine();
    return true;
  }
  MsgSeekAtOrAfter(B(), cur);
  if (EnterMessage(true, h.FromName, h.RfcReplyTo, h.Subject))
    LogWrite(lvCall, M(86) + AreaNameForLog());
  if (CurMsgBase == nullptr)
    return false;
  show = !Terminated();
  HookTable.HookClearScreen();
  return true;
}

} // namespace

// With `StartNum` 0 it opens the area itself, begins at the last message read and closes the base
// at the end. With another number, as ListMessages passes, the base is already open and stays
// open. It returns false only when the caller quits from the list's menu, which tells ListMessages
// to drop the remaining numbers.
bool ReadMessages(int32_t StartNum) {
  if (!CallerMeets(CurrentMsgArea.ReadLevel, CurrentMsgArea.ReadFlags.str())) {
    SecurityLow();
    return true;
  }
  const bool own = StartNum == 0;
  if (own && !OpenAreaBase(true, true))
    return true;
  bool result = true;
  const int32_t key = LastReadKey();
  auto finish = [&]() {
    if (own)
      CloseAreaBase();
    return result;
  };
  if (!MsgSeekAtOrAfter(B(), 1)) {
    NewLine();
    HookTable.HookPressEnter(L("NOMSGSINAREA"));
    return finish();
  }
  int32_t first = StartNum;
  if (own) {
    // A negative user number has no last-read record and starts at the first message. Others start
    // on the last one they read, not after it: a stored 41 opens on 41 if it still exists.
    first = CurrentUser.UserNumber < 0 ? 0 : B().GetLastReadNum(key);
    if (first <= 0)
      first = 1;
  }
  // A last-read number beyond the end of the base finds nothing, and reading starts over at the
  // first message.
  if (!MsgSeekAtOrAfter(B(), first))
    MsgSeekAtOrAfter(B(), 1);
  int32_t cur = B().GetMsgNumber();
  const bool pausing = !own || HookTable.HookAskYesNo(L("PAUSE_AFTER_EACH"), true, 0);
  if (Terminated())
    return finish();
  HookTable.HookClearScreen();
  ResetLineCount(0);
  ReadStopped = false;

  const std::string msg_keys = L("MSG_KEYS");
  // Counts from 1. A language text with too few keys gives a NUL instead of a read past its end.
  auto k = [&](int n) { return n <= static_cast<int>(msg_keys.size()) ? msg_keys[n - 1] : '\0'; };
  // Without a list menu in the language file, a message picked from the list gets the full menu.
  const bool list_mode = !own && !L("MSGLSTSTRING").empty();
  std::string keys;
  // Each key's position selects its action from the map of the same mode below, so keys and map
  // must be changed together. Enter has its own slot and does the same as the Next key.
  if (list_mode)
    keys = {k(1), k(3), '\r', k(5), k(9)};
  else
    keys = {k(1), k(2), k(3), '\r', k(4), k(5), k(6), k(7), k(8), k(9)};
  const std::string prompt = L(list_mode ? "MSGLSTSTRING" : "MSGSTRING");
  enum Action { aAgain, aDelete, aNext, aPrev, aReply, aPost, aFirst, aLast, aQuit, aNone };
  const Action normal_map[] = {aAgain, aDelete, aNext,  aNext, aPrev,
                               aReply, aPost,   aFirst, aLast, aQuit};
  const Action list_map[] = {aAgain, aNext, aNext, aReply, aQuit};

  // Says that message `cur` is to be shown before the next prompt. Actions that only report
  // something leave it false, so the menu comes back without the text.
  bool show = true;
  while (!ReadStopped) {
    if (show) {
      show = false;
      MsgSeekAtOrAfter(B(), cur);
      DisplayMessage(pausing);
      // DisplayMessage may have passed over private messages, so the number is taken from the base
      // again.
      cur = B().GetMsgNumber();
      if (Terminated())
        return finish();
      if (CurrentUser.UserNumber >= 0)
        B().SetLastReadNum(key, cur);
      NewLine();
      if (!pausing && !MorePrompt()) {
        ReadStopped = true;
        break;
      }
      // Having been shown, a message addressed to the caller is stored as received, which the
      // personal mail scan then does not offer again.
      if (SameName(CurMsgHeader.ToName, CurrentUser.Name.str())) {
        B().SetReceivedFlag(true);
        B().RewriteHeader();
      }
      B().ReadMsgHeader();
      // Without pauses the loop never reaches the menu: it steps on to the next message until the
      // end, a stop or an abort.
      if (!pausing) {
        if (HookTable.HookCheckAbort())
          break;
        B().SeekNextMsg();
        if (!B().SeekSucceeded()) {
          HookTable.HookClearScreen();
          NewLine();
          Put(L("NOMOREMESSAGES"), kFull);
          HookTable.HookPressEnter("");
          break;
        }
        cur = B().GetMsgNumber();
        show = true;
        continue;
      }
    }
    const int pos = HookTable.HookWaitForKeys(prompt, keys);
    if (Terminated())
      return finish();
    if (pos <= 0 || pos > static_cast<int>(keys.size()))
      continue;
    const Action act = list_mode ? list_map[pos - 1] : normal_map[pos - 1];
    // A display or an earlier action may have moved the base, and the actions below work from its
    // position.
    MsgSeekAtOrAfter(B(), cur);
    switch (act) {
    case aAgain:
      HookTable.HookClearScreen();
      if (B().GetMsgCount() <= 0 || !MsgSeekAtOrAfter(B(), 1)) {
        NewLine();
        Put("|" + L("NOMSGSINAREA"), kFull);
        break;
      }
      // The seek to message 1 only tested that something is left; the display goes back to `cur`
      // by itself.
      show = true;
      break;
    case aDelete:
      if (!DeleteAtReader(cur, show))
        return finish();
      break;
    case aNext:
      // In the list's menu, Next means the next number picked, so this call ends and the list goes
      // on.
      if (list_mode)
        return finish();
      EraseMenuLine();
      B().SeekNextMsg();
      if (B().SeekSucceeded()) {
        cur = B().GetMsgNumber();
        show = true;
        HookTable.HookClearScreen();
        break;
      }
      HookTable.HookClearScreen();
      NewLine();
      Put(L("NOMOREMESSAGES"), kFull);
      if (!pausing) {
        HookTable.HookPressEnter("");
        return finish();
      }
      NewLine();
      break;
    case aPrev:
      EraseMenuLine();
      B().SeekPrevMsg();
      if (B().SeekSucceeded()) {
        cur = B().GetMsgNumber();
        HookTable.HookClearScreen();
        show = true;
        break;
      }
      NewLine();
      Put(L("MSG_NO_PREVIOUS"), kFull);
      NewLine();
      break;
    case aReply:
      if (!ReplyAtReader(cur, show))
        return finish();
      break;
    case aPost:
      if (EnterMessage(false, "", "", ""))
        LogWrite(lvCall, M(58) + AreaNameForLog());
      if (CurMsgBase == nullptr)
        return finish();
      // After posting, reading goes on with the message after the current one; if there is none,
      // `cur` stays and is shown again.
      MsgSeekAtOrAfter(B(), cur);
      B().SeekNextMsg();
      if (B().SeekSucceeded())
        cur = B().GetMsgNumber();
      show = !Terminated();
      HookTable.HookClearScreen();
      break;
    case aFirst:
      if (MsgSeekAtOrAfter(B(), 1))
        cur = B().GetMsgNumber();
      HookTable.HookClearScreen();
      show = true;
      break;
    case aLast:
      if (MsgSeekAtOrAfter(B(), B().GetHighestExisting()))
        cur = B().GetMsgNumber();
      HookTable.HookClearScreen();
      show = true;
      break;
    case aQuit:
      if (list_mode)
        result = false;
      return finish();
    case aNone:
      break;
    }
  }
  return finish();
}

// Works in two steps: it prints a table of the messages, then reads the numbers typed at a page
// prompt or at the end of the table and opens the reader for each.
void ListMessages() {
  if (!CallerMeets(CurrentMsgArea.ReadLevel, CurrentMsgArea.ReadFlags.str())) {
    SecurityLow();
    return;
  }
  if (!OpenAreaBase(true, true))
    return;
  if (!MsgSeekAtOrAfter(B(), 1)) {
    NewLine();
    HookTable.HookPressEnter(L("NOMSGSINAREA"));
    CloseAreaBase();
    return;
  }
  HookTable.HookClearScreen();
  PutLine(L("LIST_HEADER"), kFull);
  // 0xC4 is the horizontal line of the PC character set. The four widths used below match the
  // padding of the columns in the rows.
  auto rule = [](int n) { return std::string(static_cast<std::size_t>(n), '\xC4'); };
  PutLine(Color(MainConfig.LIST_SEPARATOR) + rule(5) + " " + rule(24) + " " + rule(24) + " " +
              rule(21),
          0);
  ResetLineCount(ConsoleWhereY());
  std::string answer;
  bool stopped = false, typed = false;
  const std::string nums_prompt = L("ENTER_MSG_NUMS");
  do {
    ReadCurMsgHeader();
    const TMsgHeader& h = CurMsgHeader;
    const std::string from = Cut(HeaderText(h.FromName), 36);
    const std::string to = Cut(HeaderText(h.ToName), 36);
    Put(Color(MainConfig.MSGLIST_NUMBER) + PadLeft(NumToStr(B().GetMsgNumber()), 5) + " ", 0);
    Put(Color(IsCallerNameOrAlias(from) ? MainConfig.MSGLIST_LIGHTFROM : MainConfig.MSGLIST_FROM),
        0);
    PutRaw(PadRightCh(from, ' ', 24) + " ");
    Put(Color(IsCallerNameOrAlias(to) ? MainConfig.MSGLIST_LIGHTTO : MainConfig.MSGLIST_TO), 0);
    PutRaw(PadRightCh(to, ' ', 24) + " ");
    // The names of a private message stay visible in the list; only its subject is replaced.
    if (!MsgVisibleToCaller(h)) {
      Put("\\15** Private message **", ofColors);
    } else {
      Put(Color(MainConfig.MSGLIST_SUBJ), 0);
      PutRaw(PadRightCh(HeaderText(h.Subject), ' ', 21));
    }
    NewLine();
    // Steps on before the page prompt, so the loop knows at its end whether another row follows.
    B().SeekNextMsg();
    const bool more = B().SeekSucceeded();
    if (!MorePromptWithInput(answer, 255, nums_prompt)) {
      stopped = true;
      break;
    }
    // Numbers typed at the page prompt end the table early and are used at once, without the
    // question below.
    if (!answer.empty()) {
      typed = true;
      break;
    }
    if (!more || Terminated() || HookTable.HookCheckAbort())
      break;
  } while (true);
  if (stopped || Terminated()) {
    CloseAreaBase();
    return;
  }
  if (!typed) {
    NewLine();
    Put(nums_prompt, kFull);
    const int width = 78 - static_cast<int>(StripColorCodes(nums_prompt, true).size());
    HookTable.HookInputLine(answer, 255, width > 1 ? width : 1, efEmptyOk | efScroll);
  }
  // Blanks and commas both part the numbers: "3, 7 12" picks three messages.
  const int words = WordCount(answer, csBlankComma);
  for (int w = 1; w <= words && !Terminated(); ++w) {
    const int32_t n = StrToIntDef0(ExtractWord(w, answer, csBlankComma));
    // Text that is not a number gives 0 and is skipped. A number with no message of its own picks
    // the next higher one: with 5 and 8 in the base, 6 opens 8.
    if (n <= 0 || !MsgSeekAtOrAfter(B(), n))
      continue;
    ReadCurMsgHeader();
    if (!MsgVisibleToCaller(CurMsgHeader))
      continue;
    // The number found is passed on, not the one typed. It is not 0, so the reader leaves the base
    // open for the next number.
    if (!ReadMessages(B().GetMsgNumber()))
      break;
    // A reply or a new message written in the reader can leave the area closed, and then there is
    // nothing to search or close.
    if (CurMsgBase == nullptr)
      return;
  }
  CloseAreaBase();
}

} // namespace vel
