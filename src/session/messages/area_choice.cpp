// Unit Areas.
// AreaChoice: the numbered area and group lists and Msg_Post.
#include "session/messages/area_choice.h"

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/helpers/collections.h"
#include "foundation/log.h"
#include "line/multiline/last_callers.h"
#include "session/menus/menu_engine.h"
#include "session/messages/msg_common.h"
#include "session/messages/post_message.h"
#include "session/messages/read_messages.h"
#include "session/session_main.h"

namespace vel {

using namespace msgs;

namespace {

// The caller's answer as a position in a list of `count`, 0 for none.
int32_t ChosenNumber(const char* title, TStringCollection& list) {
  HookTable.HookClearScreen();
  const std::string answer =
      TrimSpaces(HookTable.HookSelectFromList(L(title), L("YOUR_CHOICE"), list));
  const int32_t n = StrToIntDef0(answer);
  // With 5 entries, "3" gives 3, while an empty answer, "2x", "0" and "6" all give 0. The digit
  // test stands beside the range test so that an answer with a letter or sign in it is refused
  // however it converts.
  if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos || n < 1 ||
      n > list.Count)
    return 0;
  return n;
}

void FreeList(TStringCollection& list) {
  list.FreeAll();
  list.DeleteAll();
}

} // namespace

// The answer is a place among the visible areas, not a record number: when only records 1 and 3
// are visible the list has two entries, and an answer of 3 is refused.
void ChangeMsgArea() {
  if (!OpenMsgAreaCache())
    return;
  // Copied before the cache is read, so that a caller who picks nothing keeps the same area and
  // record number whatever the steps between do to the globals.
  const TMsgAreaRec saved = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  TStringCollection list;
  TMsgAreaRec rec{};
  // The first record that cannot be read ends the scan; a hidden area is only passed over.
  for (int32_t n = 1; ReadMsgAreaRec(rec, n); ++n)
    if (MsgAreaVisible(rec, CurrentMsgGroup))
      CollectionInsertString(list, rec.Name.str());
  // The names are in the list by now, so the cache is not held open while the caller thinks.
  CloseMsgAreaCache();
  const int32_t n = ChosenNumber("SELECTMAREA", list);
  if (n > 0) {
    CountVisibleMsgAreas();
    SetCurrentMsgArea(n);
    RefreshUserMacros();
  } else {
    CurrentMsgArea = saved;
    CurrentMsgAreaRecNo = saved_rec_no;
  }
  FreeList(list);
}

// Runs the same steps as ChangeMsgArea on the file area globals, so a change to the order in one
// usually belongs in the other.
void ChangeFileArea() {
  if (!OpenFileAreaCache())
    return;
  const TFileAreaRec saved = CurrentFileArea;
  const int32_t saved_rec_no = CurrentFileAreaRecNo;
  TStringCollection list;
  TFileAreaRec rec{};
  for (int32_t n = 1; ReadFileAreaRec(rec, n); ++n)
    if (FileAreaVisible(rec, CurrentFileGroup))
      CollectionInsertString(list, rec.Name.str());
  CloseFileAreaCache();
  const int32_t n = ChosenNumber("CHOOSE_FILEAREA", list);
  if (n > 0) {
    CountVisibleFileAreas();
    SetCurrentFileArea(n);
    RefreshUserMacros();
  } else {
    CurrentFileArea = saved;
    CurrentFileAreaRecNo = saved_rec_no;
  }
  FreeList(list);
}

void ChangeMsgGroup() {
  // Without a configured group file the function ends before the screen is cleared.
  if (TrimSpaces(MainConfig.MSGGROUPS_FILE.str()).empty() || !OpenMsgGroupCache())
    return;
  const TAreaGroupRec saved = CurrentMsgGroup;
  TStringCollection list;
  TAreaGroupRec rec{};
  // A record without a name takes no place in the list, just like a hidden group, but the scan
  // goes on behind it.
  for (int32_t n = 1; ReadMsgGroupRec(rec, n); ++n)
    if (!rec.Name.empty() && GroupVisible(rec))
      CollectionInsertString(list, rec.Name.str());
  CloseMsgGroupCache();
  const int32_t n = ChosenNumber("CHOOSE_MSGGROUP", list);
  if (n > 0) {
    SetCurrentMsgGroup(n);
    // Areas are filtered by the current group, so the group is set first and the area then moved;
    // the area held under the old group is not kept.
    GoToFirstMsgArea();
    RefreshUserMacros();
  } else {
    // Only the group is put back, because the area has not been moved on this path.
    CurrentMsgGroup = saved;
  }
  FreeList(list);
}

void ChangeFileGroup() {
  if (TrimSpaces(MainConfig.FILEGROUPS_FILE.str()).empty() || !OpenFileGroupCache())
    return;
  const TAreaGroupRec saved = CurrentFileGroup;
  TStringCollection list;
  TAreaGroupRec rec{};
  for (int32_t n = 1; ReadFileGroupRec(rec, n); ++n)
    if (!rec.Name.empty() && GroupVisible(rec))
      CollectionInsertString(list, rec.Name.str());
  CloseFileGroupCache();
  const int32_t n = ChosenNumber("CHOOSE_FILEGROUP", list);
  if (n > 0) {
    SetCurrentFileGroup(n);
    GoToFirstFileArea();
    RefreshUserMacros();
  } else {
    CurrentFileGroup = saved;
  }
  FreeList(list);
}

void RestoreUserAreas() {
  CountVisibleMsgAreas(); // an area is chosen among those the caller sees
  SetCurrentMsgArea(0);
  CountVisibleFileAreas();
  SetCurrentFileArea(0);
}

void RestoreUserGroups() {
  SetCurrentMsgGroup(0);
  SetCurrentFileGroup(0);
}

// The argument is a record number, unlike the list places used above, and a blank one means the
// current area. Posting works through the globals, so the named area becomes the current one until
// the message is done.
void PostInArea(const std::string& AreaArg) {
  const TMsgAreaRec saved = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  const std::string arg = TrimSpaces(AreaArg);
  if (!arg.empty()) {
    if (!OpenMsgAreaCache())
      return;
    const int32_t n = StrToIntDef0(arg);
    TMsgAreaRec rec{};
    // A number the cache does not hold names no area: never the current one.
    if (n < 1 || !ReadMsgAreaRec(rec, n))
      rec = TMsgAreaRec{};
    CloseMsgAreaCache();
    CurrentMsgArea = rec;
    CurrentMsgAreaRecNo = n;
  }
  // A record blanked above arrives here with an empty name, so a wrong number is logged and
  // nothing is opened.
  if (CurrentMsgArea.Name.empty()) {
    LogWrite(lvError, M(57) + AreaArg);
  } else if (OpenAreaBase(true, true)) {
    if (EnterMessage(false, "", "", ""))
      LogWrite(lvCall, M(58) + StripColorCodes(CurrentMsgArea.Name.str(), true));
    CloseAreaBase();
  }
  // The one early return comes before the globals change; every later path passes here and gives
  // the caller the old area back.
  CurrentMsgArea = saved;
  CurrentMsgAreaRecNo = saved_rec_no;
}

} // namespace vel
