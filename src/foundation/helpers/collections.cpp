// Unit Objects.
#include "foundation/helpers/collections.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vel {

// ---- TTList ----

TTList::~TTList() { Clear(); }

void TTList::Error() {}

// The step rises with the size: from 0 the capacity goes 4, 8, 16, 32, 48 and on by 16. The sum is
// taken in 64 bits so that it cannot overflow before it is cut to MaxListSize.
void TTList::Grow() {
  int32_t delta = Capacity > 8 ? 16 : (Capacity > 4 ? 8 : 4);
  int64_t want = int64_t{Capacity} + delta;
  if (want > MaxListSize)
    want = MaxListSize;
  SetCapacity(static_cast<int32_t>(want));
}

// Returns the new item's index, or -1 when the list is full. At MaxListSize Grow leaves the
// capacity as it was, which the second test catches before anything is written past the array.
int32_t TTList::Add(void* item) {
  if (Count == Capacity)
    Grow();
  if (Count >= Capacity) { // at the limit: nothing to grow into
    Error();
    return -1;
  }
  Items[Count] = item;
  return Count++;
}

// An index equal to Count is valid and appends. A refused item is not stored, and nothing tells
// the caller so.
void TTList::Insert(int32_t index, void* item) {
  if (index < 0 || index > Count) {
    Error();
    return;
  }
  if (Count == Capacity)
    Grow();
  if (Count >= Capacity) {
    Error();
    return;
  }
  if (index < Count)
    std::memmove(Items + index + 1, Items + index, sizeof(void*) * (Count - index));
  Items[index] = item;
  ++Count;
}

// Takes out the slot only; the item itself is not released.
void TTList::Delete(int32_t index) {
  if (index < 0 || index >= Count) {
    Error();
    return;
  }
  // Count drops first, so Count - index is the number of pointers behind the gap: with 5 items and
  // index 1, Count becomes 4 and 3 pointers move down.
  --Count;
  if (index < Count)
    std::memmove(Items + index, Items + index + 1, sizeof(void*) * (Count - index));
}

void* TTList::Get(int32_t index) const {
  if (index < 0 || index >= Count) {
    const_cast<TTList*>(this)->Error();
    return nullptr;
  }
  return Items[index];
}

void TTList::Put(int32_t index, void* item) {
  if (index < 0 || index >= Count) {
    Error();
    return;
  }
  Items[index] = item;
}

// Never cuts off stored items: a capacity below Count is refused, so the count has to be lowered
// first.
void TTList::SetCapacity(int32_t n) {
  if (n < Count || n > MaxListSize) {
    Error();
    return;
  }
  if (n == Capacity)
    return;
  if (n == 0) {
    std::free(Items);
    Items = nullptr;
  } else {
    // The result goes to a local because a failed realloc keeps the old block; the list is then
    // still intact when bad_alloc is thrown.
    void* p = std::realloc(Items, sizeof(void*) * static_cast<std::size_t>(n));
    if (p == nullptr)
      throw std::bad_alloc();
    Items = static_cast<void**>(p);
  }
  Capacity = n;
}

void TTList::SetCount(int32_t n) {
  if (n < 0 || n > MaxListSize) {
    Error();
    return;
  }
  if (n > Capacity)
    SetCapacity(n);
  // Slots gained by raising the count read as null, not as leftover memory.
  if (n > Count)
    std::memset(Items + Count, 0, sizeof(void*) * (n - Count));
  Count = n;
}

// The count goes to 0 first, since SetCapacity refuses a capacity below Count. Items are
// forgotten, not released.
void TTList::Clear() {
  SetCount(0);
  SetCapacity(0);
}

void TTList::Exchange(int32_t a, int32_t b) {
  if (a < 0 || a >= Count || b < 0 || b >= Count) {
    Error();
    return;
  }
  void* t = Items[a];
  Items[a] = Items[b];
  Items[b] = t;
}

// ---- TItemCollection ----

TItemCollection::TItemCollection(int32_t, int32_t) {}

// Releases no items; the owning kinds do that in their own destructors.
TItemCollection::~TItemCollection() = default;

void TItemCollection::Insert(void* item) {
  Items.Add(item);
  Sync();
}

// The index is tested before FreeItem runs, so a bad one releases nothing. The new item must not
// be the old pointer, which is freed before the insertion.
void TItemCollection::ReplaceAt(int32_t index, void* item) {
  if (index < 0 || index >= Items.Count) {
    Items.Error();
    return;
  }
  FreeItem(Items.Get(index));
  Items.Delete(index);
  Items.Insert(index, item);
  Sync();
}

void TItemCollection::InsertAt(int32_t index, void* item) {
  Items.Insert(index, item);
  Sync();
}

void TItemCollection::FreeItem(void* item) { std::free(item); }

void TItemCollection::Done() {
  Items.Clear();
  Sync();
}

void* TItemCollection::At(int32_t index) const { return Items.Get(index); }

void* TItemCollection::FirstMatch(const std::function<bool(void*)>& test) const {
  for (int32_t i = 0; i < Items.Count; ++i)
    if (test(Items.Items[i]))
      return Items.Items[i];
  return nullptr;
}

// Leaves the item to the caller, whereas FreeAt releases it as well.
void TItemCollection::DeleteAt(int32_t index) {
  Items.Delete(index);
  Sync();
}

void TItemCollection::FreeAt(int32_t index) {
  if (index < 0 || index >= Items.Count) {
    Items.Error();
    return;
  }
  FreeItem(Items.Items[index]);
  Items.Delete(index);
  Sync();
}

void TItemCollection::Clear() {
  Items.Clear();
  Sync();
}

// ---- TSortedItemCollection ----

// The list is kept in order after every insertion.  While it is known to be in
// order the new item goes straight to its place (after its equals); when the
// list was changed behind the collection's back (items appended through the
// plain Insert or the TTList), the whole list is sorted.  The user base builds
// a list of tens of thousands of numbers this way, so sorting the whole list
// on every insertion would not do.
void TSortedItemCollection::Insert(void* item) {
  if (Items.Count != known_count_) {
    Items.Add(item);
    Sort();
    return;
  }
  // Finds the first item greater than the new one. With 10, 20, 20, 30 and a new 20, mid 2 moves
  // lo to 3, mid 3 moves hi to 3, and the item goes in at index 3, behind both equals.
  int32_t lo = 0, hi = Items.Count;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (Compare(Items.Items[mid], item) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  Items.Insert(lo, item);
  known_count_ = Items.Count;
  Sync();
}

// The old item is released, as in a plain collection; leaving it in the list
// would keep a stale entry beside its replacement.
void TSortedItemCollection::ReplaceAt(int32_t index, void* item) {
  if (index < 0 || index >= Items.Count) {
    Items.Error();
    return;
  }
  // Must be read before Delete, which changes Count.
  bool in_order = Items.Count == known_count_;
  FreeItem(Items.Items[index]);
  Items.Delete(index);
  if (in_order)
    known_count_ = Items.Count; // removing an item keeps the order
  Sync();
  Insert(item);
}

// The index is ignored: the order alone decides the place.
void TSortedItemCollection::InsertAt(int32_t, void* item) { Insert(item); }

void* TSortedItemCollection::ItemKey(void* item) { return item; }

// Needs a list in order; it does not sort first. On a miss, index is where the key would go: 25 in
// 10, 20, 20, 30 gives 3.
bool TSortedItemCollection::Search(void* key, int32_t& index) {
  bool found = false;
  int32_t lo = 0, hi = Items.Count - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = Compare(ItemKey(Items.Items[mid]), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        // With hi already at mid - 1 this ends the loop, so among several equals the index is that
        // of the first one hit, not necessarily the lowest.
        lo = mid;
        found = true;
      }
    }
  }
  index = lo;
  return found;
}

// The test also keeps an empty list out of QuickSort, which reads a pivot at once.
void TSortedItemCollection::Sort() {
  if (Items.Count > 1)
    QuickSort(0, Items.Count - 1);
  known_count_ = Items.Count;
  Sync();
}

// Recurses into the left part and loops on the right. Equal items may change their relative order.
void TSortedItemCollection::QuickSort(int32_t lo, int32_t hi) {
  do {
    int32_t i = lo, j = hi;
    // The pointer is kept, not the index, because Exchange may move the pivot to another slot.
    void* pivot = Items.Items[(lo + hi) / 2];
    do {
      while (Compare(Items.Items[i], pivot) < 0)
        ++i;
      while (Compare(Items.Items[j], pivot) > 0)
        --j;
      if (i <= j) {
        Items.Exchange(i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    if (lo < j)
      QuickSort(lo, j);
    lo = i;
  } while (lo < hi);
}

// ---- kinds ----

namespace {
// Count stays as it was; the nulled slots keep a second pass from releasing an item again.
void FreeEveryItem(TItemCollection& c) {
  for (int32_t i = 0; i < c.Items.Count; ++i) {
    c.FreeItem(c.Items.Items[i]);
    c.Items.Items[i] = nullptr;
  }
}

[[noreturn]] void NotAnInsert() {
  std::fputs("Veltrin: a string list that is filled by CollectionInsertString only was "
             "given an item through its virtual insert\n",
             stderr);
  std::abort();
}
} // namespace

TStrCollection::~TStrCollection() { FreeEveryItem(*this); }
// This and the next two overrides end the process instead of storing the pointer.
void TStrCollection::Insert(void*) { NotAnInsert(); }
void TStrCollection::ReplaceAt(int32_t, void*) { NotAnInsert(); }
void TStrCollection::InsertAt(int32_t, void*) { NotAnInsert(); }
void TStrCollection::Done() {
  FreeEveryItem(*this);
  TItemCollection::Done();
}

TStringCollection::~TStringCollection() { FreeEveryItem(*this); }
void TStringCollection::Done() {
  FreeEveryItem(*this);
  TItemCollection::Done();
}
// The slots stay but are cleared, so that a later Done or FreeAt never
// releases a string twice.
void TStringCollection::FreeAll() { FreeEveryItem(*this); }
// Drops the pointers without releasing the strings; after FreeAll the slots are null and nothing
// is lost.
void TStringCollection::DeleteAll() { TItemCollection::Clear(); }

TRecordCollection::~TRecordCollection() { FreeEveryItem(*this); }
void TRecordCollection::Done() {
  FreeEveryItem(*this);
  TItemCollection::Done();
}

TTagCollection::~TTagCollection() { FreeEveryItem(*this); }

namespace {
// Cuts after the last separator of any kind: "C:\FILES\A.ZIP" gives "A.ZIP"; a name without one is
// returned whole.
std::string_view NamePart(const TTagEntry& e) {
  std::string_view s(e.FileName);
  auto cut = s.find_last_of("/\\:");
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}
// Compares unsigned bytes, so case counts ("Z" sorts before "a"), and a prefix sorts before the
// longer name.
int ByteCompare(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0)
    return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
} // namespace

// Orders by group, then area, then bare file name. The directory plays no part, so entries of one
// area that differ only in their path compare equal.
int TTagCollection::Compare(void* key1, void* key2) {
  const auto& a = *static_cast<const TTagEntry*>(key1);
  const auto& b = *static_cast<const TTagEntry*>(key2);
  if (a.FileGroup != b.FileGroup)
    return a.FileGroup < b.FileGroup ? -1 : 1;
  if (a.FileArea != b.FileArea)
    return a.FileArea < b.FileArea ? -1 : 1;
  return ByteCompare(NamePart(a), NamePart(b));
}

void TTagCollection::Done() {
  FreeEveryItem(*this);
  TItemCollection::Done();
}

// Entries are typed objects that end with delete, not with the std::free of the plain collection,
// so they must come from new.
void TTagCollection::FreeItem(void* item) { delete static_cast<TTagEntry*>(item); }

} // namespace vel
