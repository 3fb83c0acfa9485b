// msgc: compiles the plain-text source of the messages file into
// "veltrin.msg", the sectioned string file the program reads at start-up.
//
//   msgc SOURCE OUTPUT
//
// The source is UTF-8 text, written into the file in code page 866.  A line
// "[Name]" starts a section.  In the numbered sections ("Messages" and
// "Params") every line is "N text" (one blank or tab after the number; the
// text may be empty), numbers may have gaps (the missing ones are empty
// texts), and lines that are empty or begin with ";" are comments; a text
// written between double quotes loses them, which keeps blanks at its ends
// visible (write two pairs for a text that is itself quoted).  Any
// other section takes its lines as they are, empty lines too (the "Help"
// window's lines).  The file begins with this program version's key.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/string_file.h"
#include "platform/text_conversion.h"

namespace {

struct Section {
  std::string name;
  bool numbered = false;
  std::map<long, std::string> numbered_items;
  std::vector<std::string> items;
};

int errors = 0;

void Error(const std::string& file, int line, const std::string& message) {
  std::cerr << file << ":" << line << ": " << message << "\n";
  ++errors;
}

bool IsNumberedSection(const std::string& name) { return name == "Messages" || name == "Params"; }

// A text as it goes into the file, or false when it cannot be stored.
bool StoredText(const std::string& utf8, std::string& oem, std::string& why) {
  oem = vel::plat::Utf8ToOem(utf8);
  if (oem.size() > 255) {
    why = "text longer than 255 characters";
    return false;
  }
  if (oem.size() == 1 && oem[0] == vel::kResSectionEnd) {
    why = "a text of the single character FF hex would end its section";
    return false;
  }
  return true;
}

void PutString(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: msgc SOURCE OUTPUT\n";
    return 2;
  }
  const std::string src = argv[1];
  const std::string dst = argv[2];
  std::ifstream in(src, std::ios::binary);
  if (!in) {
    std::cerr << src << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  std::vector<Section> sections;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      Section s;
      s.name = line.substr(1, line.size() - 2);
      s.numbered = IsNumberedSection(s.name);
      for (const auto& other : sections)
        if (other.name == s.name)
          Error(src, line_no, "section [" + s.name + "] given twice");
      std::string oem, why;
      if (s.name.empty() || !StoredText(s.name, oem, why))
        Error(src, line_no, "bad section name");
      sections.push_back(std::move(s));
      continue;
    }
    if (sections.empty()) {
      if (!line.empty() && line[0] != ';')
        Error(src, line_no, "text before the first [section]");
      continue;
    }
    Section& sec = sections.back();
    std::string text = line;
    if (sec.numbered) {
      if (line.empty() || line[0] == ';')
        continue;
      std::size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
        ++digits;
      if (digits == 0 || digits > 6 ||
          (digits < line.size() && line[digits] != ' ' && line[digits] != '\t')) {
        Error(src, line_no, "a line of [" + sec.name + "] must begin with its number");
        continue;
      }
      long n = std::stol(line.substr(0, digits));
      if (n < 1) {
        Error(src, line_no, "numbers start at 1");
        continue;
      }
      text = digits < line.size() ? line.substr(digits + 1) : std::string();
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
      if (sec.numbered_items.count(n)) {
        Error(src, line_no, "number " + std::to_string(n) + " given twice");
        continue;
      }
      std::string oem, why;
      if (!StoredText(text, oem, why)) {
        Error(src, line_no, why);
        continue;
      }
      sec.numbered_items[n] = oem;
    } else {
      std::string oem, why;
      if (!StoredText(text, oem, why)) {
        Error(src, line_no, why);
        continue;
      }
      sec.items.push_back(oem);
    }
  }
  bool has_messages = false;
  for (const auto& s : sections)
    has_messages = has_messages || s.name == "Messages";
  if (!has_messages)
    Error(src, line_no, "no [Messages] section");
  if (errors)
    return 1;

  std::string out;
  PutString(out, vel::ResVersionKey(vel::VersionBanner));
  for (auto& s : sections) {
    PutString(out, vel::plat::Utf8ToOem(s.name));
    if (s.numbered) {
      long next = 1;
      for (const auto& [n, text] : s.numbered_items) {
        for (; next < n; ++next)
          PutString(out, std::string());
        PutString(out, text);
        next = n + 1;
      }
    } else {
      for (const auto& text : s.items)
        PutString(out, text);
    }
    PutString(out, std::string(1, vel::kResSectionEnd));
  }

  // Written beside the target and renamed, so a failed build never leaves a
  // half-written file for the program to read.
  const std::string tmp = dst + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o.flush()) {
      std::cerr << tmp << ": cannot write\n";
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::cerr << dst << ": " << std::strerror(errno) << "\n";
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
