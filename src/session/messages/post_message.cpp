// MsgPost: the interactive message entry.
#include "session/messages/post_message.h"

#include <unistd.h>

#include <cstdio>

#include "foundation/config/area_selection.h"
#include "foundation/config/main_control.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/log.h"
#include "foundation/user_base.h"
#include "line/callerio/device_layer.h"
#include "line/multiline/last_callers.h"
#include "messages/msg_base.h"
#include "session/messages/area_choice.h"
#include "session/messages/editors.h"
#include "session/messages/msg_common.h"
#include "session/messages/read_messages.h"
#include "session/messages/save_message.h"
#include "session/prompts.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

using namespace msgs;

namespace {

// Takes a caller through writing one message. EnterMessage settles the area, recipient, address,
// subject and private state, has the text put into a work file by an upload or one of three
// editors, and hands that file to SaveMessageFile. A quote of the answered message goes into the
// same work file first, so it must be written while CurMsgBase still stands in the base being
// answered. The current area, CurMsgBase and the caller's area numbers are globals that an entry
// may change; EnterMessage saves them at the start and leaves through its finish step, which puts
// them back.
TCharSet AllTypedChars() {
  TCharSet set;
  // The counter is an int because an 8-bit one could never pass 255 and the loop would not end.
  for (int c = 32; c <= 255; ++c)
    set.add(static_cast<char>(c));
  return set;
}
// Undoes a narrower filter such as the one for user names, so that the next prompt accepts every
// character from 32 up again.
void ResetInputFilter() { SetInputCharSet(0, AllTypedChars()); }

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Takes the first letter of each word until four are collected. Hyphens, commas and periods part
// words as blanks do: "Red Green-Blue" gives "RGB".
std::string Initials(const std::string& name) {
  static constexpr TCharSet seps{" ,-."};
  std::string out;
  const int words = WordCount(name, seps);
  for (int w = 1; w <= words && out.size() < 4; ++w)
    out += ExtractWord(w, name, seps).substr(0, 1);
  return out;
}

// Fills the work file with the quoted text of message number `answered`, read from the base that
// is open now. `other_area` puts a line naming the old area on top, since the reply will stand
// where the original cannot be seen.
void WriteQuote(const std::string& work, const std::string& recipient, bool other_area,
                const std::string& old_area_name, int32_t answered) {
  std::FILE* f = std::fopen(work.c_str(), "wb");
  if (f == nullptr || CurMsgBase == nullptr) {
    if (f != nullptr)
      std::fclose(f);
    return;
  }
  if (other_area) {
    const std::string head = L("REPLYING_TO_AREA") + old_area_name + "\r\n";
    std::fwrite(head.data(), 1, head.size(), f);
  }
  const std::string initials = Initials(recipient);
  MsgSeekAtOrAfter(*CurMsgBase, answered);
  CurMsgBase->ReadMsgHeader();
  CurMsgBase->ReadMsgText();
  while (!CurMsgBase->TextEnded()) {
    std::string line = CurMsgBase->ReadTextLine(80);
    // Without this a line of blanks only would not count as empty in the test below.
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    // Control lines (those that start with ^A), origin lines and tear lines with a program name
    // belong to the transport of the original, not to its text, and are left out of the quote.
    if ((!line.empty() && line[0] == '\x01') || line.rfind(" * Origin:", 0) == 0 ||
        line.rfind("--- ", 0) == 0)
      continue;
    // QuoteMsgLine returns no pieces at all for an empty line, so the blank lines between
    // paragraphs have to be written here or they would be lost.
    if (line.empty()) {
      std::fwrite("\r\n", 1, 2, f);
      continue;
    }
    for (const std::string& piece : QuoteMsgLine(line, initials)) {
      const std::string out = piece + "\r\n";
      std::fwrite(out.data(), 1, out.size(), f);
    }
  }
  std::fclose(f);
  // Reading may have moved the base, so it is set back on the message being answered.
  MsgSeekAtOrAfter(*CurMsgBase, answered);
}

// Leaves the details of the entry for the outside editor, one item to a line. The lines carry no
// labels, so a reader can tell them apart by position only: their order and number are part of the
// format.
void WriteInfoFile(const std::string& to, const std::string& subject, bool priv) {
  std::FILE* f = std::fopen(MsgInfoFile().c_str(), "wb");
  if (f == nullptr)
    return;
  const std::string text = CurrentUser.Name.str() + "\r\n" + to + "\r\n" + subject + "\r\n" +
                           NumToStr(NodeNumber) + "\r\n" +
                           StripColorCodes(CurrentMsgArea.Name.str(), true) + "\r\n" +
                           (priv ? "YES" : "NO") + "\r\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A setting of kAskYes or kAskNo decides without a prompt; any other value puts the question to
// the caller. `default_yes` matters only when the question is asked.
bool AskOrSetting(uint8_t setting, const char* question, bool default_yes) {
  if (setting == kAskYes)
    return true;
  if (setting == kAskNo)
    return false;
  return HookTable.HookAskYesNo(L(question), default_yes, 0);
}

} // namespace

// Cuts the line into pieces of up to 70 characters and marks each as a quote. With initials "CD"
// and the prefix on, "hello" becomes "CD> hello"; with the prefix off it becomes "> hello". A line
// that is already a quote keeps its first writer's initials: " AB> hello" becomes " AB>> hello".
std::vector<std::string> QuoteMsgLine(const std::string& line, const std::string& initials) {
  std::vector<std::string> out;
  std::string source = line, prefix;
  bool first = true;
  // WrapWords has to take the piece it returns off `source`; the loop ends only when nothing is
  // left there.
  while (!source.empty()) {
    std::string piece = WrapWords(source, 70);
    while (!piece.empty() && piece.back() == ' ')
      piece.pop_back();
    if (TrimSpaces(piece).empty()) {
      out.emplace_back();
    } else if (first) {
      // Only the first seven characters are searched, so a '>' further along the line counts as
      // ordinary text and not as a quote mark.
      const std::size_t gt = piece.substr(0, 7).find('>');
      if (gt != std::string::npos) {
        // Already a quote: its own prefix, one level deeper.
        prefix = piece.substr(0, gt + 1);
        piece.insert(gt, ">");
        out.push_back(piece);
      } else {
        prefix = MainConfig.MSGQUOTE_PREFIX != 0 ? initials : "";
        out.push_back(prefix + "> " + piece);
      }
    } else {
      // The later pieces of a long line get the same mark as the first. For " AB> ..." the prefix
      // kept is " AB>", and adding "> " gives " AB>> " again.
      out.push_back(prefix + "> " + piece);
    }
    first = false;
  }
  return out;
}

std::string QuoteInitials(const std::string& name) { return Initials(name); }

// The file name is joined straight to DOORINFODIR, so that setting must end in its own slash.
std::string MsgWorkFile() { return (MainConfig.DOORINFODIR.str() + "msgtmp.").substr(0, 87); }
std::string MsgInfoFile() { return (MainConfig.DOORINFODIR.str() + "msginf.").substr(0, 87); }

bool ReceiveMessageUpload(const std::string& work_file) {
  // A bare receive into the drop-file directory: the driver moves the file
  // it received to the work file.
  DirectTransfer = true;
  ChDirNoSlash(MainConfig.DOORINFODIR.str());
  TransferFiles("", 1, 0);
  // The flag and the working directory hold for the whole process. Both are set back before the
  // result is known, so a failed transfer leaves neither changed.
  DirectTransfer = false;
  ChDirNoSlash(MainConfig.PATH.str());
  return ::access(work_file.c_str(), F_OK) == 0;
}

int PostCommandPrompt(std::string& work_line) {
  return EditMenuPrompt({"|" + L("POST_MENU"), L("POST_KEYS"), L("MSG_WRITE_TEXT3"), true},
                        work_line);
}

// The mark takes 16 of the 36 characters, which leaves 20 for the typed name. The name is trimmed
// after the cut, so a cut at a blank does not leave two blanks before the mark.
std::string UnverifiedSender(const std::string& typed_name) {
  static const std::string mark = " (not logged on)";
  return TrimSpaces(typed_name.substr(0, 36 - mark.size())) + mark;
}

// Runs the questions first, the editor next and the storing last. The result turns true only after
// SaveMessageFile has succeeded; a refusal, an empty recipient, a lost caller or a discarded text
// all return false through finish.
bool EnterMessage(bool Reply, const std::string& ToName, const std::string& ToAddrText,
                  const std::string& Subject, bool unverified) {
  const std::string sender =
      unverified ? UnverifiedSender(CurrentUser.Name.str()) : CurrentUser.Name.str();
  const uint16_t saved_area_no = CurrentUser.MsgArea;
  const uint16_t saved_group_no = CurrentUser.MsgGroup;
  const TMsgAreaRec saved_area = CurrentMsgArea;
  const int32_t saved_rec_no = CurrentMsgAreaRecNo;
  // Zero stands for "no base was open", and finish then seeks no message.
  const int32_t saved_msg = CurMsgBase != nullptr ? CurMsgBase->GetMsgNumber() : 0;
  const std::string saved_area_name = Cut(CurrentMsgArea.Name.str(), 72);
  bool changed_area = false;
  bool result = false;

  // Puts the caller's area back and the base on the message it was on.
  auto finish = [&]() {
    // The base open now may belong to another area, so it is closed before the area is switched
    // back and its own base opened.
    CloseAreaBase();
    if (changed_area) {
      SetCurrentMsgGroup(saved_group_no);
      SetCurrentMsgArea(saved_area_no);
    } else {
      // The record is put back directly here, because CommentToSysop makes an area current without
      // changing the caller's own area number; selecting by that number would bring back a
      // different area.
      CurrentMsgArea = saved_area;
      CurrentMsgAreaRecNo = saved_rec_no;
    }
    // The caller's own area may have no base yet (a comment from a new
    // caller): nothing to say about that here.
    if (!Terminated() && OpenAreaBase(false, false) && saved_msg > 0)
      MsgSeekAtOrAfter(*CurMsgBase, saved_msg);
    return result;
  };

  if (Reply) {
    NewLine();
    if (HookTable.HookAskYesNo(L("REPLY_TO_ANOTHER_AREA"), false, 0)) {
      ChangeMsgArea();
      // An area number means something only within its group, so the group and the record number
      // are compared as well.
      changed_area = CurrentUser.MsgArea != saved_area_no ||
                     CurrentUser.MsgGroup != saved_group_no || CurrentMsgAreaRecNo != saved_rec_no;
    }
    if (Terminated())
      return finish();
  }
  // A reference to the global record, so it shows the area picked just above. The write right is
  // thus checked against the area that will receive the message.
  const TMsgAreaRec& area = CurrentMsgArea;
  if (!CallerMeets(area.WriteLevel, area.WriteFlags.str())) {
    SecurityLow();
    return finish();
  }
  HookTable.HookClearScreen();
  SetAppTitle("posting message");
  PutLine(L("MSGHEAD"), kFull);
  Put(L("MSGFROM"), kFull);
  PutRaw(PadRightCh(sender, ' ', 36).substr(0, 36) + "  ");
  PutRaw(PadRightCh(FidoAddrToStr(area.UseAddress), ' ', 25).substr(0, 25));
  NewLine();
  Put(L("MSGTO"), kFull);

  std::string to = TrimSpaces(ToName);
  if (!to.empty()) {
    PutRaw(PadRightCh(to, ' ', 36));
  } else {
    for (;;) {
      // A local or echo area's recipient is a name; a netmail's may be an
      // address of another network.
      if (area.MailKind == mkNetmail)
        ResetInputFilter();
      else
        SetInputCharSet(0, UserNameCharSet());
      std::string typed;
      HookTable.HookEditLine(typed, 255, 36, 3);
      // Reset before the test for a lost caller, so that no way out leaves the name filter on for
      // later prompts.
      ResetInputFilter();
      if (Terminated())
        return finish();
      to = TrimSpaces(typed);
      const std::string up = UpCaseStr(to);
      // A recipient with either of these marks, in upper or lower case, is refused: the
      // 36-character field is blanked and the question asked again.
      if (up.find("$EXEC") == std::string::npos && up.find("$FILE") == std::string::npos)
        break;
      const std::string back = HookTable.HookCursorLeftCode(36);
      Put(back, 0);
      Put(std::string(36, ' '), 0);
      Put(back, 0);
    }
    auto show_over = [&](const std::string& name) {
      Put("\r" + L("MSGTO"), kFull);
      PutRaw(PadRightCh(name, ' ', 36));
    };
    if (UpCaseStr(to) == "SYSOP") {
      to = MainConfig.SYSOP.str();
      show_over(to);
    } else if (MainConfig.ALIASES != 0 && !to.empty() && UserExists(to, true)) {
      // With aliases on, an alias typed as the recipient is replaced by the user's real name. The
      // field is redrawn only when more than the case of the letters differs.
      TUserRec rec{};
      FindUser(to, rec, true);
      if (!rec.Name.empty() && UpCaseStr(rec.Name.str()) != UpCaseStr(to)) {
        to = rec.Name.str();
        show_over(to);
      }
    }
    // An empty recipient is how the caller gives up the entry at this prompt.
    if (to.empty())
      return finish();
  }
  Put("  ", 0);
  if (!TrimSpaces(ToAddrText).empty())
    to = TrimSpaces(ToAddrText);

  TFidoAddress dest = area.UseAddress;
  if (area.MailKind == mkNetmail) {
    // An address with '@' cannot be a Fido address. The message goes to the area's gateway, `to`
    // keeps the full address, and no node address is asked for.
    if (to.find('@') != std::string::npos && !area.Gateway.empty()) {
      dest = StrToFidoAddr(ExpandFidoAddr(area.Gateway.str(), area.UseAddress));
      PutRaw(FidoAddrToStr(dest));
      NewLine();
    } else {
      // A reply offers the original sender's address for editing, which relies on CurMsgHeader
      // still holding the answered message.
      std::string addr = Reply ? FidoAddrToStr(CurMsgHeader.OrigAddr) : std::string();
      HookTable.HookEditLine(addr, 255, 25, 3);
      if (Terminated())
        return finish();
      Put(std::string(25, '\b'), 0);
      const std::string full = ExpandFidoAddr(TrimSpaces(addr), area.UseAddress);
      PutRaw(full);
      NewLine();
      dest = StrToFidoAddr(full);
    }
  } else {
    NewLine();
  }

  Put(L("MSGSUBJ"), kFull);
  ResetInputFilter();
  std::string subject = Subject;
  // A new message that comes with a subject, as the comment to the sysop does, only shows it. A
  // reply offers the old subject for editing.
  if (!Reply && !Subject.empty()) {
    PutRaw(Subject);
    NewLine();
  } else {
    // Colour codes take no room on the screen, so only the visible part of the label counts: a
    // label of 9 characters leaves a field of 71.
    const int width = 80 - static_cast<int>(StripColorCodes(L("MSGSUBJ"), true).size());
    HookTable.HookInputLine(subject, 255, width > 1 ? width : 1, efEmptyOk | efScroll);
    if (Terminated())
      return finish();
  }
  subject = TrimSpaces(subject);

  const std::string work = MsgWorkFile();
  // Later steps judge by the file's existence whether there is a text, so one left by an earlier
  // entry must go first.
  std::remove(work.c_str());
  Put(L("MSGDATE"), kFull);
  PutRaw(FormatDateMask(GetDateTimeNow(), MainConfig.DATE_MASK.str()));
  NewLine();
  PutLine(L("MSGFOOTER"), kFull);
  // The row below the header becomes the top of the full-screen editor, which keeps the header in
  // view.
  const int top_row = ConsoleWhereY();

  if (Reply && CurMsgBase != nullptr && AskOrSetting(MainConfig.POST_QUOTE, "QUOTE_MSG", true) &&
      !Terminated())
    WriteQuote(work, to,
               CurrentUser.MsgArea != saved_area_no || CurrentUser.MsgGroup != saved_group_no,
               saved_area_name, saved_msg);
  if (Terminated())
    return finish();

  // Netmail and messages from unverified callers are private without a question. Elsewhere the
  // area's setting 1 forces private, 2 asks, and other values leave the message public. In a reply
  // the question starts from the original's own flag.
  bool priv = area.MailKind == mkNetmail || unverified;
  if (!priv) {
    if (area.Private == 1)
      priv = true;
    else if (area.Private == 2)
      priv = HookTable.HookAskYesNo(L("QUERY_PRIVATE"), Reply && CurMsgHeader.Private, 0);
  }
  if (Terminated())
    return finish();
  const bool upload = !unverified && AskOrSetting(MainConfig.POST_UPLOAD, "UPLOAD_MSG", false);
  if (Terminated())
    return finish();

  // The base is opened again for the area now current, and created if it is not there yet. Doing
  // so before the editor starts means a base that cannot be opened ends the entry before any text
  // is written.
  CloseAreaBase();
  if (!OpenAreaBase(true, true))
    return finish();

  bool line_editor = false;
  bool discarded = false; // the caller gave the text up, or no upload came
  if (upload) {
    discarded = !ReceiveMessageUpload(work);
  } else if (CurrentUser.FSEditor != 0 && !MainConfig.EXTERNAL_EDITOR.empty() && !unverified) {
    // The outside editor is told the details through this file, so it must be complete before the
    // program starts.
    WriteInfoFile(to, subject, priv);
    const std::string cmd = HookTable.HookBuildDoorCmdLine(MainConfig.EXTERNAL_EDITOR.str());
    // An argument vector, never a shell: the names in it come from callers.
    HookTable.HookRunExternal(cmd, false, true);
  } else if (CurrentUser.FSEditor != 0) {
    Put(HookTable.HookGotoXYCode(1, 23), 0);
    Put(L("FSEDIT_STATUSLINE"), kFull);
    TCharSet exits;
    exits.add('\x15').add('\x1A').add('\x1B');
    // Ctrl-Z or 0 ends the editing. Escape asks whether to drop the text, and a "no" returns to
    // the editor, as does Ctrl-U. The top row is held to 21 at most, so that rows 21 and 22 stay
    // free for text above the status line.
    for (;;) {
      const uint8_t key =
          EditMsgFullScreen(work, exits, MainConfig.EDITOR_QUOTES, MainConfig.EDITOR_TEXT, 1,
                            static_cast<uint8_t>(std::min(top_row, 21)), 79, 22, true);
      if (Terminated())
        return finish();
      if (key == 26 || key == 0)
        break;
      if (key == 27) {
        Put(HookTable.HookGotoXYCode(1, 22) + HookTable.HookClearEolCode(), 0);
        if (HookTable.HookAskYesNo(L("ARE_YOU_SURE"), false, 18)) {
          std::remove(work.c_str());
          discarded = true;
          break;
        }
      }
    }
  } else {
    line_editor = true;
    HookTable.HookClearScreen();
    PutLine(L("MSG_WRITE_TEXT1"), kFull);
    PutLine(L("MSG_WRITE_TEXT2"), kFull);
    PutLine(L("MSG_WRITE_TEXT3"), kFull);
    const int code = EditMsgByLines(work, PostCommandPrompt, EditLineInput,
                                    MainConfig.EDITOR_QUOTES, MainConfig.EDITOR_TEXT);
    // A text that could not be written leaves at most the quote behind.
    if (code == ecAbort || code == ecNotSaved)
      std::remove(work.c_str());
    // Only an abort counts as the caller's wish. After ecNotSaved the file is gone but `discarded`
    // stays false, which leads to the error message below.
    discarded = code == ecAbort;
  }
  if (Terminated())
    return finish();

  LogWrite(lvExit, "Saving msg into base");
  if (!FileExists(work) && !discarded) {
    // The editor could not write the text, or an editor program left none:
    // the caller hears that nothing was stored.
    LogWrite(lvError, "The message text was not written: " + work);
    HookTable.HookPressEnter("|" + L("ERRORSAVEMSG"));
  } else if (FileExists(work)) {
    const int32_t rec_no = MsgAreaRecNo(CurrentUser.MsgGroup, CurrentUser.MsgArea);
    if (SaveMessageFile(work, rec_no, sender, priv ? soPrivate : 0, dest, area.UseAddress, subject,
                        to)) {
      // Counted only once the message is stored. The system total takes in unverified callers too,
      // but their message does not raise the count of a user whose password was not given.
      ++SysStats.MsgsPosted;
      if (!unverified)
        ++CurrentUser.MsgsPosted;
      LogWrite(lvRecord, "To: " + to + ", Subj: " + subject);
      LogWrite(lvExit, "Msg saved");
      result = true;
      if (line_editor)
        HookTable.HookPressEnter("|" + L("MSGSAVED"));
    } else {
      LogWrite(lvError,
               "The message was not saved in area " + StripColorCodes(area.Name.str(), true));
      HookTable.HookPressEnter("|" + L("ERRORSAVEMSG"));
    }
    // Removed whether or not the message was saved.
    std::remove(work.c_str());
  }
  return finish();
}

} // namespace vel
