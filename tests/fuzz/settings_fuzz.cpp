// settings.ini, the window settings of the sysop: sections, values, the
// numbers read from them, and a change written back and read again.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t sel = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 3);
  const std::string path = fuzz::WriteScratch("settings.ini", parts[0]);
  plat::TRegistry reg(path);
  const std::string key = parts[1].empty() ? "Software\\Veltrin\\Veltrin Settings" : parts[1];
  reg.KeyExists(key);
  if (reg.OpenKey(key, sel & 1)) {
    for (const char* name : {"Left", "Top", "Width", "Height", "State", "Font", ""}) {
      reg.ReadString(name);
      reg.ReadInteger(name);
      reg.ValueExists(name);
    }
    reg.ReadString(parts[2]);
    reg.ReadInteger(parts[2]);
    if (sel & 2) {
      reg.WriteString(parts[2], parts[1]);
      reg.WriteInteger("Left", sel);
      reg.DeleteValue("Top");
    }
    reg.CloseKey();
    if (reg.OpenKey(key, false)) {
      reg.ReadString(parts[2]);
      reg.CloseKey();
    }
  }
  return 0;
}
