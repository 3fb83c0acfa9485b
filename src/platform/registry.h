// The window settings that the system keeps under the current user's key
// "Software\Veltrin\Veltrin Settings": an INI-style file,
// $XDG_CONFIG_HOME/veltrin/settings.ini (default ~/.config/veltrin/), with
// one section per key and the same value names.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::plat {

// The settings file of this user; empty when neither XDG_CONFIG_HOME nor HOME
// is set.
std::string DefaultSettingsPath();

class TRegistry {
public:
  explicit TRegistry(std::string path = DefaultSettingsPath());

  // Opens a key (a section); without create a missing key fails.  The file is
  // read again on every open, so other processes' changes are seen.
  bool OpenKey(std::string_view key, bool create);
  bool KeyExists(std::string_view key);
  // Writes the open key back when it changed (a temporary copy renamed over
  // the file, so a crash never leaves half a file) and closes it.  False when
  // the file could not be written.
  bool CloseKey();

  // Values of the open key; nothing when the key is not open, the value is
  // missing or (for an integer) is not a number.
  std::optional<std::string> ReadString(std::string_view name) const;
  std::optional<int32_t> ReadInteger(std::string_view name) const;
  bool ValueExists(std::string_view name) const;
  // A line end in a value would split the line: it is stored as a blank.
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  bool DeleteValue(std::string_view name);

  const std::string& Path() const { return path_; }

private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  bool Load();
  bool Save() const;
  Section* Find(std::string_view key);
  std::string path_;
  std::vector<Section> sections_;
  int open_ = -1; // index into sections_
  bool dirty_ = false;
};

} // namespace vel::plat
