// MbMsgHud: `THudsonBase`, the message base kept in the Hudson layout: one set
// of files in a directory shared by up to 200 boards ("MSGINFO.BBS",
// "MSGIDX.BBS", "MSGTOIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS"), "LastRead.Bbs"
// and the tosser's lists "ECHOMAIL.BBS" and "NETMAIL.BBS".  Messages carry
// 16-bit numbers common to all boards; texts are kept in 256-byte blocks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/base_file.h"
#include "messages/msg_base.h"

namespace vel {

#pragma pack(push, 1)
struct THudsonInfo {
  uint16_t LowMsg = 1;
  uint16_t HighMsg = 0;
  uint16_t TotalMsgs = 0;
  uint16_t ActiveMsgs[200] = {};
};

struct THudsonIdx {
  uint16_t MsgNum = 0;
  uint8_t Board = 0;
};

struct THudsonHeader {
  uint16_t MsgNum = 0;
  uint16_t PrevReply = 0;
  uint16_t NextReply = 0;
  uint16_t TimesRead = 0;
  uint16_t StartBlock = 0;
  uint16_t NumBlocks = 0;
  uint16_t DestNet = 0;
  uint16_t DestNode = 0;
  uint16_t OrigNet = 0;
  uint16_t OrigNode = 0;
  uint8_t DestZone = 0;
  uint8_t OrigZone = 0;
  uint16_t Cost = 0;
  uint8_t MsgAttr = 0;
  uint8_t NetAttr = 0;
  uint8_t Board = 0;
  char PostTime[6] = {};
  char PostDate[9] = {};
  char WhoTo[36] = {};
  char WhoFrom[36] = {};
  char Subject[73] = {};
};
#pragma pack(pop)
static_assert(sizeof(THudsonInfo) == 406);
static_assert(sizeof(THudsonIdx) == 3);
static_assert(sizeof(THudsonHeader) == 187);

// MsgAttr and NetAttr bits.
inline constexpr uint8_t haDeleted = 0x1, haNetUnmoved = 0x2, haNetmail = 0x4, haPrivate = 0x8,
                         haReceived = 0x10, haEchoUnmoved = 0x20, haLocal = 0x40;
inline constexpr uint8_t hnKillSent = 0x1, hnSent = 0x2, hnFile = 0x4, hnCrash = 0x8,
                         hnReceiptReq = 0x10, hnAuditReq = 0x20, hnIsReceipt = 0x40,
                         hnFileReq = 0x80;

// Error words of the Hudson base beyond the file errors.
inline constexpr uint16_t heBadFiles = 1, heNotLocked = 5, heNumbersUsed = 98, heTextFull = 99,
                          heNoWindow = 1000, heShortText = 1111, heTextSeek = 2222;
// A new message's text longer than a Hudson message can hold: nothing is
// stored, so the poster can be told (the format has no continuation).
inline constexpr uint16_t heTextTooLong = 97;

inline constexpr int kHudsonMaxBlocks = 170;
inline constexpr int kHudsonMaxText = kHudsonMaxBlocks * 255;

class THudsonBase : public TMsgBase {
public:
  THudsonBase();
  ~THudsonBase() override;

  void SetBasePath(std::string_view path) override;
  uint16_t OpenBase() override;
  uint16_t CloseBase() override;
  uint16_t CreateBase(uint16_t max_msgs, uint16_t keep_days) override;
  bool BaseExists() override;
  bool LockBase() override;
  bool UnlockBase() override;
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
  void SetEchoFlag(bool v) override;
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
  bool GetUnmovedFlag() override;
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

  // Hudson's own operations.
  // 0 sound, 1 all five files missing, 2 damaged (some missing, MSGINFO not
  // 406 bytes, or record counts that disagree).
  int CheckHudsonFiles();
  uint16_t LastError() const { return err_; }
  const THudsonInfo& Info() const { return info_; }

private:
  std::string File(const char* name) const;
  bool ReadInfo();
  bool ReadIdx();
  bool ReadHeaderAt(int32_t rec, THudsonHeader& h);
  uint16_t WriteRecord(const char* file, const void* data, size_t size, int64_t at);
  uint16_t StoreHeaderRecord(int32_t rec);
  uint16_t AppendTossNumber(const char* file, int32_t rec);
  void FinishText();
  uint16_t AppendBlocks(uint16_t& start, uint16_t& count);
  void TakeRecord(int32_t i);

  std::string dir_;
  TBaseHostLock host_lock_;
  int board_ = 0;
  bool open_ = false, locked_ = false;
  // The counts file held open while locked: its lock keeps other lines out.
  int lock_fd_ = -1;
  void DropLock(); // unlocked, the counts not written
  THudsonInfo info_{};
  THudsonHeader hdr_{};
  int32_t cur_rec_ = -1; // header record of the current message
  int32_t cur_num_ = 0;  // its number
  TFidoAddress orig_{}, dest_{};
  uint16_t orig_point_ = 0, dest_point_ = 0;
  bool echo_ = false;
  TMailKind kind_ = mkLocal;
  std::string text_; // read: the message's text; new: as collected
  size_t read_pos_ = 0;
  bool text_ended_ = true;
  bool last_cr_ = true;
  bool text_cut_ = false; // the new text did not fit
  std::vector<THudsonIdx> idx_;
  int32_t last_passed_ = 0;
  bool seek_failed_ = false, last_forward_ = true, in_fallback_ = false;
  std::string to_name_, to_alias_;
  int32_t to_rec_ = -1;
  bool to_found_ = false;
  uint16_t err_ = 0;
};

} // namespace vel
