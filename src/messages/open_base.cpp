// Unit MbOpen.
#include "messages/open_base.h"

#include <new>
#include <string>

#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "messages/fido_base.h"
#include "messages/hudson_base.h"
#include "messages/jam_base.h"
#include "messages/squish_base.h"

namespace vel {

namespace {
// Returns the base's error code unchanged, with no list rebuilt; freeing the object on failure is
// left to the callers.
uint16_t OpenAndRefresh(TMsgBase*& base, bool rebuild_list, TMailKind kind) {
  uint16_t e = base->OpenBase();
  if (e != 0)
    return e;
  if (rebuild_list)
    base->RefreshMsgList();
  base->SetMailKind(kind);
  return 0;
}
} // namespace

// The first character of the id picks the format and the rest is the path: "J/mail/chat" gives a
// JAM base on "/mail/chat". Free any object held in base beforehand, as the pointer is
// overwritten.
bool CreateMsgBaseById(TMsgBase*& base, std::string_view id) {
  base = nullptr;
  if (id.empty())
    return false;
  char letter = UpCaseCyr(id[0]);
  switch (letter) {
  case 'J':
    base = new (std::nothrow) TJamBase;
    break;
  case 'S':
    base = new (std::nothrow) TSquishBase;
    break;
  case 'H':
    base = new (std::nothrow) THudsonBase;
    break;
  case 'F':
    base = new (std::nothrow) TFidoBase;
    break;
  default:
    return false;
  }
  if (base == nullptr)
    return false;
  base->SetBasePath(id.substr(1));
  return true;
}

bool OpenMsgBaseById(TMsgBase*& base, std::string_view id, bool rebuild_list, TMailKind kind) {
  if (!CreateMsgBaseById(base, id))
    return false;
  if (OpenAndRefresh(base, rebuild_list, kind) != 0) {
    FreeMsgBase(base);
    return false;
  }
  return true;
}

bool OpenOrCreateMsgBaseById(TMsgBase*& base, std::string_view id, bool rebuild_list,
                             TMailKind kind) {
  if (!CreateMsgBaseById(base, id))
    return false;
  // Creation is tried only when no base exists, so an existing one is just opened.
  if (!base->BaseExists() && base->CreateBase(0, 0) != 0) {
    FreeMsgBase(base);
    return false;
  }
  if (OpenAndRefresh(base, rebuild_list, kind) != 0) {
    FreeMsgBase(base);
    return false;
  }
  return true;
}

// True means the base has to be searched: ids of formats other than JAM get it unchecked. Without
// an alias the name's CRC is passed twice.
bool MsgBaseMayHoldMailTo(std::string_view id, std::string_view name, std::string_view alias) {
  if (id.empty() || UpCaseCyr(id[0]) != 'J')
    return true;
  const uint32_t crc1 = JamCrc32(name);
  return TJamBase::IndexNamesCrc(id.substr(1), crc1, alias.empty() ? crc1 : JamCrc32(alias));
}

bool CloseAndFreeMsgBase(TMsgBase*& base) {
  if (base == nullptr)
    return false;
  // The result is kept because the object is freed whether or not the close succeeded.
  bool ok = base->CloseBase() == 0;
  FreeMsgBase(base);
  return ok;
}

void FreeMsgBase(TMsgBase*& base) {
  delete base;
  base = nullptr;
}

} // namespace vel
