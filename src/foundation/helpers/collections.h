// Objects: the list objects every subsystem uses.  `TTList` is a growable
// array of untyped pointers, `TItemCollection` a collection over it and
// `TSortedItemCollection` one kept in the order of its `Compare`; the
// collection kinds below own their items.
//
// Items that a collection releases (FreeAt, ReplaceAt, the owning kinds) are
// blocks from std::malloc, as the heap copies of vGlob are; a kind whose items
// come from elsewhere overrides FreeItem.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/helpers/short_string.h"

namespace vel {

class TTList {
public:
  static constexpr int32_t MaxListSize = 0x7FFFFFF;

  TTList() = default;
  TTList(const TTList&) = delete;
  TTList& operator=(const TTList&) = delete;
  virtual ~TTList();

  // A bad index or size; reports nothing.  The call that found it does nothing.
  virtual void Error();
  // Called by Add and Insert when the list is full.
  virtual void Grow();

  int32_t Add(void* item); // the index, -1 when the list cannot grow
  void Insert(int32_t index, void* item);
  void Delete(int32_t index);
  void* Get(int32_t index) const; // nullptr outside 0..Count-1
  void Put(int32_t index, void* item);
  void SetCapacity(int32_t n);
  void SetCount(int32_t n);
  void Clear();
  void Exchange(int32_t a, int32_t b);

  void** Items = nullptr; // Capacity slots, the first Count in use
  int32_t Count = 0;
  int32_t Capacity = 0;
};

class TItemCollection {
public:
  // The two numbers are accepted for the sake of the callers and not used.
  explicit TItemCollection(int32_t limit = 0, int32_t delta = 0);
  TItemCollection(const TItemCollection&) = delete;
  TItemCollection& operator=(const TItemCollection&) = delete;
  virtual ~TItemCollection();

  // Virtual operations, in slot order.
  virtual void Insert(void* item); // appends
  virtual void ReplaceAt(int32_t index, void* item);
  virtual void InsertAt(int32_t index, void* item);
  // How the collection releases an item it owns; std::free by default.
  virtual void FreeItem(void* item);
  // Empties the collection; the owning kinds release their items first.
  virtual void Done();

  void* At(int32_t index) const;
  void* FirstMatch(const std::function<bool(void*)>& test) const;
  void DeleteAt(int32_t index); // the item is kept
  void FreeAt(int32_t index);   // the item is released
  void Clear();                 // no item is released
  void RemoveAll() { Clear(); }

  TTList Items;
  int32_t Count = 0; // equal to Items.Count after every change

protected:
  void Sync() { Count = Items.Count; }
};

class TSortedItemCollection : public TItemCollection {
public:
  using TItemCollection::TItemCollection;

  // Appends the item and keeps the whole list in the order of Compare.
  void Insert(void* item) override;
  // Both ignore the index; ReplaceAt releases the item that stood there.
  void ReplaceAt(int32_t index, void* item) override;
  void InsertAt(int32_t index, void* item) override;
  virtual int Compare(void* key1, void* key2) = 0; // negative, 0 or positive
  virtual void* ItemKey(void* item);               // the item itself
  // Binary search; index is the position found, or where the key would go.
  virtual bool Search(void* key, int32_t& index);

  // Puts the whole list in order again; for callers that changed the keys of
  // items in place.
  void Sort();

private:
  void QuickSort(int32_t lo, int32_t hi);
  // Items.Count when the collection last put the list in order; any other
  // count means the list was changed from outside.
  int32_t known_count_ = 0;
};

// ---- collection kinds ----

// Items are heap short strings (see vGlob's CollectionInsertString) filled only
// through CollectionInsertString: its virtual inserts are never to be called.
class TStrCollection : public TItemCollection {
public:
  using TItemCollection::TItemCollection;
  ~TStrCollection() override;
  void Insert(void* item) override;
  void ReplaceAt(int32_t index, void* item) override;
  void InsertAt(int32_t index, void* item) override;
  void Done() override;
};

// Heap short strings with the usual inserts.
class TStringCollection : public TItemCollection {
public:
  using TItemCollection::TItemCollection;
  ~TStringCollection() override;
  void Done() override; // releases every string and empties the list
  void FreeAll();       // releases every string; the slots stay, cleared to nil
  void DeleteAll();     // removes every item without releasing it
};

// Heap copies of fixed-size records (listed files, menu items, tag entries).
class TRecordCollection : public TItemCollection {
public:
  using TItemCollection::TItemCollection;
  ~TRecordCollection() override;
  void Done() override;
};

// One tagged file of `TagList`, kept only in memory.  The path is held
// whole: a file the system can name is never cut into another's name.
struct TTagEntry {
  std::string FileName; // full path; "!" once the file has been sent
  uint8_t FreeDownload; // 1: not counted against the download limits
  int32_t FileSize;
  int32_t FileArea; // 0 file_id.1, -10 restored from the saved list, -20 uploaded for the caller
  int32_t FileGroup;
  ShortString<30> Owner;
};

// The tag list: by file group, then file area, then the file name without its
// directory (byte-wise).  Its items are heap copies made by CopyTagRecord.
class TTagCollection : public TSortedItemCollection {
public:
  using TSortedItemCollection::TSortedItemCollection;
  ~TTagCollection() override;
  int Compare(void* key1, void* key2) override;
  void Done() override;
  void FreeItem(void* item) override; // items are TTagEntry objects
};

} // namespace vel
