// The interactive EMSI logon's reader of the terminal's packet and of the
// caller's fields in it.  Input: a selector byte (bit 0: the bytes start
// with line noise and a resend to be found; bit 1: names are capitalised),
// then what the terminal sends after "**EMSI_ICI".  The fields are also read
// from the whole input, so they are tried whether or not the CRC matches.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "fuzz/fuzz_support.h"
#include "line/iemsi.h"

using namespace vel;

namespace {

void CheckClean(const std::string& s, std::size_t limit) {
  if (s.size() > limit)
    __builtin_trap();
  for (const char ch : s)
    if (static_cast<uint8_t>(ch) < 32 || static_cast<uint8_t>(ch) == 127)
      __builtin_trap();
}

void ReadFields(const std::string& data, bool capitalize) {
  const TIemsiUserInfo u = ReadIemsiFields(data, capitalize, 4);
  CheckClean(u.Name, 36);
  CheckClean(u.Location, 50);
  CheckClean(u.DataPhone, 15);
  CheckClean(u.VoicePhone, 15);
  CheckClean(u.Password, 15);
  CheckClean(u.Software, 50);
  if (u.ScreenLines == 0 || u.Emulation > 1)
    __builtin_trap();
  // What is kept passes as a typed answer would.
  for (const std::string* phone : {&u.DataPhone, &u.VoicePhone})
    if (!phone->empty() && !IsValidPhone(*phone))
      __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MainConfig.PHONE_MIN_LENGTH = 4;
  MainConfig.PHONE_MAX_LENGTH = 15;
  MainConfig.DATE_MASK = "DD-MM-YY";
  const uint8_t selector = fuzz::TakeByte(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  const TEmsiByteSource next = [&]() -> int {
    return at < bytes.size() ? static_cast<uint8_t>(bytes[at++]) : -1;
  };
  if ((selector & 1) != 0 && !FindIciStart(next, 4096))
    return 0;
  std::string packet;
  if (ReadIciPacket(next, packet) == TIciRead::Ok) {
    if (packet.size() > kMaxIciData)
      __builtin_trap();
    ReadFields(packet, (selector & 2) != 0);
  }
  ReadFields(bytes, (selector & 2) != 0);
  return 0;
}
