// Collections: the pointer list's growth and range checks, the plain and the
// sorted collection, and the owning kinds.
#include "foundation/helpers/collections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "foundation/global_state.h"

namespace vel {
namespace {

// A list that counts the bad calls it is given.
struct CountingList : TTList {
  int errors = 0;
  // Returning from here lets the test go on after a bad call, so it can also check that the list
  // was left as it was.
  void Error() override { ++errors; }
};

// Items are tagged integers; the collection records what it released.
struct Tracked : TItemCollection {
  std::vector<intptr_t> freed;
  // The items are numbers dressed as pointers, so they must never reach a real release: freeing
  // "address 20" would crash. Recording them also shows the order of release.
  void FreeItem(void* item) override { freed.push_back(reinterpret_cast<intptr_t>(item)); }
};

struct IntSorted : TSortedItemCollection {
  std::vector<intptr_t> freed;
  // Comparing, not subtracting, keeps the sign right: the difference of two intptr_t values may
  // overflow or not fit into an int.
  int Compare(void* a, void* b) override {
    auto x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  void FreeItem(void* item) override { freed.push_back(reinterpret_cast<intptr_t>(item)); }
};

// P and N turn a number into an item and back. P(0) is a null pointer, the same as an empty slot.
void* P(intptr_t n) { return reinterpret_cast<void*>(n); }
intptr_t N(void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> Contents(const TItemCollection& c) {
  std::vector<intptr_t> v;
  for (int32_t i = 0; i < c.Count; ++i)
    v.push_back(N(c.At(i)));
  return v;
}

// Capacity goes from 0 to 4, 8 and 16, and from there in steps of 16: item 17 brings 32 and item
// 33 brings 48.
TEST(TTList, GrowsByFourEightSixteen) {
  TTList list;
  struct Step {
    int item;
    int32_t capacity;
  } steps[] = {{1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {33, 48}};
  int added = 0;
  for (const auto& s : steps) {
    // The counter carries on from one row to the next, so each row adds just the missing items.
    // Add returns the index of the new item, which equals the count before the call.
    for (; added < s.item; ++added)
      EXPECT_EQ(list.Add(P(added + 1)), added);
    EXPECT_EQ(list.Capacity, s.capacity) << "after item " << s.item;
  }
  EXPECT_EQ(list.Count, 33);
}

TEST(TTList, InsertDeleteKeepOrderAndRefuseBadIndexes) {
  CountingList list;
  list.Add(P(1));
  list.Add(P(3));
  // The list goes from 1,3 to 1,2,3, then 1,2,3,4, and last 0,1,2,3,4.
  list.Insert(1, P(2)); // middle
  list.Insert(3, P(4)); // at Count: append
  list.Insert(0, P(0));
  std::vector<intptr_t> got;
  for (int32_t i = 0; i < list.Count; ++i)
    got.push_back(N(list.Get(i)));
  EXPECT_EQ(got, (std::vector<intptr_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.errors, 0);

  list.Delete(0);
  EXPECT_EQ(N(list.Get(0)), 1);
  EXPECT_EQ(list.Count, 4);

  // Each bad call reports through Error and changes nothing.
  list.Insert(-1, P(9));
  // With four items, Insert accepts indexes 0 to 4, as 4 appends. Delete and Get end at 3, which
  // is why they are tried with 4.
  list.Insert(5, P(9));
  list.Delete(4);
  list.Delete(-1);
  EXPECT_EQ(list.Get(4), nullptr);
  list.SetCapacity(3);                       // below Count
  list.SetCapacity(TTList::MaxListSize + 1); // above the limit
  list.SetCount(-1);
  // Two inserts, two deletes, one Get, two SetCapacity calls and one SetCount make eight reports.
  EXPECT_EQ(list.errors, 8);
  EXPECT_EQ(list.Count, 4);
  // The fifth item had raised the capacity to 8. Neither the deletion nor the refused calls
  // changed it.
  EXPECT_EQ(list.Capacity, 8);
}

TEST(TTList, SetCountFillsNewSlotsWithNilAndClearReleases) {
  TTList list;
  list.Add(P(7));
  list.SetCount(6);
  EXPECT_EQ(list.Count, 6);
  EXPECT_GE(list.Capacity, 6);
  EXPECT_EQ(N(list.Get(0)), 7);
  for (int32_t i = 1; i < 6; ++i)
    EXPECT_EQ(list.Get(i), nullptr);
  // Lowering the count drops the items at the end. Clear goes further and gives the storage back
  // as well.
  list.SetCount(2);
  EXPECT_EQ(list.Count, 2);
  list.Clear();
  EXPECT_EQ(list.Count, 0);
  EXPECT_EQ(list.Capacity, 0);
}

TEST(TItemCollection, ReleasesOnlyWhereTheOperationSaysSo) {
  Tracked c;
  for (intptr_t n : {10, 20, 30, 40})
    c.Insert(P(n));
  c.ReplaceAt(1, P(21)); // releases 20
  EXPECT_EQ(c.freed, (std::vector<intptr_t>{20}));
  // DeleteAt only takes the item out, leaving 21, 30, 40. FreeAt(0) then takes out 21 and releases
  // it too.
  c.DeleteAt(0); // keeps 10
  EXPECT_EQ(c.freed.size(), 1u);
  c.FreeAt(0); // releases 21
  EXPECT_EQ(c.freed, (std::vector<intptr_t>{20, 21}));
  c.InsertAt(0, P(5));
  EXPECT_EQ(Contents(c), (std::vector<intptr_t>{5, 30, 40}));
  // The collection and its inner list each keep a count, and the two must agree after every
  // change.
  EXPECT_EQ(c.Count, c.Items.Count);
  c.Clear(); // keeps them all
  EXPECT_EQ(c.freed.size(), 2u);
  EXPECT_EQ(c.Count, 0);
}

TEST(TItemCollection, FirstMatch) {
  Tracked c;
  // On an empty collection even a predicate that accepts everything yields null.
  EXPECT_EQ(c.FirstMatch([](void*) { return true; }), nullptr);
  for (intptr_t n : {1, 4, 6, 8})
    c.Insert(P(n));
  // 4, 6 and 8 all match; the one at the lowest index is returned.
  EXPECT_EQ(N(c.FirstMatch([](void* p) { return N(p) % 2 == 0; })), 4);
  EXPECT_EQ(c.FirstMatch([](void* p) { return N(p) > 8; }), nullptr);
}

TEST(TSortedItemCollection, SearchFindsTheFirstProbeAndTheInsertPosition) {
  IntSorted c;
  int32_t index = -1;
  EXPECT_FALSE(c.Search(P(3), index));
  EXPECT_EQ(index, 0);
  for (intptr_t n : {7, 3, 1, 3, 3})
    c.Insert(P(n));
  ASSERT_EQ(Contents(c), (std::vector<intptr_t>{1, 3, 3, 3, 7}));
  struct Case {
    // Five items put the first probe at index 2, which is already a 3, and the search stops there.
    // A missing key gets the place that keeps the order: 4 goes to index 4, before the 7.
    intptr_t key;
    bool found;
    int32_t index;
  } cases[] = {
      {3, true, 2},  // the middle probe, not the leftmost 3
      {4, false, 4}, // where it would go
      {0, false, 0}, {1, true, 0}, {7, true, 4}, {8, false, 5},
  };
  for (const auto& k : cases) {
    // Resetting the index keeps a result of the previous row from passing for this one.
    index = -1;
    EXPECT_EQ(c.Search(P(k.key), index), k.found) << k.key;
    EXPECT_EQ(index, k.index) << k.key;
  }
}

TEST(TSortedItemCollection, StaysInOrderWhateverTheInsertOrder) {
  // The fixed seed repeats the same sequence in every run. 500 draws from 100 values also give
  // many duplicates.
  std::mt19937 rng(42);
  IntSorted c;
  std::vector<intptr_t> ref;
  for (int i = 0; i < 500; ++i) {
    intptr_t n = static_cast<intptr_t>(rng() % 100);
    c.Insert(P(n));
    ref.push_back(n);
  }
  std::sort(ref.begin(), ref.end());
  EXPECT_EQ(Contents(c), ref);
}

TEST(TSortedItemCollection, ReplaceAtReleasesTheOldItemAndIgnoresTheIndex) {
  IntSorted c;
  for (intptr_t n : {1, 5, 9})
    c.Insert(P(n));
  // The index picks the item to remove, not the place of the new one.
  c.ReplaceAt(0, P(7)); // 1 goes, 7 takes its sorted place
  EXPECT_EQ(Contents(c), (std::vector<intptr_t>{5, 7, 9}));
  EXPECT_EQ(c.freed, (std::vector<intptr_t>{1}));
  c.InsertAt(0, P(8)); // the index is ignored
  EXPECT_EQ(Contents(c), (std::vector<intptr_t>{5, 7, 8, 9}));
  EXPECT_EQ(c.Count, 4);
}

TEST(TSortedItemCollection, SortsItemsAddedBehindItsBack) {
  IntSorted c;
  c.Insert(P(5));
  // The qualified call goes past the sorted insert, so 9 and 1 land at the end and the list reads
  // 5, 9, 1.
  c.TItemCollection::Insert(P(9)); // the plain append some helpers use
  c.TItemCollection::Insert(P(1));
  // A binary search needs ordered items, so this insert has to sort the list before it looks for
  // the place of 3.
  c.Insert(P(3));
  EXPECT_EQ(Contents(c), (std::vector<intptr_t>{1, 3, 5, 9}));
  c.DeleteAt(0);
  c.Insert(P(4));
  EXPECT_EQ(Contents(c), (std::vector<intptr_t>{3, 4, 5, 9}));
}

TEST(CollectionKinds, OwningKindsReleaseEveryItemOnce) {
  // Run under the address sanitizer: a double release or a leak of a slot
  // that FreeAll already released shows up there.
  TStringCollection s;
  s.Insert(NewShortStringItem("one"));
  s.Insert(NewShortStringItem("two"));
  // FreeAll releases the strings but keeps the slots, now nil. The count stays 2, and Done must
  // not release the items again.
  s.FreeAll();
  EXPECT_EQ(s.Count, 2);
  EXPECT_EQ(CollectionItemOrEmpty(s, 0), "");
  s.Done();
  EXPECT_EQ(s.Count, 0);

  s.Insert(NewShortStringItem("kept"));
  void* kept = s.At(0);
  // DeleteAll forgets the items without releasing them. The pointer saved above is then the only
  // way to free the string.
  s.DeleteAll();
  EXPECT_EQ(s.Count, 0);
  std::free(kept);

  TRecordCollection r;
  char rec[89] = {1, 2, 3};
  r.Insert(CopyListedFileRecord(rec));
  // ReplaceAt releases the first copy and Done the second, so each record is released once.
  r.ReplaceAt(0, CopyListedFileRecord(rec));
  r.Done();
  EXPECT_EQ(r.Count, 0);
}

TEST(CollectionKinds, InsertOnlyStringListRefusesVirtualInserts) {
  TStrCollection s;
  CollectionInsertString(s, "fine");
  EXPECT_EQ(CollectionItemOrEmpty(s, 0), "fine");
  // The statement runs in a child process that must end with this message, so the list in the test
  // itself is untouched.
  EXPECT_DEATH(s.Insert(NewShortStringItem("x")), "virtual insert");
}

TEST(TTagCollection, OrdersByGroupAreaThenNameWithoutDirectory) {
  TTagCollection tags;
  auto add = [&](int group, int area, const char* path) {
    TTagEntry e{};
    e.FileGroup = group;
    e.FileArea = area;
    e.FileName = path;
    // The collection gets a heap copy of its own, because `e` ends with each call of the lambda.
    tags.Insert(CopyTagRecord(e));
  };
  add(2, 1, "/files/a/ZED.ZIP");
  add(1, 5, "/files/z/BETA.ZIP");
  add(1, 5, "/files/a/ALPHA.ZIP"); // the directory does not count
  // The area is compared as a signed number, so -10 comes before 5.
  add(1, -10, "/x/restored.zip");
  add(1, 5, "/files/a/alpha.zip"); // byte-wise: lower case after upper
  std::vector<std::string> got;
  for (int32_t i = 0; i < tags.Count; ++i)
    got.push_back(static_cast<TTagEntry*>(tags.At(i))->FileName);
  // Group 1 precedes group 2 whatever the area. Within area 5 "BETA.ZIP" comes before "alpha.zip",
  // as "B" (66) is a smaller byte than "a" (97).
  EXPECT_EQ(got,
            (std::vector<std::string>{"/x/restored.zip", "/files/a/ALPHA.ZIP", "/files/z/BETA.ZIP",
                                      "/files/a/alpha.zip", "/files/a/ZED.ZIP"}));
}

} // namespace
} // namespace vel
