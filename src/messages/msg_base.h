// MbMsgAbs: the one object type through which all message storage goes.
// `TMsgBase` carries the shared fields and its 103 operations in their fixed
// slot order; JAM, Squish, Hudson and Fido each implement it.  The session,
// the editors and QWK never touch a base file themselves.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/config/config_records.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/paths_and_files.h"

namespace vel {

// Ascending message numbers; each item is the number itself, never a pointer.
class TMsgNumberList : public TSortedItemCollection {
public:
  int Compare(void* a, void* b) override;
  void FreeItem(void*) override {}
  void InsertNumber(int32_t n);
  int32_t NumberAt(int32_t index) const; // 0-based
};

class TMsgBase {
public:
  TMsgBase() = default;
  TMsgBase(const TMsgBase&) = delete;
  TMsgBase& operator=(const TMsgBase&) = delete;

  // ---- the operation table, in slot order ----
  virtual ~TMsgBase();                                                            // 0 Destroy
  virtual void SetBasePath(std::string_view path) = 0;                            // 1
  virtual uint16_t OpenBase() = 0;                                                // 2
  virtual uint16_t CloseBase() = 0;                                               // 3
  virtual uint16_t CreateBase(uint16_t max_msgs, uint16_t keep_days) = 0;         // 4
  virtual bool BaseExists() = 0;                                                  // 5
  virtual bool LockBase();                                                        // 6
  virtual bool UnlockBase();                                                      // 7
  virtual void RefreshMsgList() = 0;                                              // 8
  virtual void SetDestAddr(const TFidoAddress& addr) = 0;                         // 9
  virtual void SetOrigAddr(const TFidoAddress& addr) = 0;                         // 10
  virtual void SetSender(std::string_view s) = 0;                                 // 11
  virtual void SetRecipient(std::string_view s) = 0;                              // 12
  virtual void SetSubject(std::string_view s) = 0;                                // 13
  virtual void SetMsgCost(uint16_t cost);                                         // 14
  virtual void SetReplyTo(int32_t n) = 0;                                         // 15
  virtual void SetFirstReply(int32_t n) = 0;                                      // 16
  virtual void SetDateText(std::string_view mdy) = 0;                             // 17 "MM-DD-YY"
  virtual void SetTimeText(std::string_view hm) = 0;                              // 18 "HH:MM"
  virtual void SetLocalFlag(bool v) = 0;                                          // 19
  virtual void SetReceivedFlag(bool v) = 0;                                       // 20
  virtual void SetPrivateFlag(bool v) = 0;                                        // 21
  virtual void SetCrashFlag(bool v) = 0;                                          // 22
  virtual void SetKillSentFlag(bool v) = 0;                                       // 23
  virtual void SetSentFlag(bool v) = 0;                                           // 24
  virtual void SetFileAttachFlag(bool v) = 0;                                     // 25
  virtual void SetReceiptReqFlag(bool v) = 0;                                     // 26
  virtual void SetAuditReqFlag(bool v) = 0;                                       // 27
  virtual void SetIsReceiptFlag(bool v) = 0;                                      // 28
  virtual void SetFileReqFlag(bool v) = 0;                                        // 29
  virtual void SetHoldFlag(bool v);                                               // 30
  virtual void SetDirectFlag(bool v);                                             // 31
  virtual void SetImmediateFlag(bool v);                                          // 32
  virtual void AppendText(std::string_view s) = 0;                                // 33
  virtual void AppendChar(char c) = 0;                                            // 34
  virtual void AppendLine(std::string_view s) = 0;                                // 35
  virtual void AppendKludge(std::string_view s);                                  // 36
  virtual uint16_t WriteNewMsg() = 0;                                             // 37
  virtual uint16_t RewriteCurrentMsg();                                           // 38
  virtual char ReadTextChar() = 0;                                                // 39
  virtual bool TextEnded() = 0;                                                   // 40
  virtual std::string ReadTextLine(uint16_t width) = 0;                           // 41
  virtual std::string ReadVisibleLine(uint16_t width);                            // 42
  virtual bool LineWasWrapped() = 0;                                              // 43
  virtual std::string GetSender() = 0;                                            // 44
  virtual std::string GetRecipient() = 0;                                         // 45
  virtual std::string GetSubject() = 0;                                           // 46
  virtual uint16_t GetMsgCost();                                                  // 47
  virtual std::string GetDateText() = 0;                                          // 48
  virtual std::string GetTimeText() = 0;                                          // 49
  virtual int32_t GetReplyTo() = 0;                                               // 50
  virtual int32_t GetFirstReply() = 0;                                            // 51
  virtual int32_t GetNextReply();                                                 // 52
  virtual void SetNextReply(int32_t n);                                           // 53
  virtual int32_t GetMsgNumber() = 0;                                             // 54
  virtual void GetOrigAddr(TFidoAddress& addr) = 0;                               // 55
  virtual void GetDestAddr(TFidoAddress& addr) = 0;                               // 56
  virtual bool GetLocalFlag() = 0;                                                // 57
  virtual bool GetCrashFlag() = 0;                                                // 58
  virtual bool GetKillSentFlag() = 0;                                             // 59
  virtual bool GetSentFlag() = 0;                                                 // 60
  virtual bool GetFileAttachFlag() = 0;                                           // 61
  virtual bool GetReceiptReqFlag() = 0;                                           // 62
  virtual bool GetAuditReqFlag() = 0;                                             // 63
  virtual bool GetIsReceiptFlag() = 0;                                            // 64
  virtual bool GetFileReqFlag() = 0;                                              // 65
  virtual bool GetReceivedFlag() = 0;                                             // 66
  virtual bool GetPrivateFlag() = 0;                                              // 67
  virtual bool GetDeletedFlag() = 0;                                              // 68
  virtual bool GetEchoFlag() = 0;                                                 // 69
  virtual bool GetDirectFlag();                                                   // 70
  virtual bool GetHoldFlag();                                                     // 71
  virtual bool GetUnmovedFlag();                                                  // 72
  virtual bool GetImmediateFlag();                                                // 73
  virtual int32_t GetMsgBookmark() = 0;                                           // 74
  virtual void GoToMsgBookmark(int32_t n) = 0;                                    // 75
  virtual void ReadMsgHeader() = 0;                                               // 76
  virtual void ReadMsgText() = 0;                                                 // 77
  virtual void BeginNewMsg() = 0;                                                 // 78
  virtual void SeekMsgFrom(int32_t n) = 0;                                        // 79
  virtual void SeekNextMsg() = 0;                                                 // 80
  virtual void SeekPrevMsg() = 0;                                                 // 81
  virtual bool SeekSucceeded() = 0;                                               // 82
  virtual void FirstMsgToUser(std::string_view name, std::string_view alias) = 0; // 83
  virtual void NextMsgToUser() = 0;                                               // 84
  virtual bool MsgToUserFound() = 0;                                              // 85
  virtual int32_t GetHighestNumber();                                             // 86
  virtual void SetMailKind(TMailKind kind) = 0;                                   // 87
  virtual int32_t GetBoardNumber() = 0;                                           // 88
  virtual uint16_t RewriteHeader() = 0;                                           // 89
  virtual void DeleteCurrentMsg(bool reposition) = 0;                             // 90
  virtual void SetEchoFlag(bool v);                                               // 91
  virtual int32_t GetMsgCount();                                                  // 92
  virtual int32_t GetLastReadNum(int32_t user_key) = 0;                           // 93
  virtual void SetLastReadNum(int32_t user_key, int32_t n) = 0;                   // 94
  virtual int32_t GetMsgIndexPos();                                               // 95
  virtual int32_t GetTextPos() = 0;                                               // 96
  virtual void SetTextPos(int32_t pos) = 0;                                       // 97
  virtual int32_t GetHighestExisting();                                           // 98
  virtual int32_t GetMsgOrdinal() = 0;                                            // 99
  virtual int32_t GetLowestNumber();                                              // 100
  virtual int32_t ListIndexOf(int32_t n);                                         // 101
  virtual int32_t ListNumberAt(int32_t pos);                                      // 102

  // A walk through every message of the base follows (a packet, an export):
  // a base may read its files ahead in large pieces until it is turned off.
  // What another program changes meanwhile may then be seen late.
  virtual void ReadAhead(bool on) { (void)on; }

  // ---- shared fields ----
  bool LastLineWrapped = false;
  bool FlagDir = false;
  bool FlagHld = false;
  bool FlagImm = false;
  bool FlagLok = false;
  TMsgNumberList NumberList;
  int32_t ListCursor = 1;
};

// Clears the four FLAGS booleans.
void MsgClearFlags(TMsgBase& base);
// The origin of the current message from its control lines and origin line;
// also sets the FLAGS booleans.
void MsgGetOrigAddr(TMsgBase& base, TFidoAddress& addr);
// The destination, with the point of a TOPT control line.
void MsgGetDestPoint(TMsgBase& base, TFidoAddress& addr);
// Makes the first existing message numbered n or higher current, in every
// format (`SeekMsgFrom` on a missing number lands below it in JAM and above
// it in the others); false, with the seek failed, when there is none.  A
// caller that wants the message after a last-read number L asks for L + 1,
// which is right whether L still exists or not.
bool MsgSeekAtOrAfter(TMsgBase& base, int32_t n);

} // namespace vel
