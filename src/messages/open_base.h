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
void FreeMsgBase(TMsgBase*& base);

} // namespace vel
