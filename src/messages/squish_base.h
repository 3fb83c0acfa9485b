// MbMsgSqu: `TSquishBase`, the message base kept in the Squish layout: ".SQD"
// (base header and a doubly linked chain of message frames, with a chain of
// free frames for reuse), ".SQI" (index of frame offset, unique id and name
// hash) and ".SQL" (each user's last-read message as its unique id).
// Messages are numbered by their place in the index.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/base_file.h"
#include "messages/msg_base.h"

namespace vel {

#pragma pack(push, 1)
// Lays out the records of a Squish base as they stand on disk and declares the class that works on
// them. The base header holds the ends of two chains of frames, one of messages and one of free
// space; a frame header links each frame to its neighbours, and the XMSG with the message's fields
// follows it. Index records lead from a message's number to its frame. The structs are read and
// written as raw bytes, so field order, widths and packing must not change.
struct TSquishBaseHeader {
  uint16_t len = 256;
  uint16_t reserved = 0;
  uint32_t num_msg = 0;
  uint32_t high_msg = 0;
  uint32_t skip_msg = 0;
  uint32_t high_water = 0;
  uint32_t uid = 1;
  char base[80] = {};
  uint32_t begin_frame = 0;
  uint32_t last_frame = 0;
  uint32_t free_frame = 0;
  uint32_t last_free_frame = 0;
  uint32_t end_frame = 256;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0;
  uint16_t sz_sqhdr = 28;
  uint8_t rsvd[124] = {};
};

// Stands before each frame's contents. Links are file offsets of other frame headers, 0 marking an
// end of the chain.
struct TSquishFrameHeader {
  uint32_t id = 0xAFAE4453;
  uint32_t next_frame = 0;
  uint32_t prev_frame = 0;
  // The room after this header, which can exceed `msg_length` when a freed frame is used again for
  // a shorter message.
  uint32_t frame_length = 0;
  // Counts the XMSG, the control information and the text with their zero bytes.
  uint32_t msg_length = 0;
  // Length of the control information including its zero byte; 0 when there is none.
  uint32_t clen = 0;
  uint16_t frame_type = 0;
  uint16_t reserved = 0;
};

// The message's fields, directly after the frame header; control information and text follow.
struct TSquishXmsg {
  uint32_t attr = 0;
  char from[36] = {};
  char to[36] = {};
  char subj[72] = {};
  TFidoAddress orig{};
  TFidoAddress dest{};
  // Both dates are packed stamps with their 16-bit halves swapped compared with `PackDateTime`.
  uint32_t date_written = 0;
  uint32_t date_arrived = 0;
  int16_t utc_ofs = 0;
  // Links hold unique ids, not message numbers, and 0 means none.
  uint32_t replyto = 0;
  uint32_t replies[9] = {};
  uint32_t umsgid = 0;
  char ftsc_date[20] = {};
};

// One per message, in order of rising `umsgid`; the record's place gives the message its number.
struct TSquishIndexRec {
  uint32_t ofs = 0;
  uint32_t umsgid = 0;
  // `SquishHash` of the recipient, or 0 once the message has been rewritten as read.
  uint32_t hash = 0;
};
#pragma pack(pop)
// Guards the disk layout: a field added or widened by mistake stops the build instead of damaging
// bases.
static_assert(sizeof(TSquishBaseHeader) == 256);
static_assert(sizeof(TSquishFrameHeader) == 28);
static_assert(sizeof(TSquishXmsg) == 238);
static_assert(sizeof(TSquishIndexRec) == 12);

inline constexpr uint32_t kSquishFrameId = 0xAFAE4453;
inline constexpr uint16_t sqFrameMsg = 0, sqFrameFree = 1;

// XMSG attribute bits.
inline constexpr uint32_t sqPrivate = 0x1, sqCrash = 0x2, sqRead = 0x4, sqSent = 0x8, sqFile = 0x10,
                          sqKillSent = 0x80, sqLocal = 0x100, sqFileReq = 0x800,
                          sqReceiptReq = 0x1000, sqIsReceipt = 0x2000, sqAuditReq = 0x4000,
                          sqScanned = 0x10000;

// Error words of the Squish base beyond the file errors.
inline constexpr uint16_t seNoIndex = 2, seNotLocked = 5, seNoData = 100, seCreateOpen = 176,
                          seIndexSeek = 300, seNoIndexMem = 999, seBadHeader = 1001,
                          seBadFrame = 1002;

// The published Squish hash of a name (lower-cased).
uint32_t SquishHash(std::string_view s);

// Works on one base at a time: `SetBasePath`, then `OpenBase`, then seeking, reading or writing.
// One message is current, and its fields stay in `xm_` until another is loaded or begun. Changes
// lock the base themselves, but a caller may hold `LockBase` around several of them, so that
// header and index are written once at the end. It owns two file descriptors, closed by the
// destructor.
class TSquishBase : public TMsgBase {
public:
  TSquishBase();
  ~TSquishBase() override;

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
  char ReadTextChar() override;
  bool TextEnded() override;
  std::string ReadTextLine(uint16_t width) override;
  bool LineWasWrapped() override;
  std::string GetSender() override;
  std::string GetRecipient() override;
  std::string GetSubject() override;
  std::string GetDateText() override;
  std::string GetTimeText() override;
  int32_t GetReplyTo() override;
  int32_t GetFirstReply() override;
  int32_t GetNextReply() override;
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
  int32_t GetHighestNumber() override;
  void SetMailKind(TMailKind kind) override;
  int32_t GetBoardNumber() override;
  uint16_t RewriteHeader() override;
  void DeleteCurrentMsg(bool reposition) override;
  int32_t GetMsgCount() override;
  int32_t GetLastReadNum(int32_t user_key) override;
  void SetLastReadNum(int32_t user_key, int32_t n) override;
  int32_t GetMsgIndexPos() override;
  int32_t GetTextPos() override;
  void SetTextPos(int32_t pos) override;
  int32_t GetMsgOrdinal() override;

  // Squish's own operations that tests and tools look at.
  const TSquishBaseHeader& BaseHeader() const { return bh_; }
  // Refers to the live index, which seeks, locks and writes replace or change, so elements must
  // not be held across such calls.
  const std::vector<TSquishIndexRec>& Index() const { return idx_; }
  uint32_t GetHighWater() const { return bh_.high_water; }
  uint16_t LastError() const { return err_; }
  // Sets the purge limits kept in the base header (the sysop's tools do).
  uint16_t SetPurgeLimits(uint32_t max_msg, uint32_t skip_msg);

private:
  std::string File(const char* ext) const;
  uint16_t ReadSquishBaseHeader();
  uint16_t WriteSquishBaseHeader();
  uint16_t ReadSquishIndex();
  uint16_t WriteSquishIndex();
  bool ReadFrameHeader(TSquishFrameHeader& h, uint32_t ofs);
  bool WriteFrameHeader(const TSquishFrameHeader& h, uint32_t ofs);
  // `free_chain` tells which chain's ends in the base header are to be adjusted; it must fit the
  // frame.
  void UnlinkFrame(const TSquishFrameHeader& h, uint32_t ofs, bool free_chain);
  void LoadFreeFrames();
  bool FindFreeFrame(uint32_t needed, uint32_t& ofs, uint32_t& length);
  uint16_t DeleteByUmsgid(uint32_t id);
  // Reply links are stored as unique ids; callers see message numbers.
  uint32_t UmsgidOfNumber(int32_t n) const;
  int32_t NumberOfUmsgid(uint32_t id) const;
  void Purge();
  void SetAttr(uint32_t bit, bool v);
  bool LockFile();
  void UnlockFile();
  void ListAll();

  std::string path_;
  // -1 while closed; `LockBase` refuses unless both are open.
  int sqd_ = -1, sqi_ = -1;
  TSquishBaseHeader bh_{};
  // Sorted by unique id; message n is at n - 1.
  std::vector<TSquishIndexRec> idx_;
  struct FreeFrame {
    uint32_t ofs, length;
  };
  // The free chain as last loaded, at most `kFreeTable` entries. An offset of 0 marks an entry
  // whose frame has been used.
  std::vector<FreeFrame> free_;
  // False makes the next search read the chain from disk; a new outermost lock sets it so.
  bool free_loaded_ = false;
  TSquishFrameHeader fh_{};
  TSquishXmsg xm_{};
  int32_t pos_ = 0; // the current message; 0 none
  // Frame and id of the message last loaded or written; `RewriteHeader` writes to this frame.
  uint32_t frame_ofs_ = 0, umsgid_ = 0;
  std::string text_; // read: control lines, a zero byte, the text; new: as collected
  size_t read_pos_ = 0;
  bool text_ended_ = true;
  std::string new_ctl_, new_body_; // a new message's control information and text
  bool text_begun_ = false;
  // As given by the setters, cut to 8 and 5 characters; turned into stamps when the message is
  // written.
  std::string date_, time_;
  // Number of nested locks; the files are locked while it is above 0.
  int lock_depth_ = 0;
  TBaseHostLock host_lock_;
  bool seek_failed_ = false;
  std::string to_name_, to_alias_;
  // Hashes of the name and alias searched for, kept between `FirstMsgToUser` and `NextMsgToUser`.
  uint32_t to_hash1_ = 0, to_hash2_ = 0;
  // The next entry of `replies` to return; 0 is left to `GetFirstReply`.
  int reply_walk_ = 1;
  // Collects errors of calls that return no error word themselves, such as `UnlockBase` and
  // `WriteFrameHeader`.
  uint16_t err_ = 0;
};

} // namespace vel
