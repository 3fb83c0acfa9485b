// Helpers shared by the message-base tests: a message to store, storing it
// through any TMsgBase, and reading a whole text back.
#pragma once
#include <string>
#include <vector>

#include "messages/msg_base.h"

namespace veltest {

struct TestMsg {
  std::string from, to, subject;
  std::vector<std::string> kludges; // without the leading ^A
  std::vector<std::string> lines;
  bool is_private = false;
  vel::TFidoAddress orig{}, dest{};
  std::string date = "03-14-24", time = "10:15";
};

inline uint16_t StoreMsg(vel::TMsgBase& b, const TestMsg& m) {
  b.BeginNewMsg();
  b.SetSender(m.from);
  b.SetRecipient(m.to);
  b.SetSubject(m.subject);
  b.SetDateText(m.date);
  b.SetTimeText(m.time);
  b.SetPrivateFlag(m.is_private);
  b.SetOrigAddr(m.orig);
  b.SetDestAddr(m.dest);
  for (const auto& k : m.kludges)
    b.AppendKludge(k);
  for (const auto& l : m.lines)
    b.AppendLine(l);
  return b.WriteNewMsg();
}

// Every line of the current message's text as ReadTextLine gives it.
inline std::vector<std::string> AllLines(vel::TMsgBase& b, uint16_t width = 79) {
  std::vector<std::string> out;
  b.ReadMsgText();
  while (!b.TextEnded())
    out.push_back(b.ReadTextLine(width));
  return out;
}

// The visible lines: control lines hidden by ReadVisibleLine.
inline std::vector<std::string> VisibleLines(vel::TMsgBase& b, uint16_t width = 79) {
  std::vector<std::string> out;
  b.ReadMsgText();
  while (!b.TextEnded())
    out.push_back(b.ReadVisibleLine(width));
  return out;
}

} // namespace veltest
