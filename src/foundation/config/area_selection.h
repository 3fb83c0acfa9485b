// Unit Parse.
// The caller's current message and file areas and groups, chosen by the
// numbers the caller sees: the n-th area (or group) among those the caller
// may see, never counting hidden ones.  The caller's record (CurrentUser)
// keeps these visible numbers so that the next call starts in the same
// places; its security level and flags decide what the caller may see.
#pragma once
#include <cstdint>

#include "foundation/config/config_records.h"
#include "foundation/helpers/short_string.h"

namespace vel {

// Counts of what the caller may see, and the current areas' record numbers
// in their caches (0: no area is current).
extern int32_t VisibleMsgAreas;
extern int32_t VisibleFileAreas;
extern int32_t VisibleMsgGroups;
extern int32_t VisibleFileGroups;
extern int32_t CurrentMsgAreaRecNo;
extern int32_t CurrentFileAreaRecNo;

// A group the caller may see, and an area the caller may see in a group
// (the group's tag among the area's GROUP tags, or either of them empty).
bool GroupVisible(const TAreaGroupRec& group);
bool MsgAreaVisible(const TMsgAreaRec& area, const TAreaGroupRec& group);
bool FileAreaVisible(const TFileAreaRec& area, const TAreaGroupRec& group);

// Make the n-th visible area current; n below 1 means the caller's stored
// number (1 when that is 0).  A number that no longer exists keeps the
// current area, or selects the first visible one when none is current.
void SetCurrentMsgArea(int32_t n);
void SetCurrentFileArea(int32_t n);
// The same for groups (n 0 or less: the stored number); the visible areas
// of the new group are counted afterwards.
void SetCurrentMsgGroup(int32_t n);
void SetCurrentFileGroup(int32_t n);

void CountVisibleMsgAreas();
void CountVisibleFileAreas();
// The first visible group becomes current with number 1; none: no group.
void FirstVisibleMsgGroup();
void FirstVisibleFileGroup();

// The cache record number of the caller's area `area_number` in visible
// group `group_number` (a group the caller cannot see means the first
// visible one, an area number beyond the areas means 1); 0 when the caller
// sees no area there.
int32_t MsgAreaRecNo(int32_t group_number, int32_t area_number);

} // namespace vel
