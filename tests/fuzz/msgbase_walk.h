// What the four message-base targets do with a base made of the fuzzer's
// bytes: open it as a reader opens an area, read every message (header and
// text) forwards (reading ahead or not) and backwards, look for mail to a
// caller, read and set last-read marks, and with `write` store a new message
// and change one.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages/open_base.h"

namespace fuzz {

inline void WalkMsgBase(const std::string& id, uint8_t how) {
  using namespace vel;
  TMsgBase* b = nullptr;
  const auto kind = static_cast<TMailKind>(how % 3);
  if (!OpenMsgBaseById(b, id, true, kind))
    return;
  const uint16_t width = (how & 8) ? 40 : 79;
  auto read_current = [&] {
    b->ReadMsgHeader();
    b->GetSender();
    b->GetRecipient();
    b->GetSubject();
    b->GetDateText();
    b->GetTimeText();
    b->GetReplyTo();
    b->GetFirstReply();
    b->GetNextReply();
    b->GetMsgNumber();
    b->GetMsgOrdinal();
    b->GetMsgCost();
    TFidoAddress a{};
    b->GetOrigAddr(a);
    b->GetDestAddr(a);
    b->GetPrivateFlag();
    b->GetDeletedFlag();
    b->GetDirectFlag();
    b->GetHoldFlag();
    b->ReadMsgText();
    for (int n = 0; n < 3000 && !b->TextEnded(); ++n) {
      if (n % 2)
        b->ReadVisibleLine(width);
      else
        b->ReadTextLine(width);
      b->LineWasWrapped();
    }
  };
  b->GetMsgCount();
  const int32_t low = b->GetLowestNumber();
  const int32_t high = b->GetHighestNumber();
  b->GetHighestExisting();
  // The forward walk reads ahead, as a QWK packet does, or not.
  b->ReadAhead((how & 4) != 0);
  b->SeekMsgFrom(low);
  for (int n = 0; n < 300 && b->SeekSucceeded(); ++n) {
    read_current();
    b->ListIndexOf(b->GetMsgNumber());
    b->SeekNextMsg();
  }
  b->ReadAhead(false);
  b->SeekMsgFrom(high);
  for (int n = 0; n < 300 && b->SeekSucceeded(); ++n) {
    b->ReadMsgHeader();
    b->SeekPrevMsg();
  }
  for (int32_t pos = -1; pos < 5; ++pos)
    b->ListNumberAt(pos);
  // The logon scan opens only a base that may hold mail for the caller: one
  // in which the search finds mail must be among them.
  const bool may = MsgBaseMayHoldMailTo(id, "John Smith", "js");
  b->FirstMsgToUser("John Smith", "js");
  if (b->MsgToUserFound() && !may)
    std::abort();
  for (int n = 0; n < 300 && b->MsgToUserFound(); ++n)
    b->NextMsgToUser();
  for (int32_t key : {0, 1, 7, 300})
    b->GetLastReadNum(key);
  if (how & 0x10)
    b->SetLastReadNum(how & 0x20 ? 1 : 0, high);
  if (how & 0x40) {
    b->BeginNewMsg();
    b->SetSender("Sysop");
    b->SetRecipient("All");
    b->SetSubject("Test");
    b->SetDateText("03-14-24");
    b->SetTimeText("10:15");
    b->SetReplyTo(low);
    b->AppendKludge("MSGID: 1:2/3 12345678");
    b->AppendLine("A line of text.");
    b->WriteNewMsg();
  }
  if (how & 0x80) {
    b->SeekMsgFrom(low);
    if (b->SeekSucceeded()) {
      b->ReadMsgHeader();
      b->SetReceivedFlag(true);
      b->RewriteHeader();
      b->DeleteCurrentMsg(true);
    }
  }
  CloseAndFreeMsgBase(b);
}

} // namespace fuzz
