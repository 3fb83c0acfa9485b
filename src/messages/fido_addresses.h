// MbGlobT: FidoNet address texts as the message bases write them into their
// headers and read them back from address subfields and MSGID/REPLY lines.
#pragma once
#include <string>
#include <string_view>

#include "foundation/helpers/paths_and_files.h"

namespace vel {

// "zone:net/node" with ".point" when the point is not 0; zeros written as "0".
std::string AddressText(const TFidoAddress& addr);
// "zone:net/node"; the point is never written.
std::string AddressText3D(const TFidoAddress& addr);
// Reads a possibly partial address; missing zone, net and node come from
// `current`, a missing point is 0.  False when a part is not a number (the
// other fields are filled all the same).
bool ParseAddressText(std::string_view text, const TFidoAddress& current, TFidoAddress& result);
// True when zone and net are both 0.
bool AddressIsEmpty(const TFidoAddress& addr);

} // namespace vel
