// Unit MbMsgJam.
// The to-user search and the last-read records of a JAM base.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/dos_time.h"
#include "messages/fido_addresses.h"
#include "messages/jam_base.h"

namespace vel {

// ---- to-user search ----

void TJamBase::FirstMsgToUser(std::string_view name, std::string_view alias) {
  ForgetHit();
  // Before the count the message to come back to is the one the count will
  // choose; the search itself needs no count.
  search_saved_ = cur_;
  search_saved_pending_ = count_pending_;
  search_crc1_ = JamCrc32(name);
  search_crc2_ = alias.empty() ? search_crc1_ : JamCrc32(alias);
  search_next_ = 0;
  search_count_ = 0;
  NextMsgToUser();
}

void TJamBase::NextMsgToUser() {
  to_user_found_ = false;
  ForgetHit();
  if (open_) {
    for (;;) {
      // The index is read in pieces of a window's size, each piece once.
      if (search_next_ < search_first_ || search_next_ >= search_first_ + search_count_) {
        // A short piece was the end of the index.
        if (search_next_ == search_first_ + search_count_ && search_count_ > 0 &&
            search_count_ < kIndexWindow)
          break;
        size_t got = 0;
        if (!search_buf_)
          search_buf_ = NewIndexBuf();
        PRead(jdx_, search_buf_.get(), size_t(kIndexWindow) * 8, int64_t(search_next_) * 8, &got);
        search_first_ = search_next_;
        search_count_ = int32_t(got / 8);
        if (search_count_ == 0)
          break;
      }
      const TJamIndexRec ix = search_buf_[size_t(search_next_ - search_first_)];
      const int32_t rec_no = search_next_++;
      if (ix.ToCRC != search_crc1_ && ix.ToCRC != search_crc2_)
        continue;
      // One read brings the attribute, the header and its subfields.
      if (ix.HdrOffset < int32_t(sizeof(TJamBaseHeader)))
        continue;
      raw_.resize(kHeaderRead);
      PRead(jhr_, raw_.data(), raw_.size(), ix.HdrOffset, &raw_len_);
      uint32_t attr = 0;
      if (raw_len_ < size_t(kAttrOffset) + 4)
        continue;
      std::memcpy(&attr, raw_.data() + kAttrOffset, 4);
      if (attr & (jamDeleted | jamRead))
        continue;
      if (!JamNumbersFit(bh_.BaseMsgNum, int64_t(rec_no) + 1))
        break; // records past the numbers a header can give
      cur_ = int32_t(int64_t(rec_no) + int64_t(bh_.BaseMsgNum));
      seek_failed_ = false;
      ordinal_stale_ = true;
      raw_off_ = ix.HdrOffset;
      hit_num_ = cur_;
      hit_ix_ = ix;
      ReadMsgHeader();
      hit_parsed_ = true;
      if (hdr_.Signature[0] != 'J')
        continue;
      to_user_found_ = true;
      first_len_ = 0; // the caller may take long over it
      return;
    }
  }
  // The whole index was read: the window is taken from it rather than read
  // again for the message that becomes current.
  if (open_ && search_first_ == 0 && search_count_ > 0 && search_count_ < kIndexWindow) {
    if (!win_)
      win_ = NewIndexBuf();
    std::copy(search_buf_.get(), search_buf_.get() + search_count_, win_.get());
    win_first_ = 0;
    win_count_ = search_count_;
    jdx_records_ = std::max<int64_t>(jdx_records_, win_count_);
  }
  search_count_ = 0;
  ForgetHit();
  cur_ = search_saved_;
  if (search_saved_pending_) {
    // With no message current, the count makes the lowest one current; it
    // is found without counting the others.
    if (count_pending_ && cur_ == 0) {
      if (const int32_t low = FindLowestActive(); low != 0) {
        ClearHeaderFields();
        cur_ = low;
        seek_failed_ = false;
        const TJamIndexRec* r = LocateIndex(cur_);
        if (!IndexEmpty(r, true))
          ReadHeaderAt(r->HdrOffset);
        return;
      }
    }
    Counted();
    const int32_t saved = search_saved_;
    cur_ = (saved >= lowest_ && saved <= highest_ && saved != 0) ? saved : lowest_;
  }
  ReadMsgHeader();
}

bool TJamBase::MsgToUserFound() { return to_user_found_; }

// ---- last-read records ----

int32_t TJamBase::GetLastReadNum(int32_t key) {
  TBaseFile f;
  AssignNamed(f, BaseFile(".JLR"));
  MbFileMode = fmReadWriteDenyNone;
  if (!ResetOrCreate(f, 16))
    return TakeFileError(), 0;
  std::vector<TJamLastRead> piece(64);
  for (int64_t at = 0;; at += int64_t(piece.size()) * 16) {
    size_t got = 0;
    PRead(f, piece.data(), piece.size() * 16, at, &got);
    for (size_t k = 0; k < got / 16; ++k)
      if (piece[k].UserID == uint32_t(key))
        return piece[k].LastReadMsg;
    if (got < piece.size() * 16)
      break;
  }
  return 0;
}

void TJamBase::SetLastReadNum(int32_t key, int32_t n) {
  TBaseFile f;
  AssignNamed(f, BaseFile(".JLR"));
  MbFileMode = fmReadWriteDenyNone;
  if (!ResetOrCreate(f, 16))
    return void(TakeFileError());
  std::vector<TJamLastRead> piece(64);
  uint16_t err = 0;
  int64_t at = 0;
  for (;; at += int64_t(piece.size()) * 16) {
    size_t got = 0;
    PRead(f, piece.data(), piece.size() * 16, at, &got);
    for (size_t k = 0; k < got / 16; ++k) {
      if (piece[k].UserID != uint32_t(key))
        continue;
      piece[k].LastReadMsg = piece[k].HighReadMsg = n;
      PWrite(f, &piece[k], 16, at + int64_t(k) * 16, err);
      return;
    }
    if (got < piece.size() * 16) {
      at += int64_t(got / 16) * 16;
      break;
    }
  }
  TJamLastRead rec{uint32_t(key), uint32_t(key), n, n};
  PWrite(f, &rec, 16, at, err);
}

} // namespace vel
