// Menu files: the header, the node filter, quoting and every item line, read
// the way the menu engine loads a menu by name.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "fuzz/fuzz_support.h"
#include "session/menus/menu_file.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    NodeNumber = 2;
    // Slot 2 of the language is its menu directory.
    LangPrompts.Done();
    for (int i = 0; i < 3; ++i)
      CollectionInsertString(LangPrompts, i == 2 ? fuzz::ScratchDir() : "");
  }
  fuzz::WriteScratch("fuzz.mnu",
                     std::string_view(reinterpret_cast<const char*>(data), data ? size : 0));
  if (LoadMenu("fuzz"))
    for (int32_t i = 0; i < MenuItems.Count; ++i) {
      const MenuItem& item = MenuItemAt(i);
      MenuCommandByName(item.Parameter.str());
      (void)item.Text.str();
    }
  // The menu engine keeps a menu until the next one is loaded; here the
  // items go at once, so that none is left when the process ends.
  while (MenuItems.Count > 0)
    MenuItems.FreeAt(MenuItems.Count - 1);
  return 0;
}
