// A QWK mail packet at board size: 500 JAM areas with 100 new messages
// each, all selected.  BM_WritePacket writes "messages.dat" and the ".ndx"
// files and, turn about in the same iterations, runs its anchor: a minimal
// packer that reads each area's .jdx, .jhr, .jdt and .jlr whole and writes
// the same messages.dat and .ndx bytes (checked once before the timing).
// It reports both medians and the median of the time ratios (x_anchor).  BM_PackPacket is the
// sample's packer (7z) on the written files, apart: it is the sysop's
// program, not the build.  walk_x_anchor is what reading the same headers
// and text lines through the message-base interface alone takes, over the
// anchor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config/area_definitions.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "messages/jam_base.h"
#include "messages/open_base.h"
#include "session/qwk/qwk.h"

namespace {
using namespace vel;
namespace fs = std::filesystem;

// Conference numbers are the area's place plus one, so they run to 500 and need both bytes of the
// message header's conference field: area 299 is conference 300, written as 44 and then 1.
constexpr int kAreas = 500;
constexpr int kMessages = 100;

// Lays out the bases and the area file under a new directory and points the global MainConfig,
// CurrentUser and QwkSelection at them. WritePacket passes only a directory and a list to fill, so
// these globals must be set before it runs. The destructor removes the whole tree.
struct Board {
  std::string root, work, anchor_work;
  std::vector<std::string> bases;
  Board() {
    char tmpl[] = "/tmp/veltrin-bench-qwk-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/";
    work = root + "work/";
    anchor_work = root + "anchor/";
    fs::create_directories(root + "flags");
    fs::create_directories(work);
    fs::create_directories(anchor_work);
    fs::create_directories(root + "bases");
    MainConfig.PATH = root;
    MainConfig.FlagsDir = root + "flags/";
    MainConfig.DOORINFODIR = work;
    MainConfig.BBSNAME = "Bench Board";
    std::ofstream ctl(root + "msgareas.ctl");
    // The order of this loop matters: bases[a] and the a-th entry of the area file are the same
    // area, and MinimalPacker takes a + 1 as its conference number.
    for (int a = 0; a < kAreas; ++a) {
      const std::string base = root + "bases/a" + std::to_string(a);
      ctl << "[A" << a << "]\nNAME \"Area " << a << "\"\nBASETYPE JAM\nBASEPATH " << base
          << "\nUSEADDRESS 2:5020/9999\nREAD_SECURITY 10\nWRITE_SECURITY 10\n"
             "SYSOP_SECURITY 100\nSHOW_SECURITY 10\n\n";
      Fill(base);
      bases.push_back(base);
    }
    // The stream would otherwise stay open to the end of the constructor with its last entries
    // perhaps still in its buffer.
    ctl.close();
    MainConfig.MSGAREAS_FILE = root + "msgareas.ctl";
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Bench User";
    CurrentUser.Security = 10;
    CurrentUser.UserNumber = 1;
    QwkSelection.Done();
    // The keys are built from the same "Area N" texts as the NAME lines above; a change to one
    // needs the same change to the other.
    for (int a = 0; a < kAreas; ++a)
      CollectionInsertString(QwkSelection, QwkAreaKey("Area " + std::to_string(a)));
  }
  ~Board() { fs::remove_all(root); }

  static void Fill(const std::string& base) {
    TMsgBase* b = nullptr;
    OpenOrCreateMsgBaseById(b, "J" + base, true, mkEchomail);
    const std::string line(70, 'x');
    for (int i = 0; i < kMessages; ++i) {
      b->BeginNewMsg();
      b->SetSender("Sender " + std::to_string(i % 37));
      b->SetRecipient("All");
      b->SetSubject("Subject of message " + std::to_string(i));
      b->SetDateText("12-16-26");
      b->SetTimeText("10:00");
      b->AppendKludge("\x01MSGID: 2:5020/100 " + std::to_string(i));
      for (int l = 0; l < 8; ++l)
        b->AppendLine(line);
      b->AppendLine("--- ");
      b->WriteNewMsg();
    }
    CloseAndFreeMsgBase(b);
  }
};

// The board is built at the first call, not at program start, and both benchmarks share it. Being
// a static, it is destroyed at normal exit, which removes the directory.
Board& Get() {
  static Board board;
  return board;
}

double TimeMs(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy because it sorts. An even count gives the mean of the two middle values, so
// 1, 2, 4, 9 gives 3; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A packet that lacks an area would be quicker to write and spoil the ratio, so anything but a
// result of 1 with one last-read entry per area ends the program.
void WritePacket(Board& b) {
  std::vector<TQwkLastRead> lr;
  if (WriteQwkMessages(b.work, lr) != 1 || lr.size() != kAreas)
    std::abort();
}

// Returns false, with out empty, only when the file cannot be opened. The size comes from fstat,
// and the loop goes on after short reads; if the data ends early, out is cut to what was read.
bool ReadWhole(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st {};
  ::fstat(fd, &st);
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return true;
}

// Pads with spaces and cuts what is too long, so exactly width bytes are added: a width of 8 with
// "0" gives the digit and seven spaces.
void Field(std::string& out, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i)
    out += i < text.size() ? text[i] : ' ';
}

// The least a packer does: each base's files read whole, each message's
// header, subfields and text taken from memory, its lines cleaned and
// written as blocks, one index record per message; the output in large
// writes.
void MinimalPacker(const Board& b, const std::string& dir) {
  std::FILE* dat = std::fopen((dir + "messages.dat").c_str(), "wb");
  std::string out = std::string("Produced by ") + VersionBanner + " QWK offline mail";
  out.resize(128, ' ');
  std::string jdx, jhr, jdt, jlr, ndx, line;
  // Counts the 128-byte blocks put out so far, the banner being the first. An index record holds
  // block + 1, the message's header block: the first message gets 2, and if its text takes 5
  // blocks, block becomes 7 and the next message gets 8.
  int64_t block = 1;
  int32_t counter = 0;
  for (std::size_t a = 0; a < b.bases.size(); ++a) {
    const std::string& base = b.bases[a];
    const int conference = static_cast<int>(a) + 1;
    ReadWhole(base + ".jdx", jdx);
    ReadWhole(base + ".jhr", jhr);
    ReadWhole(base + ".jdt", jdt);
    ReadWhole(base + ".jlr", jlr);
    ndx.clear();
    for (std::size_t i = 0; i + 8 <= jdx.size(); i += 8) {
      TJamIndexRec ix;
      std::memcpy(&ix, jdx.data() + i, 8);
      // The first 1024 bytes of a .jhr are the base's own header, so no message header can start
      // there. The second test keeps the copy below within the file.
      if (ix.HdrOffset < 1024 || std::size_t(ix.HdrOffset) + sizeof(TJamMsgHeader) > jhr.size())
        continue;
      TJamMsgHeader h;
      std::memcpy(&h, jhr.data() + ix.HdrOffset, sizeof h);
      if (h.Attribute & jamDeleted)
        continue;
      std::string_view from, to, subject;
      // Each subfield is a 2-byte id, 2 bytes passed over, a 4-byte length and the value. The
      // views point into jhr and hold only until the next area is read into it. If an id comes
      // twice, the later value stands.
      for (std::size_t p = std::size_t(ix.HdrOffset) + sizeof h,
                       end = std::min(jhr.size(), p + h.SubfieldLen);
           p + 8 <= end;) {
        uint16_t id;
        uint32_t len;
        std::memcpy(&id, jhr.data() + p, 2);
        std::memcpy(&len, jhr.data() + p + 4, 4);
        const std::string_view v(jhr.data() + p + 8, std::min<std::size_t>(len, end - p - 8));
        if (id == jsSenderName)
          from = v;
        else if (id == jsReceiverName)
          to = v;
        else if (id == jsSubject)
          subject = v;
        p += 8 + len;
      }
      std::string text;
      const std::string_view body(jdt.data() + std::min<std::size_t>(h.Offset, jdt.size()),
                                  std::min<std::size_t>(h.TxtLen, jdt.size() - h.Offset));
      // Splits at carriage returns. A last line without one is still taken, and a text that ends
      // in one gives no extra empty line: "a\rb" and "a\rb\r" both give two lines.
      for (std::size_t p = 0; p < body.size();) {
        std::size_t e = body.find('\r', p);
        if (e == std::string_view::npos)
          e = body.size();
        line.assign(body.substr(p, e - p));
        p = e + 1;
        if (!line.empty() && line[0] == '\x01')
          continue;
        // Fill's "--- " thus goes into the packet as "---".
        while (!line.empty() && line.back() == ' ')
          line.pop_back();
        // This byte ends a line in the packet, so one inside the text would break the line in two.
        // The cast keeps a byte above 127 from comparing as a negative number where char is
        // signed.
        for (char& c : line)
          if (static_cast<uint8_t>(c) == kQwkLineEnd)
            c = 'y';
        text += line;
        text += static_cast<char>(kQwkLineEnd);
      }
      // Rounds up to whole blocks, with at least one even for an empty text: 572 bytes give (572 +
      // 127) / 128 = 5 blocks, or 640 bytes, the rest filled with spaces.
      text.resize(std::max<std::size_t>(1, (text.size() + 127) / 128) * 128, ' ');
      const std::time_t when = h.DateWritten;
      std::tm tm{};
      // Takes the stored seconds apart with no zone shift, so the machine's time zone does not
      // alter the anchor's bytes.
      gmtime_r(&when, &tm);
      char date[40], time[24]; // room for any field values
      std::snprintf(date, sizeof date, "%02d-%02d-%02d", tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_year % 100);
      std::snprintf(time, sizeof time, "%02d:%02d", tm.tm_hour, tm.tm_min);
      // The number runs on through all areas and is not restarted for each conference; messages
      // skipped above use none up.
      ++counter;
      // From here to the last Field the widths must add up to one block: 1 + 7 + 8 + 5 + 3 * 25 +
      // 12 + 8 + 6 + 1 + 2 + 3 = 128. Otherwise every later block number in the .ndx files would
      // be off.
      out += (h.Attribute & jamPrivate) ? '+' : ' ';
      Field(out, 7, std::to_string(counter));
      Field(out, 8, date);
      Field(out, 5, time);
      Field(out, 25, to);
      Field(out, 25, from);
      Field(out, 25, subject);
      Field(out, 12, "");
      Field(out, 8, "0");
      // The count includes this header block, so 5 blocks of text are written as 6.
      Field(out, 6, std::to_string(1 + text.size() / 128));
      out += static_cast<char>(0xE1);
      out += static_cast<char>(conference & 0xFF);
      out += static_cast<char>(conference >> 8);
      Field(out, 3, "");
      out += text;
      // An index record is 5 bytes: the block number as a 4-byte float and the low byte of the
      // conference. The full conference number is in the file's name and the message header.
      const auto mbf = LongToMbfSingle(static_cast<int32_t>(block + 1));
      ndx.append(reinterpret_cast<const char*>(mbf.data()), 4);
      ndx += static_cast<char>(conference & 0xFF);
      block += 1 + static_cast<int64_t>(text.size() / 128);
    }
    // An area that gave no messages gets no .ndx file.
    if (!ndx.empty()) {
      std::FILE* f = std::fopen((dir + QwkNdxName(conference)).c_str(), "wb");
      std::fwrite(ndx.data(), 1, ndx.size(), f);
      std::fclose(f);
    }
    // Tested only between areas, so the buffer may grow past 1 MB by one area's messages. Block
    // numbers come from block and not from the buffer, so emptying it does not disturb them.
    if (out.size() >= (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), dat);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), dat);
  std::fclose(dat);
}

void FreshDir(const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

// The packet of ours and the anchor's, file by file.
bool SamePackets(const Board& b) {
  std::string x, y;
  // A file the anchor lacks is read as empty and so differs from any file with content. Files that
  // only the anchor has are not met in this loop; the count below finds those.
  for (const auto& e : fs::directory_iterator(b.work)) {
    ReadWhole(e.path().string(), x);
    ReadWhole(b.anchor_work + e.path().filename().string(), y);
    if (x != y)
      return false;
  }
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(b.anchor_work))
    n += e.is_regular_file();
  return n == std::size_t(std::distance(fs::directory_iterator(b.work), {}));
}

// What the message-base interface alone takes to walk every header and
// every text line of the areas: the part of the build that is not its own.
void WalkBases(Board& b) {
  size_t n = 0;
  for (int a = 0; a < kAreas; ++a) {
    TMsgBase* m = nullptr;
    if (!OpenMsgBaseById(m, "J" + b.root + "bases/a" + std::to_string(a), true, mkEchomail))
      std::abort();
    for (bool ok = MsgSeekAtOrAfter(*m, 1); ok && m->SeekSucceeded(); m->SeekNextMsg()) {
      m->ReadMsgHeader();
      m->ReadMsgText();
      while (!m->TextEnded())
        n += m->ReadTextLine(80).size();
    }
    CloseAndFreeMsgBase(m);
  }
  benchmark::DoNotOptimize(n);
}

// One untimed run of each side proves that both do the same work and also warms the page cache.
// The benchmark's own time covers the clearing, both packers and the walk together, so the figures
// to compare are the counters.
void BM_WritePacket(benchmark::State& st) {
  Board& b = Get();
  FreshDir(b.work);
  FreshDir(b.anchor_work);
  WritePacket(b);
  MinimalPacker(b, b.anchor_work);
  if (!SamePackets(b)) {
    st.SkipWithError("the anchor wrote other bytes than the packet");
    return;
  }
  std::vector<double> a_ms, o_ms, ratio, walk_ratio;
  bool anchor_first = true;
  // Each packet is built in a fresh directory: the last one's files go
  // before the clock runs.
  auto anchor = [&] {
    FreshDir(b.anchor_work);
    return TimeMs([&] { MinimalPacker(b, b.anchor_work); });
  };
  for (auto _ : st) {
    // With 7 iterations the anchor goes first in four and second in three.
    double a = 0, o = 0;
    if (anchor_first)
      a = anchor();
    FreshDir(b.work);
    o = TimeMs([&] { WritePacket(b); });
    if (!anchor_first)
      a = anchor();
    anchor_first = !anchor_first;
    a_ms.push_back(a);
    o_ms.push_back(o);
    ratio.push_back(o / a);
    // The walk comes last, outside both timings, and is set against the anchor's time of the same
    // iteration.
    walk_ratio.push_back(TimeMs([&] { WalkBases(b); }) / a);
  }
  st.counters["anchor_ms"] = Median(a_ms);
  st.counters["walk_x_anchor"] = Median(walk_ratio);
  st.counters["ms"] = Median(o_ms);
  st.counters["x_anchor"] = Median(ratio);
  st.counters["packet_mb"] = double(fs::file_size(b.work + "messages.dat")) / 1e6;
}
// The odd count makes each median a value that was measured, not a mean of two.
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_PackPacket(benchmark::State& st) {
  Board& b = Get();
  WritePacket(b);
  // The old archive is removed because 7z's "a" would update it instead of starting anew. The
  // quotes round *.ndx leave the pattern to 7z, so the shell does not expand it to hundreds of
  // names. The time measured includes starting the shell and the rm.
  const std::string cmd = "cd '" + b.work +
                          "' && rm -f p.qwk && 7z a -tzip -bd p.qwk messages.dat "
                          "'*.ndx' > /dev/null";
  if (std::system("command -v 7z > /dev/null") != 0) {
    st.SkipWithError("7z is missing");
    return;
  }
  for (auto _ : st)
    (void)std::system(cmd.c_str());
}
BENCHMARK(BM_PackPacket)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
