/*
 * Holds an INI-style file in memory as a list of sections in file order and serves values from the
 * one open section. OpenKey rereads the file and points open_ at a section, reads and writes then
 * work on memory alone, and CloseKey saves all sections if dirty_ was set. Changes that CloseKey
 * has not saved are dropped by the next OpenKey. Load skips comments and blank lines, so a save
 * writes the file without them.
 */
#include "platform/registry.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vel::plat {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
    --e;
  return std::string(s.substr(b, e - b));
}

// Registry names are case-insensitive.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

} // namespace

std::string DefaultSettingsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg)
    return std::string(xdg) + "/veltrin/settings.ini";
  const char* home = std::getenv("HOME");
  if (home && *home)
    return std::string(home) + "/.config/veltrin/settings.ini";
  return {};
}

TRegistry::TRegistry(std::string path) : path_(std::move(path)) {}

bool TRegistry::Load() {
  sections_.clear();
  if (path_.empty())
    return false;
  std::ifstream in(path_, std::ios::binary);
  // A file that does not exist counts as an empty registry, so a first OpenKey with create
  // succeeds. Another failure, such as missing permission, makes OpenKey fail instead of treating
  // the settings as empty.
  if (!in)
    return errno == ENOENT;
  std::string line;
  Section* cur = nullptr;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#')
      continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name = t.substr(1, t.size() - 2);
      // A heading that comes again, in any letter case, continues the earlier section, and the
      // next save writes the two as one.
      cur = Find(name);
      if (!cur) {
        sections_.push_back({name, {}});
        cur = &sections_.back();
      }
      continue;
    }
    size_t eq = t.find('=');
    if (!cur || eq == std::string::npos)
      continue; // not a value line: skipped
    std::string name = Trim(t.substr(0, eq));
    // The split is at the first "=", so "Cmd = a=b" gives the name "Cmd" and the value " a=b" with
    // its leading blank. Blanks and a CR at the line's end went with the Trim above.
    std::string value = t.substr(eq + 1); // kept as written after "="
    bool replaced = false;
    for (auto& v : cur->values)
      if (SameName(v.first, name)) {
        v.second = value;
        replaced = true;
      }
    if (!replaced)
      cur->values.emplace_back(name, value);
  }
  return true;
}

bool TRegistry::Save() const {
  if (path_.empty())
    return false;
  std::filesystem::path p(path_);
  std::error_code ec;
  if (p.has_parent_path())
    std::filesystem::create_directories(p.parent_path(), ec);
  // The copy lies beside the target so that rename can replace it in one step, and the process id
  // keeps two saving processes out of each other's copy.
  std::string tmp = path_ + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return false;
    for (const auto& s : sections_) {
      out << '[' << s.name << "]\n";
      for (const auto& v : s.values)
        out << v.first << '=' << v.second << '\n';
      out << '\n';
    }
    // Flushing before the check brings out late write errors such as a full disk, while the old
    // file is still in place.
    out.flush();
    if (!out) {
      out.close();
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

TRegistry::Section* TRegistry::Find(std::string_view key) {
  for (auto& s : sections_)
    if (SameName(s.name, key))
      return &s;
  return nullptr;
}

bool TRegistry::OpenKey(std::string_view key, bool create) {
  // Cleared first, so that after a failed open no key is open: reads give nothing and writes are
  // ignored.
  open_ = -1;
  dirty_ = false;
  if (!Load())
    return false;
  Section* s = Find(key);
  if (!s) {
    if (!create)
      return false;
    sections_.push_back({std::string(key), {}});
    dirty_ = true;
    s = &sections_.back();
  }
  open_ = static_cast<int>(s - sections_.data());
  return true;
}

bool TRegistry::KeyExists(std::string_view key) {
  // A second object does the reading, which leaves this one's open key and unsaved values alone. A
  // section created here but not yet saved is therefore not found.
  TRegistry probe(path_);
  return probe.OpenKey(key, false);
}

bool TRegistry::CloseKey() {
  bool ok = true;
  if (open_ >= 0 && dirty_)
    ok = Save();
  open_ = -1;
  dirty_ = false;
  return ok;
}

std::optional<std::string> TRegistry::ReadString(std::string_view name) const {
  if (open_ < 0)
    return std::nullopt;
  for (const auto& v : sections_[open_].values)
    if (SameName(v.first, name))
      return v.second;
  return std::nullopt;
}

std::optional<int32_t> TRegistry::ReadInteger(std::string_view name) const {
  auto s = ReadString(name);
  if (!s)
    return std::nullopt;
  // from_chars accepts no leading blank and no plus sign, and the whole text must be used up: " 12
  // " gives 12, while "12x", "+5" and "3000000000" (out of range) give nothing.
  std::string t = Trim(*s);
  int32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty())
    return std::nullopt;
  return v;
}

bool TRegistry::ValueExists(std::string_view name) const { return ReadString(name).has_value(); }

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  if (open_ < 0)
    return;
  std::string v(value);
  for (char& c : v)
    if (c == '\n' || c == '\r')
      c = ' ';
  std::string n = Trim(name);
  for (auto& e : sections_[open_].values)
    if (SameName(e.first, n)) {
      e.second = v;
      dirty_ = true;
      return;
    }
  sections_[open_].values.emplace_back(n, v);
  dirty_ = true;
}

void TRegistry::WriteInteger(std::string_view name, int32_t value) {
  WriteString(name, std::to_string(value));
}

bool TRegistry::DeleteValue(std::string_view name) {
  if (open_ < 0)
    return false;
  auto& vals = sections_[open_].values;
  size_t before = vals.size();
  std::erase_if(vals, [&](const auto& v) { return SameName(v.first, name); });
  if (vals.size() == before)
    return false;
  dirty_ = true;
  return true;
}

} // namespace vel::plat
