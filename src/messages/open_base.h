// MbOpen: creates, opens, closes and frees a message base from its
// `MsgBaseId` (the base-type letter J, S, H or F, then the format's path).
#pragma once
#include <string_view>

#include "messages/msg_base.h"

namespace vel {

bool CreateMsgBaseById(TMsgBase*& base, std::string_view id);
bool OpenMsgBaseById(TMsgBase*& base, std::string_view id, bool rebuild_list, TMailKind kind);
bool OpenOrCreateMsgBaseById(TMsgBase*& base, std::string_view id, bool rebuild_list,
                             TMailKind kind);
bool CloseAndFreeMsgBase(TMsgBase*& base);
// Whether the base the id names may hold a message for a to-user search of
// the name and alias; false only where that is sure without opening it (a
// JAM base whose index names neither, or that has no index), so a scan of
// many bases opens only those worth a search.
bool MsgBaseMayHoldMailTo(std::string_view id, std::string_view name, std::string_view alias);
void FreeMsgBase(TMsgBase*& base);

} // namespace vel
