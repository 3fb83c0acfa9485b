// MsgRead: the caller's view of a message area.  Opens the current area's
// base into CurMsgBase, reads a message into CurMsgHeader and MsgTextLines
// (kludges hidden, gateway addresses and the MSGID picked up, quotes, tear
// and origin lines coloured, emphasis markers turned into colours), and
// runs the reader (Msg_Read, with the MSG_KEYS menu) and the list (Msg_List).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/helpers/paths_and_files.h"
#include "messages/msg_base.h"

namespace vel {

// The header of the message being shown, as the area commands see it.
struct TMsgHeader {
  int32_t Ordinal = 0; // set when the message is shown (DisplayMessage)
  int32_t Count = 0;
  bool Private = false;
  bool Received = false;
  std::string Date;       // "MM-DD-YY", up to 10
  std::string Time;       // "HH:MM", up to 10
  std::string FromName;   // up to 80; the RFC name when a gateway kludge names one
  std::string ToName;     // up to 80
  std::string Subject;    // up to 80
  std::string RfcFrom;    // up to 80
  std::string RfcReplyTo; // up to 80; RfcFrom when no Reply-To kludge
  std::string MsgId;      // up to 50
  TFidoAddress OrigAddr;
  TFidoAddress DestAddr; // netmail areas only
};

extern TMsgBase* CurMsgBase; // the base the session has open, null when none
extern TMsgHeader CurMsgHeader;
extern std::vector<std::string> MsgTextLines;
extern bool ReadStopped; // the caller stopped at a pause while a message was shown

bool OpenAreaBase(bool ShowError, bool Create);
// Whether the current area's base may hold mail to the name or alias: false
// when it surely holds none, or names no base (it would not open).
bool AreaMayHoldMailTo(const std::string& name, const std::string& alias);
void CloseAreaBase();
void FindReplyAddr(TFidoAddress& addr);
void LoadMsgLines();
std::string AttrToColorCodes(uint8_t attr);
std::string ApplyStyleMarkup(const std::string& line, uint8_t NormalAttr);
void DisplayMessage(bool ClearFirst);
bool ReadMessages(int32_t StartNum);
void ListMessages();

// Fills CurMsgHeader's header fields from CurMsgBase's current message.
void ReadCurMsgHeader();
// A private message is shown only to its recipient, its sender (name or
// alias, case ignored) and the area's sysops.
bool MsgVisibleToCaller(const TMsgHeader& header);
bool CallerIsAreaSysop();
// The last-read key of the caller in the current base: the CRC-32 of the
// lower-cased name for JAM, the user number for the other formats.
int32_t LastReadKey();

} // namespace vel
