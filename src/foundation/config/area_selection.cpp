// Unit Parse.
// Current area and group selection by visible number.
#include "foundation/config/area_selection.h"

#include <string>
#include <vector>

#include "foundation/config/area_definitions.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

bool MsgGroupCurrent = false;
bool FileGroupCurrent = false;

bool CallerMeets(uint16_t level, const ShortString<26>& flags) {
  return SecurityMet(CurrentUser.Security, CurrentUser.Flags.str(), level, flags.str());
}

bool InGroup(const ShortString<75>& tags, const TAreaGroupRec& group) {
  return group.GroupTag.empty() || tags.empty() || WordInList(group.GroupTag.str(), tags.str());
}
bool InGroup(const ShortString<100>& tags, const TAreaGroupRec& group) {
  return group.GroupTag.empty() || tags.empty() || WordInList(group.GroupTag.str(), tags.str());
}

// One kind of area (message or file) and where its selection is kept.
template <class Rec> struct TAreaKind {
  bool (*Open)();
  bool (*Read)(Rec&, int32_t);
  void (*Close)();
  int32_t* Records;
  Rec* Current;
  int32_t* RecNo;
  int32_t* Visible;
  uint16_t (*GetStored)(); // the caller's stored visible number
  void (*SetStored)(uint16_t);
  TAreaGroupRec* Group;
  bool (*IsVisible)(const Rec&, const TAreaGroupRec&);
  uint64_t (*Generation)();
  struct TVisibleIndex* Index;
};

// The record numbers of the areas the caller sees in the current group, in
// order, worked out once for the records in memory, the caller's level and
// flags and the group's tag: choosing an area is then one look-up, not a
// walk over all records, so a walk over the areas stays linear.
struct TVisibleIndex {
  bool Valid = false;
  uint64_t Generation = 0;
  uint16_t Level = 0;
  std::string Flags;
  std::string GroupTag;
  std::vector<int32_t> RecNos;
};
TVisibleIndex MsgAreaIndex;
TVisibleIndex FileAreaIndex;

const TAreaKind<TMsgAreaRec> kMsgAreas{OpenMsgAreaCache,
                                       ReadMsgAreaRec,
                                       CloseMsgAreaCache,
                                       &MsgAreaRecords,
                                       &CurrentMsgArea,
                                       &CurrentMsgAreaRecNo,
                                       &VisibleMsgAreas,
                                       [] { return CurrentUser.MsgArea; },
                                       [](uint16_t n) { CurrentUser.MsgArea = n; },
                                       &CurrentMsgGroup,
                                       MsgAreaVisible,
                                       MsgAreaCacheGeneration,
                                       &MsgAreaIndex};
const TAreaKind<TFileAreaRec> kFileAreas{OpenFileAreaCache,
                                         ReadFileAreaRec,
                                         CloseFileAreaCache,
                                         &FileAreaRecords,
                                         &CurrentFileArea,
                                         &CurrentFileAreaRecNo,
                                         &VisibleFileAreas,
                                         [] { return CurrentUser.FileArea; },
                                         [](uint16_t n) { CurrentUser.FileArea = n; },
                                         &CurrentFileGroup,
                                         FileAreaVisible,
                                         FileAreaCacheGeneration,
                                         &FileAreaIndex};

// With the cache open: the visible areas' record numbers.
template <class Rec> const std::vector<int32_t>& VisibleAreas(const TAreaKind<Rec>& k) {
  TVisibleIndex& x = *k.Index;
  const uint64_t generation = k.Generation();
  const std::string_view flags(CurrentUser.Flags.Data, CurrentUser.Flags.size());
  const std::string_view tag(k.Group->GroupTag.Data, k.Group->GroupTag.size());
  if (x.Valid && x.Generation == generation && x.Level == CurrentUser.Security &&
      x.Flags == flags && x.GroupTag == tag)
    return x.RecNos;
  x.Valid = true;
  x.Generation = generation;
  x.Level = CurrentUser.Security;
  x.Flags = flags;
  x.GroupTag = tag;
  x.RecNos.clear();
  for (int32_t i = 1; i <= *k.Records; ++i) {
    Rec rec;
    if (!k.Read(rec, i))
      break;
    if (k.IsVisible(rec, *k.Group))
      x.RecNos.push_back(i);
  }
  return x.RecNos;
}

// With the cache open: the visible area at record i becomes current as
// number n.
template <class Rec> bool MakeAreaCurrent(const TAreaKind<Rec>& k, int32_t i, int32_t n) {
  Rec rec;
  if (!k.Read(rec, i))
    return false;
  *k.Current = rec;
  *k.RecNo = i;
  k.SetStored(static_cast<uint16_t>(n));
  return true;
}

// With the cache open: the first visible area becomes current as number 1.
template <class Rec> bool MakeFirstAreaCurrent(const TAreaKind<Rec>& k) {
  const std::vector<int32_t>& visible = VisibleAreas(k);
  return !visible.empty() && MakeAreaCurrent(k, visible.front(), 1);
}

template <class Rec> void SetCurrentArea(const TAreaKind<Rec>& k, int32_t n) {
  if (n < 1)
    n = k.GetStored() == 0 ? 1 : k.GetStored();
  if (n <= *k.Visible) {
    k.SetStored(0);
    if (k.Open()) {
      const std::vector<int32_t>& visible = VisibleAreas(k);
      const int32_t count = static_cast<int32_t>(visible.size());
      const bool found =
          n <= count && MakeAreaCurrent(k, visible[static_cast<std::size_t>(n - 1)], n);
      *k.Visible = count;
      // The number no longer exists (areas were removed since they were
      // counted): the caller lands in the first area rather than in none.
      if (!found && count > 0)
        MakeFirstAreaCurrent(k);
      k.Close();
    }
  } else if (*k.RecNo == 0) {
    if (k.Open()) {
      MakeFirstAreaCurrent(k);
      k.Close();
    }
  }
  if (k.GetStored() == 0) {
    *k.Current = Rec{};
    *k.RecNo = 0;
  }
}

template <class Rec> void CountVisibleAreas(const TAreaKind<Rec>& k) {
  int32_t count = 0;
  if (k.Open()) {
    count = static_cast<int32_t>(VisibleAreas(k).size());
    k.Close();
  }
  *k.Visible = count;
}

struct TGroupKind {
  bool (*Open)();
  bool (*Read)(TAreaGroupRec&, int32_t);
  void (*Close)();
  int32_t* Records;
  TAreaGroupRec* Current;
  bool* IsCurrent;
  int32_t* Visible;
  uint16_t (*GetStored)(); // the caller's stored visible number
  void (*SetStored)(uint16_t);
  void (*CountAreas)();
};

const TGroupKind kMsgGroups{OpenMsgGroupCache,
                            ReadMsgGroupRec,
                            CloseMsgGroupCache,
                            &MsgGroupRecords,
                            &CurrentMsgGroup,
                            &MsgGroupCurrent,
                            &VisibleMsgGroups,
                            [] { return CurrentUser.MsgGroup; },
                            [](uint16_t n) { CurrentUser.MsgGroup = n; },
                            CountVisibleMsgAreas};
const TGroupKind kFileGroups{OpenFileGroupCache,
                             ReadFileGroupRec,
                             CloseFileGroupCache,
                             &FileGroupRecords,
                             &CurrentFileGroup,
                             &FileGroupCurrent,
                             &VisibleFileGroups,
                             [] { return CurrentUser.FileGroup; },
                             [](uint16_t n) { CurrentUser.FileGroup = n; },
                             CountVisibleFileAreas};

// With the cache open: the first visible group becomes current as number 1;
// none: no group, stored number 0.
void MakeFirstGroupCurrent(const TGroupKind& k) {
  for (int32_t i = 1; i <= *k.Records; ++i) {
    TAreaGroupRec rec;
    if (!k.Read(rec, i))
      break;
    if (GroupVisible(rec)) {
      *k.Current = rec;
      *k.IsCurrent = true;
      k.SetStored(1);
      return;
    }
  }
  *k.Current = TAreaGroupRec{};
  *k.IsCurrent = false;
  k.SetStored(0);
}

void SetCurrentGroup(const TGroupKind& k, int32_t n) {
  if (n <= 0)
    n = k.GetStored() == 0 ? 1 : k.GetStored();
  if (k.Open()) {
    if (n <= *k.Records) {
      k.SetStored(0);
      int32_t count = 0;
      bool found = false;
      bool damaged = false;
      for (int32_t i = 1; i <= *k.Records; ++i) {
        TAreaGroupRec rec;
        if (!k.Read(rec, i)) {
          damaged = i > 1;
          break;
        }
        if (!GroupVisible(rec))
          continue;
        if (++count == n) {
          *k.Current = rec;
          *k.IsCurrent = true;
          k.SetStored(static_cast<uint16_t>(n));
          found = true;
        }
      }
      *k.Visible = count;
      if (!found && (damaged || count > 0))
        MakeFirstGroupCurrent(k);
    } else if (!*k.IsCurrent) {
      MakeFirstGroupCurrent(k);
    }
    k.Close();
  }
  if (k.GetStored() == 0) {
    *k.Current = TAreaGroupRec{};
    *k.IsCurrent = false;
  }
  k.CountAreas();
}

void FirstVisibleGroup(const TGroupKind& k) {
  if (k.Open()) {
    MakeFirstGroupCurrent(k);
    k.Close();
  } else {
    *k.Current = TAreaGroupRec{};
    *k.IsCurrent = false;
    k.SetStored(0);
  }
}

} // namespace

int32_t VisibleMsgAreas = 0;
int32_t VisibleFileAreas = 0;
int32_t VisibleMsgGroups = 0;
int32_t VisibleFileGroups = 0;
int32_t CurrentMsgAreaRecNo = 0;
int32_t CurrentFileAreaRecNo = 0;

bool GroupVisible(const TAreaGroupRec& group) {
  return CallerMeets(group.ShowLevel, group.ShowFlags);
}

bool MsgAreaVisible(const TMsgAreaRec& area, const TAreaGroupRec& group) {
  return !area.Name.empty() && CallerMeets(area.ShowLevel, area.ShowFlags) &&
         InGroup(area.Group, group);
}

bool FileAreaVisible(const TFileAreaRec& area, const TAreaGroupRec& group) {
  return !area.Name.empty() && CallerMeets(area.ShowLevel, area.ShowFlags) &&
         InGroup(area.Group, group);
}

void SetCurrentMsgArea(int32_t n) { SetCurrentArea(kMsgAreas, n); }
void SetCurrentFileArea(int32_t n) { SetCurrentArea(kFileAreas, n); }
void SetCurrentMsgGroup(int32_t n) { SetCurrentGroup(kMsgGroups, n); }
void SetCurrentFileGroup(int32_t n) { SetCurrentGroup(kFileGroups, n); }
void CountVisibleMsgAreas() { CountVisibleAreas(kMsgAreas); }
void CountVisibleFileAreas() { CountVisibleAreas(kFileAreas); }
void FirstVisibleMsgGroup() { FirstVisibleGroup(kMsgGroups); }
void FirstVisibleFileGroup() { FirstVisibleGroup(kFileGroups); }

int32_t MsgAreaRecNo(int32_t group_number, int32_t area_number) {
  // The group as the caller numbers it; one the caller cannot see is the
  // first visible one, and without groups every area passes.
  TAreaGroupRec group{};
  if (OpenMsgGroupCache()) {
    TAreaGroupRec first{};
    bool have_first = false;
    bool found = false;
    int32_t count = 0;
    for (int32_t i = 1; i <= MsgGroupRecords && !found; ++i) {
      TAreaGroupRec rec;
      if (!ReadMsgGroupRec(rec, i))
        break;
      if (!GroupVisible(rec))
        continue;
      ++count;
      if (!have_first) {
        first = rec;
        have_first = true;
      }
      if (count == group_number) {
        group = rec;
        found = true;
      }
    }
    if (!found)
      group = first;
    CloseMsgGroupCache();
  }
  if (!OpenMsgAreaCache())
    return 0;
  if (area_number < 1 || area_number > MsgAreaRecords)
    area_number = 1;
  // Counted exactly as the caller's area list counts, hidden areas skipped,
  // so the number never lands on an area the caller cannot see.
  int32_t result = 0;
  int32_t first = 0;
  int32_t count = 0;
  for (int32_t i = 1; i <= MsgAreaRecords; ++i) {
    TMsgAreaRec rec;
    if (!ReadMsgAreaRec(rec, i))
      break;
    if (!MsgAreaVisible(rec, group))
      continue;
    if (first == 0)
      first = i;
    if (++count == area_number) {
      result = i;
      break;
    }
  }
  CloseMsgAreaCache();
  return result != 0 ? result : first;
}

} // namespace vel
