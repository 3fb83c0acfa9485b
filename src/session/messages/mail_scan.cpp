// MsgScan: mail to the caller at logon and on demand, the comment to the
// sysop, and a text file shown page by page.
#include "session/messages/mail_scan.h"

#include <cstdio>
#include <random>
#include <set>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/log.h"
#include "line/multiline/last_callers.h"
#include "messages/msg_base.h"
#include "session/messages/msg_common.h"
#include "session/messages/post_message.h"
#include "session/messages/read_messages.h"
#include "session/messages/text_file.h"
#include "session/session_main.h"

namespace vel {

using namespace msgs;

namespace {

struct TScanState {
  bool Found = false;
  bool Quit = false;
  bool OnNext = false; // the search already stands on the next message
};

// Finds the to-user search's place again after the base was reopened: on
// the first message to the caller after the one answered.  The answered one
// is marked received now, and a search passes received mail by, so it
// cannot be the place to go on from.
void FindToUserAfter(int32_t number) {
  CurMsgBase->FirstMsgToUser(CurrentUser.Name.str(), CurrentUser.Alias.str());
  while (CurMsgBase->MsgToUserFound() && CurMsgBase->GetMsgNumber() <= number)
    CurMsgBase->NextMsgToUser();
}

void ClearOrNewLine() {
  if (LineFeedOption() && HasCursorCode())
    HookTable.HookClearScreen();
  else
    NewLine();
}

void ReadPersonalMsgs(TScanState& st) {
  st.Found = true;
  if (CurMsgHeader.Received)
    return;
  if (LineFeedOption() && HasCursorCode())
    HookTable.HookClearScreen();
  Put("|" + L("PRIVATE_MSG_FROM"), kFull);
  PutRaw(HeaderText(CurMsgHeader.FromName));
  PutLine(L("PRIVATE_MSG_AREA") + CurrentMsgArea.Name.str(), kFull);
  const char answer = HookTable.HookAskYesNoQuit(L("PRIVATE_WANT_READ"));
  if (answer == 'q')
    st.Quit = true;
  if (answer != 'y')
    return;
  const int32_t number = CurMsgBase->GetMsgNumber();
  DisplayMessage(true);
  if (Terminated())
    return;
  NewLine();
  CurMsgBase->SetReceivedFlag(true);
  CurMsgBase->RewriteHeader();
  const TMsgHeader h = CurMsgHeader;
  if (HookTable.HookAskYesNo(L("PRIVATE_WANT_ANSWER"), true, 0) && !Terminated()) {
    if (EnterMessage(true, h.FromName, h.RfcFrom, h.Subject))
      LogWrite(lvCall, M(86) + StripColorCodes(CurrentMsgArea.Name.str(), true));
    if (CurMsgBase == nullptr)
      return;
    FindToUserAfter(number);
    st.OnNext = true;
  }
  if (!Terminated()) {
    if (CurrentUser.FSEditor != 0)
      HookTable.HookClearScreen();
    NewLine();
  }
}

} // namespace

void ScanPersonalMail() {
  const TAreaWalk walk;
  const uint16_t saved_area = CurrentUser.MsgArea;
  const uint16_t saved_group = CurrentUser.MsgGroup;
  TScanState st;
  ClearOrNewLine();
  NewLine();
  LogWrite(lvCall, M(69));
  std::set<int32_t> scanned; // an area in two groups is scanned once
  static std::minstd_rand colours(std::random_device{}());
  const int32_t groups = std::max<int32_t>(VisibleMsgGroups, 1);
  for (int32_t g = 1; g <= groups && !st.Quit && !HookTable.HookCheckAbort(); ++g) {
    SetCurrentMsgGroup(g);
    CountVisibleMsgAreas();
    // All the user macros are made for the group's first area scanned and
    // after a message was offered; from one area to the next only those an
    // area step changes.
    bool macros_made = false;
    const int32_t areas = VisibleMsgAreas;
    for (int32_t a = 1; a <= areas && !st.Quit && !HookTable.HookCheckAbort(); ++a) {
      SessionTick();
      SetCurrentMsgArea(a);
      const int32_t rec_no = CurrentMsgAreaRecNo;
      if (CurrentMsgArea.ScanPrivMail == 0 || !scanned.insert(rec_no).second)
        continue;
      if (macros_made)
        RefreshMsgAreaMacros();
      else
        RefreshUserMacros();
      macros_made = true;
      Put(Color(static_cast<uint8_t>(9 + colours() % 6)), 0);
      Put(L("SCANMSGAREAS"), kFull);
      Put(HookTable.HookClearEolCode() + "\r", 0);
      // Most areas hold nothing for the caller, which their index alone
      // shows; only the others are opened and searched.
      if (!AreaMayHoldMailTo(CurrentUser.Name.str(), CurrentUser.Alias.str()) ||
          !OpenAreaBase(false, false))
        continue;
      SessionTick();
      CurMsgBase->FirstMsgToUser(CurrentUser.Name.str(), CurrentUser.Alias.str());
      while (CurMsgBase != nullptr && CurMsgBase->MsgToUserFound()) {
        ReadCurMsgHeader();
        if (SameName(CurMsgHeader.ToName, CurrentUser.Name.str()) ||
            SameName(CurMsgHeader.ToName, CurrentUser.Alias.str())) {
          ReadPersonalMsgs(st);
          macros_made = false;
        }
        if (Terminated()) {
          CloseAreaBase();
          return;
        }
        if (st.Quit || CurMsgBase == nullptr)
          break;
        if (st.OnNext)
          st.OnNext = false;
        else
          CurMsgBase->NextMsgToUser();
        SessionTick();
      }
      CloseAreaBase();
    }
  }
  SetCurrentMsgGroup(saved_group);
  CountVisibleMsgAreas();
  SetCurrentMsgArea(saved_area);
  if (!st.Found) {
    Put("\r" + HookTable.HookClearEolCode(), 0);
    HookTable.HookPressEnter(L("NO_PRIV_FOUND"));
  }
}

void CommentToSysop(const std::string& subject, bool unverified) {
  const TMsgAreaRec saved = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  if (!OpenMsgAreaCache())
    return;
  const int32_t n = StrToIntDef0(TrimSpaces(MainConfig.TO_SYSOP_AREA.str()));
  TMsgAreaRec rec{};
  const bool read = n > 0 && ReadMsgAreaRec(rec, n) && !rec.Name.empty();
  CloseMsgAreaCache();
  if (!read)
    return;
  CurrentMsgArea = rec;
  CurrentMsgAreaRecNo = n;
  RefreshUserMacros();
  if (OpenAreaBase(true, true)) {
    if (EnterMessage(false, MainConfig.SYSOP.str(), "", subject.substr(0, 255), unverified))
      LogWrite(lvCall, M(58) + StripColorCodes(CurrentMsgArea.Name.str(), true));
    CloseAreaBase();
  }
  CurrentMsgArea = saved;
  CurrentMsgAreaRecNo = saved_rec_no;
  RefreshUserMacros();
}

void TypeTextFile(const std::string& FileName) {
  if (!CallerMeets(CurrentFileArea.DlLevel, CurrentFileArea.DlFlags.str())) {
    Put("|" + L("SECURITYLOW"), kFull);
    return;
  }
  std::FILE* f = std::fopen(ResolvePath(FileName).c_str(), "rb");
  if (f == nullptr)
    return;
  ResetLineCount(0);
  Put(Color(7), 0);
  std::string line;
  bool more = true;
  while (more) {
    if (!ReadTextLine(f, line))
      break;
    PutRaw(line);
    NewLine();
    more = MorePrompt() && !Terminated();
  }
  std::fclose(f);
}

} // namespace vel
