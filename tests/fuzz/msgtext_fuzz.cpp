// A message's text as the reader and the editors meet it: control lines
// (gateway addresses, MSGID), tear and origin lines and emphasis markers of
// a message stored from the fuzzer's lines, shown and quoted; the same bytes
// as a file loaded into the edit buffer and as a line editor's delete answer.
#include <string>
#include <vector>

#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "fuzz/fuzz_support.h"
#include "messages/open_base.h"
#include "session/messages/editors.h"
#include "session/messages/post_message.h"
#include "session/messages/read_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  const uint8_t how = fuzz::TakeByte(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t p = 0; p <= input.size() && lines.size() < 300;) {
    const size_t e = std::min(input.find('\n', p), input.size());
    lines.push_back(input.substr(p, e - p));
    p = e + 1;
  }
  fuzz::ClearScratch();
  TMsgBase* b = nullptr;
  if (OpenOrCreateMsgBaseById(b, "J" + fuzz::ScratchDir() + "/base", true, mkEchomail)) {
    b->BeginNewMsg();
    b->SetSender(lines.empty() ? "" : lines[0].substr(0, 36));
    b->SetRecipient("All");
    b->SetSubject("S");
    b->SetDateText("01-02-24");
    b->SetTimeText("10:00");
    b->SetPrivateFlag(how & 1);
    for (const std::string& l : lines)
      b->AppendLine(l);
    b->WriteNewMsg();
    CurMsgBase = b;
    if (MsgSeekAtOrAfter(*b, 1)) {
      CurrentMsgArea.MailKind = (how & 2) ? mkNetmail : mkEchomail;
      ReadCurMsgHeader();
      LoadMsgLines();
      for (const std::string& l : MsgTextLines)
        ApplyStyleMarkup(l, how);
      TFidoAddress a{};
      FindReplyAddr(a);
    }
    CloseAreaBase();
  }
  MainConfig.MSGQUOTE_PREFIX = how & 4;
  for (const std::string& l : lines) {
    ApplyStyleMarkup(l.substr(0, 255), how);
    QuoteMsgLine(l.substr(0, 255), QuoteInitials(l.substr(0, 80)));
  }
  TEditLines ed;
  ed.FileName = fuzz::WriteScratch("text.txt", input);
  ed.WrapWidth = (how & 8) ? 78 : 100;
  LoadEditBuffer(ed);
  DeleteEditLines(ed, lines.empty() ? "" : lines[0]);
  return 0;
}
