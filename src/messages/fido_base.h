// MbMsgFid: `TFidoBase`, the message base kept as one "N.MSG" file per
// message in a directory (the FidoNet stored-message layout: a 190-byte
// header, then control lines and text ending with a zero byte), with a
// "LastRead" file of 16-bit numbers per user.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "messages/msg_base.h"

namespace vel {

// Error words of the Fido base beyond the file errors.
inline constexpr uint16_t feNoDirMade = 1, feMsgMissing = 200, feNoBaseDir = 500,
                          feMsgNotOpened = 1000, feNoTempName = 1001, feTempNotMade = 1002;

// Offsets of the stored-message header.
inline constexpr int kFidoHeaderSize = 190;

class TFidoBase : public TMsgBase {
public:
  TFidoBase();
  ~TFidoBase() override;

  void SetBasePath(std::string_view path) override;
  uint16_t OpenBase() override;
  uint16_t CloseBase() override;
  uint16_t CreateBase(uint16_t max_msgs, uint16_t keep_days) override;
  bool BaseExists() override;
  void RefreshMsgList() override;
  void SetDestAddr(const TFidoAddress& a) override;
  void SetOrigAddr(const TFidoAddress& a) override;
  void SetSender(std::string_view s) override;
  void SetRecipient(std::string_view s) override;
  void SetSubject(std::string_view s) override;
  void SetMsgCost(uint16_t cost) override;
  void SetReplyTo(int32_t n) override;
  void SetFirstReply(int32_t n) override;
  void SetDateText(std::string_view s) override;
  void SetTimeText(std::string_view s) override;
  void SetLocalFlag(bool v) override;
  void SetReceivedFlag(bool v) override;
  void SetPrivateFlag(bool v) override;
  void SetCrashFlag(bool v) override;
  void SetKillSentFlag(bool v) override;
  void SetSentFlag(bool v) override;
  void SetFileAttachFlag(bool v) override;
  void SetReceiptReqFlag(bool v) override;
  void SetAuditReqFlag(bool v) override;
  void SetIsReceiptFlag(bool v) override;
  void SetFileReqFlag(bool v) override;
  void SetHoldFlag(bool v) override;
  void AppendText(std::string_view s) override;
  void AppendChar(char c) override;
  void AppendLine(std::string_view s) override;
  uint16_t WriteNewMsg() override;
  uint16_t RewriteCurrentMsg() override;
  char ReadTextChar() override;
  bool TextEnded() override;
  std::string ReadTextLine(uint16_t width) override;
  bool LineWasWrapped() override;
  std::string GetSender() override;
  std::string GetRecipient() override;
  std::string GetSubject() override;
  uint16_t GetMsgCost() override;
  std::string GetDateText() override;
  std::string GetTimeText() override;
  int32_t GetReplyTo() override;
  int32_t GetFirstReply() override;
  int32_t GetMsgNumber() override;
  void GetOrigAddr(TFidoAddress& a) override;
  void GetDestAddr(TFidoAddress& a) override;
  bool GetLocalFlag() override;
  bool GetCrashFlag() override;
  bool GetKillSentFlag() override;
  bool GetSentFlag() override;
  bool GetFileAttachFlag() override;
  bool GetReceiptReqFlag() override;
  bool GetAuditReqFlag() override;
  bool GetIsReceiptFlag() override;
  bool GetFileReqFlag() override;
  bool GetReceivedFlag() override;
  bool GetPrivateFlag() override;
  bool GetDeletedFlag() override;
  bool GetEchoFlag() override;
  bool GetHoldFlag() override;
  int32_t GetMsgBookmark() override;
  void GoToMsgBookmark(int32_t n) override;
  void ReadMsgHeader() override;
  void ReadMsgText() override;
  void BeginNewMsg() override;
  void SeekMsgFrom(int32_t n) override;
  void SeekNextMsg() override;
  void SeekPrevMsg() override;
  bool SeekSucceeded() override;
  void FirstMsgToUser(std::string_view name, std::string_view alias) override;
  void NextMsgToUser() override;
  bool MsgToUserFound() override;
  void SetMailKind(TMailKind kind) override;
  int32_t GetBoardNumber() override;
  uint16_t RewriteHeader() override;
  void DeleteCurrentMsg(bool reposition) override;
  int32_t GetLastReadNum(int32_t user_key) override;
  void SetLastReadNum(int32_t user_key, int32_t n) override;
  int32_t GetTextPos() override;
  void SetTextPos(int32_t pos) override;
  int32_t GetMsgOrdinal() override;

  // Fido's own operations.
  // The zone of messages without an INTL line: the zone of the area's own
  // address (2 until the opener sets it).
  void SetFidoDefaultZone(uint16_t zone);
  // Reads the 20-byte date field in any of its three layouts into the date
  // and time texts; false for any other shape.
  static bool ParseFidoDate(std::string_view field, std::string& date, std::string& time);
  uint16_t LastError() const { return err_; }

private:
  std::string FileOf(int32_t n) const;
  bool NumberTaken(int32_t n) const;
  void CloseMsg();
  void ParseKludgeLine(std::string line);
  uint16_t Word(int off) const;
  void PutWord(int off, uint16_t v);
  void PutString(int off, int max, std::string_view s);
  std::string String(int off, int max) const;
  void SetAttr(uint16_t bit, bool v);
  bool Attr(uint16_t bit) const;
  void EndLineIfNeeded();
  void FinishText();
  uint16_t StoreImage(const std::string& final_name, bool replace);

  std::string dir_;
  std::map<int32_t, std::string> names_; // the file of each listed number
  int fd_ = -1;                          // the message file read last
  bool open_ = false;                    // a message is loaded (read or being built)
  bool writing_ = false;                 // the loaded message is a new one
  std::string img_;                      // header and text of the loaded message
  size_t pos_ = kFidoHeaderSize, text_end_ = kFidoHeaderSize;
  bool text_ended_ = false;
  uint16_t err_ = 0;
  TFidoAddress orig_{}, dest_{};
  uint16_t default_zone_ = 2;
  std::string date_, time_;
  int32_t cur_ = 0;
  bool seek_failed_ = false;
  TMailKind kind_ = mkLocal;
  std::string to_name_, to_alias_;
};

} // namespace vel
