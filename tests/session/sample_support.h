// The bundled sample system copied into a temporary directory with its
// paths pointing there, and the driver scripts of whole calls to a real
// veltrin on it.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "support/tempdir.h"

namespace veltest {

inline std::string ReplaceEvery(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// A driver's own verdict ("FAILED: ...", a Python traceback) taken out of
// its transcript, to stand before the whole of it: the head of a long
// transcript is what a failure report keeps.
inline std::string DriverVerdict(const std::string& transcript) {
  std::string verdict;
  const size_t trace = transcript.find("Traceback (most recent call last)");
  if (trace != std::string::npos)
    verdict = transcript.substr(trace, transcript.find("\n====", trace) - trace) + "\n";
  for (size_t at = 0; (at = transcript.find("FAILED: ", at)) != std::string::npos; ++at)
    if (at == 0 || transcript[at - 1] == '\n')
      verdict += transcript.substr(at, transcript.find('\n', at) - at) + "\n";
  return verdict.empty() ? std::string() : "driver verdict:\n" + verdict + "----\n";
}

// A message area added to the msgareas.ctl of a sample copy at `root`:
// read, written and seen from level 10, its sysop at 100, with the origin
// and address of the tests; `extra` holds its own keys (a GROUP line too).
inline void AddMsgArea(const std::string& root, const std::string& tag, const std::string& type,
                       const std::string& path, const std::string& extra) {
  std::ofstream(root + "/msgareas.ctl", std::ios::app)
      << "\n[" << tag << "]\nNAME \"" << tag << " area\"\nBASETYPE " << type << "\nBASEPATH "
      << path << "\nORIGIN \"Test origin\"\nUSEADDRESS 2:5020/9999\n"
      << "READ_SECURITY 10\nWRITE_SECURITY 10\nSYSOP_SECURITY 100\nSHOW_SECURITY 10\n"
      << extra;
}

// A step of a call that ended in an exception (the node logs "Exception:"
// and drops the caller) is a fault whatever the call was testing: no log
// under a board's root may hold one.
inline void ExpectNoExceptionInLogs(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".log")
      continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line.find("Exception:") != std::string::npos)
        ADD_FAILURE() << it->path().string() << ": " << line;
  }
}

// Keys of veltrin.ctl replaced by the given values.
using TCtlKeys = std::vector<std::pair<std::string, std::string>>;

class SampleCopy {
public:
  // With `root_length`, the sample's root directory has that many
  // characters: a board installed in a long directory.
  explicit SampleCopy(const TCtlKeys& keys = {}, std::size_t root_length = 0) {
    namespace fs = std::filesystem;
    root_ = dir_.file("sample");
    if (root_length > root_.size())
      root_ += std::string(root_length - root_.size(), '_');
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::directory_entry& e = *it;
      const fs::path rel = fs::relative(e.path(), src);
      const fs::path to = fs::path(root_) / rel;
      // A node's work directory (doorinfo/N), left by a node run on the
      // sample, is not the sample either.
      if (rel.parent_path() == "doorinfo" && e.is_directory()) {
        it.disable_recursion_pending();
        continue;
      }
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const std::string name = rel.string();
      // What a running node wrote into a sample directory is not the sample.
      const std::string ext = rel.extension().string();
      if ((name.rfind("veltrin.", 0) == 0 && name != "veltrin.ctl") || ext == ".vel" ||
          (ext.rfind(".b", 0) == 0 && ext != ".bbs") || name.rfind("flags/", 0) == 0)
        continue;
      std::string bytes = TempDir::read(e.path().string());
      if (rel.extension() == ".ctl" || rel.extension() == ".lng")
        bytes = ReplaceEvery(bytes, "../sample", root_);
      if (name == "veltrin.ctl")
        for (const auto& [key, value] : keys) {
          const size_t at = bytes.find("\n" + key + " ");
          if (at != std::string::npos)
            bytes.replace(at + 1, bytes.find('\n', at + 1) - at - 1,
                          key + std::string(key.size() < 16 ? 16 - key.size() : 1, ' ') + value);
        }
      std::ofstream(to, std::ios::binary) << bytes;
    }
    fs::create_directories(fs::path(root_) / "flags");
    fs::copy_file(fs::path(VELTRIN_BINARY_DIR) / "veltrin.msg", fs::path(root_) / "veltrin.msg",
                  fs::copy_options::overwrite_existing);
  }
  ~SampleCopy() { ExpectNoExceptionInLogs(root_); }
  SampleCopy(const SampleCopy&) = delete;
  SampleCopy& operator=(const SampleCopy&) = delete;

  const std::string& root() const { return root_; }
  std::string file(const std::string& name) const { return root_ + "/" + name; }
  std::string ctl() const { return file("veltrin.ctl"); }
  std::string log() const { return TempDir::read(file("veltrin.log")); }

  // Runs tests/session/<script> with the program and the control file as
  // its first arguments; its exit status, and its output in `transcript`.
  // `env` is put before the command ("NAME=value ...").
  int Drive(const std::string& script, const std::string& args, std::string& transcript,
            int seconds = 240, const std::string& env = "") const {
    const std::string out = file("transcript.txt");
    const std::string cmd = env + " timeout " + std::to_string(seconds) + " /usr/bin/python3 '" +
                            std::string(VELTRIN_SOURCE_DIR) + "/tests/session/" + script + "' '" +
                            VELTRIN_BIN + "' '" + ctl() + "' " + args + " > '" + out + "' 2>&1";
    const int rc = RunLeavingNothing(cmd);
    transcript = TempDir::read(out);
    std::filesystem::remove(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

private:
  TempDir dir_{TempDir::ShortPath{}};
  std::string root_;
};

} // namespace veltest
