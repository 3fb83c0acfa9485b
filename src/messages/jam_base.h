// MbMsgJam: `TJamBase`, the message base kept in the JAM layout: ".JHR" (base
// header, message headers and subfields), ".JDT" (texts), ".JDX" (index) and
// ".JLR" (last-read records).  Tossers and news servers write the same files,
// so every change is made under the lock they take on the header file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/base_file.h"
#include "messages/msg_base.h"

namespace vel {

#pragma pack(push, 1)
struct TJamBaseHeader {
  char Signature[4] = {'J', 'A', 'M', 0};
  uint32_t DateCreated = 0;
  uint32_t ModCounter = 0;
  uint32_t ActiveMsgs = 0;
  uint32_t PasswordCRC = 0xFFFFFFFF;
  uint32_t BaseMsgNum = 1;
  uint8_t Reserved[1000] = {};
};

struct TJamMsgHeader {
  char Signature[4] = {'J', 'A', 'M', 0};
  uint16_t Revision = 1;
  uint16_t ReservedWord = 0;
  uint32_t SubfieldLen = 0;
  uint32_t TimesRead = 0;
  uint32_t MSGIDcrc = 0xFFFFFFFF;
  uint32_t REPLYcrc = 0xFFFFFFFF;
  int32_t ReplyTo = 0;
  int32_t Reply1st = 0;
  int32_t ReplyNext = 0;
  uint32_t DateWritten = 0;
  uint32_t DateReceived = 0;
  uint32_t DateProcessed = 0;
  int32_t MessageNumber = 0;
  uint32_t Attribute = 0;
  uint32_t Attribute2 = 0;
  uint32_t Offset = 0;
  uint32_t TxtLen = 0;
  uint32_t PasswordCRC = 0xFFFFFFFF;
  uint32_t Cost = 0; // the low 16 bits are used
};

struct TJamIndexRec {
  uint32_t ToCRC = 0xFFFFFFFF;
  int32_t HdrOffset = -1;
};

struct TJamLastRead {
  uint32_t UserCRC = 0;
  uint32_t UserID = 0;
  int32_t LastReadMsg = 0;
  int32_t HighReadMsg = 0;
};
#pragma pack(pop)
static_assert(sizeof(TJamBaseHeader) == 1024);
static_assert(sizeof(TJamMsgHeader) == 76);
static_assert(sizeof(TJamIndexRec) == 8);
static_assert(sizeof(TJamLastRead) == 16);

// Attribute bits.
inline constexpr uint32_t jamLocal = 0x1, jamInTransit = 0x2, jamPrivate = 0x4, jamRead = 0x8,
                          jamSent = 0x10, jamKillSent = 0x20, jamHold = 0x80, jamCrash = 0x100,
                          jamDirect = 0x400, jamFileRequest = 0x1000, jamFileAttach = 0x2000,
                          jamReceiptReq = 0x10000, jamConfirmReq = 0x20000, jamTypeLocal = 0x800000,
                          jamTypeEcho = 0x1000000, jamTypeNet = 0x2000000, jamDeleted = 0x80000000;

// Subfield identifiers.
inline constexpr uint16_t jsOAddress = 0, jsDAddress = 1, jsSenderName = 2, jsReceiverName = 3,
                          jsMsgId = 4, jsReplyId = 5, jsSubject = 6, jsPid = 7, jsTrace = 8,
                          jsEnclosedFile = 9, jsFileReq = 11, jsFtsKludge = 2000, jsSeenBy2D = 2001,
                          jsPath2D = 2002, jsFlags = 2003;

// Error words of the JAM base beyond the file errors.
inline constexpr uint16_t jeNotLocked = 5;
inline constexpr uint16_t jeBadHeader = 13; // ".JHR" does not begin with "JAM" and a zero
inline constexpr uint16_t jeNoBuffer = 500;

// The CRC of a name as the JAM index keeps it: over the lower-cased text.
uint32_t JamCrc32(std::string_view s);

class TJamBase : public TMsgBase {
public:
  static constexpr int32_t kIndexWindow = 2048;
  static constexpr int32_t kTextBuf = 16384;
  static constexpr int32_t kSubfieldArea = 4096;
  static constexpr int32_t kControlBuf = 2048;

  TJamBase();
  ~TJamBase() override;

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
  void SetHoldFlag(bool v) override;
  void SetDirectFlag(bool v) override;
  void AppendText(std::string_view s) override;
  void AppendChar(char c) override;
  void AppendLine(std::string_view s) override;
  void AppendKludge(std::string_view s) override;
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
  int32_t GetNextReply() override;
  void SetNextReply(int32_t n) override;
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
  bool GetDirectFlag() override;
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
  int32_t GetHighestNumber() override;
  void SetMailKind(TMailKind kind) override;
  int32_t GetBoardNumber() override;
  uint16_t RewriteHeader() override;
  void DeleteCurrentMsg(bool reposition) override;
  int32_t GetMsgCount() override;
  int32_t GetLastReadNum(int32_t user_key) override;
  void SetLastReadNum(int32_t user_key, int32_t n) override;
  int32_t GetTextPos() override;
  void SetTextPos(int32_t pos) override;
  int32_t GetHighestExisting() override;
  int32_t GetMsgOrdinal() override;
  int32_t GetLowestNumber() override;
  int32_t ListIndexOf(int32_t n) override;
  int32_t ListNumberAt(int32_t pos) override;
  void ReadAhead(bool on) override;

  // JAM's own operation: the number of the last index record.
  int32_t GetHighestJamNumber();

  // Whether the index of the base at `path` has a record addressed to one
  // of the two CRCs (the CRCs a to-user search looks for), or could not be
  // read whole.  False also when there is no index: such a base does not
  // open.  A search finds only messages whose index record carries one of
  // its CRCs, so a base for which this is false holds nothing for it, and a
  // scan over thousands of bases need not open them.
  static bool IndexNamesCrc(std::string_view path, uint32_t crc1, uint32_t crc2);

  // Message numbers are 32-bit signed here: the first number plus the index
  // records must stay below the largest, so that every number of the base
  // and the next one to store can be counted without overflow.  A header
  // that cannot meet that (a first number near 2^31, damage) belongs to no
  // usable base.
  static bool JamNumbersFit(uint32_t base_msg_num, int64_t index_records) {
    return int64_t(base_msg_num) + index_records < int64_t(INT32_MAX);
  }
  // Where a header keeps its attribute word.
  static constexpr off_t kAttrOffset = 52;
  // The first read of a header takes this much: the header and the
  // subfields of most messages.
  static constexpr size_t kHeaderRead = 1024;
  // The byte range of ".JHR" that writers of a JAM base lock while they
  // change it (the same lock the tossers and news servers take).
  static constexpr off_t kLockStart = 0;
  static constexpr off_t kLockLength = 1;

private:
  struct Subfield {
    uint16_t id;
    std::string data;
  };

  std::string BaseFile(const char* ext) const;
  bool LockFile();
  void UnlockFile();
  // A base file's size; asked of its share while the host guard is held.
  int64_t Bytes(const TBaseFile& f) const;
  // With `keep_first`, what follows the base header in the same read (the
  // first message's header, where the base has one) is kept for the return
  // of a to-user search that found nothing.
  bool ReadBaseHeader(bool keep_first = false);
  uint16_t WriteCounters();
  void RefreshSizes();
  // The number of the last index record as last measured.
  int32_t KnownLast() const;
  // Measures the index again; true when it has grown past last.
  bool IndexGrew(int32_t& last);
  uint16_t OpenJdt();
  void ForgetHit();
  // The count asked for by RefreshMsgList is made when something first
  // needs it: a scan that only searches for the caller's mail never does.
  void Counted();
  void RecountNow();
  int32_t FindLowestActive();
  void ReadHeaderAt(int64_t off);
  // Index record of message n, or nullptr when n has none.
  const TJamIndexRec* LocateIndex(int32_t n);
  void ReloadWindow();
  bool IndexEmpty(const TJamIndexRec* r, bool forward);
  bool ReadAttrOnly(int32_t hdr_offset, uint32_t& attr);
  // The bytes of ".JHR" at `at` from the block (read again when it does not
  // hold n of them), and how many it holds; nullptr past the file's end.
  const char* Block(int64_t at, size_t n, size_t& have);
  bool IsDeletedAt(int32_t n, bool& deleted);
  void ClearHeaderFields();
  // The first count subfields of all are shown.
  void ParseSubfields(const std::vector<Subfield>& all, size_t count);
  void AddSubfield(uint16_t id, std::string_view text);
  void ReplaceSubfield(uint16_t id, std::string_view text);
  void FillHeaderForWrite(bool rewriting);
  void SetAttr(uint32_t bit, bool v);
  std::string EncodeSubfields() const;
  uint16_t StoreText(int64_t at);
  void DropSpill();
  void EndLineIfNeeded();
  bool PRead(TBaseFile& f, void* buf, size_t n, int64_t at, size_t* got = nullptr);
  bool PWrite(TBaseFile& f, const void* buf, size_t n, int64_t at, uint16_t& err);

  std::string path_;
  TBaseFile jhr_, jdt_, jdx_;
  // The text file is opened when a text is first read or stored: a scan
  // reads only the index and the headers.
  std::string jdt_name_;
  TJamBaseHeader bh_{};
  // Sizes as last measured; measured again when an offset or a number
  // points past them.  -1: not measured since the base was opened (a scan
  // that finds nothing never needs them).
  int64_t jhr_size_ = -1;
  mutable int64_t jdx_records_ = -1;
  // How far into ".JHR" a read has reached: so far the file surely goes.
  int64_t jhr_seen_ = 0;
  // Whether ".JHR" goes up to `end`, measured only past what was read.
  bool JhrReaches(int64_t end);
  int64_t JdxRecords() const;
  // The header and index files are opened for reading; they are opened
  // again for writing before the first store (LockBase).
  bool writable_ = false;
  bool MakeWritable();
  bool open_ = false;

  int32_t cur_ = 0;
  TJamMsgHeader hdr_{};
  std::vector<Subfield> subs_; // all whole subfields of the current header
  std::string sender_, recipient_, subject_, date_, time_;
  TFidoAddress orig_{}, dest_{};
  // Fields the caller set since the header was read: only these are
  // rewritten, so whatever another program stored stays as it was.
  unsigned dirty_ = 0;

  // Index pieces: made on first use and not filled, since only the records
  // read are looked at (a scan opens thousands of bases and reads few
  // records of each).
  struct TFreeIndex {
    void operator()(TJamIndexRec* p) const;
  };
  using TIndexBuf = std::unique_ptr<TJamIndexRec[], TFreeIndex>;
  static TIndexBuf NewIndexBuf();
  TIndexBuf win_;
  int32_t win_first_ = INT32_MIN / 2;
  int32_t win_count_ = 0;

  std::vector<char> cache_;
  int64_t cache_start_ = -1;
  int32_t cache_len_ = 0;
  std::string ctl_;
  int64_t pos_ = 0, text_end_ = -1, text_offset_ = 0;

  std::vector<char> collect_;
  int64_t collected_ = 0, spilled_ = 0;
  int spill_fd_ = -1;
  std::string spill_dir_, spill_name_;

  TMailKind kind_ = mkLocal;
  int32_t active_ = 0, lowest_ = 0, highest_ = INT32_MAX, ordinal_ = 0;
  bool seek_failed_ = false, ordinal_stale_ = true, count_stale_ = false, counting_ = false;
  bool written_ = false;
  bool count_pending_ = false, search_saved_pending_ = false;
  int32_t attr_off_ = -1;
  uint32_t attr_val_ = 0;
  // While the counts are rebuilt, attributes come from blocks of ".JHR":
  // the headers lie in the order of the index, so one read serves many.
  bool bulk_ = false;
  // A walk through the whole base (ReadAhead): headers come from the blocks too.
  bool ahead_ = false;
  // The size of ".JDT" as last measured; -1: not since it was opened or written.
  int64_t jdt_size_ = -1;
  std::vector<char> block_;
  int64_t block_start_ = -1;
  size_t block_len_ = 0;
  // The last message the to-user search found: its index record and the
  // bytes of its header and subfields, read once for the search and the
  // header read that follows it.
  int32_t hit_num_ = 0;
  bool hit_parsed_ = false; // the fields still hold what the search read
  TJamIndexRec hit_ix_{};
  std::vector<char> raw_;
  int64_t raw_off_ = -1;
  size_t raw_len_ = 0;
  char first_[kHeaderRead];
  size_t first_len_ = 0; // 0: nothing kept
  int32_t search_saved_ = 0, search_next_ = 0;
  TIndexBuf search_buf_; // as win_
  int32_t search_first_ = 0, search_count_ = 0;
  bool to_user_found_ = false;
  uint32_t search_crc1_ = 0, search_crc2_ = 0;
  int lock_depth_ = 0;
  TBaseHostLock host_lock_;
  bool counters_dirty_ = false;
};

} // namespace vel
