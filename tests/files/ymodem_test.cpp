// The Ymodem header block 0 a sender builds.
#include <gtest/gtest.h>

#include <string>

#include "files/pclymodem.h"

namespace {

// The first three cases expect the name in lower case and a header of 128 bytes. With include_dir
// the directories stay, less the leading slash: /d/Sub/A.ZIP becomes d/sub/a.zip.
TEST(YmodemHeader, LayoutAndBlockSize) {
  struct Case {
    std::string path;
    int64_t length;
    uint32_t date;
    bool include_dir;
    std::string body; // up to the zero fill
    size_t block;
  };
  const std::string long_name(120, 'n');
  // Each body is built with an explicit length because it holds a zero byte. The literals are
  // split after \0 because an octal escape takes up to three digits: "\01234" would begin with the
  // character \012.
  const Case cases[] = {
      {"/d/Files/README.TXT", 1234, 0, false,
       std::string("readme.txt\0"
                   "1234",
                   15),
       128},
      {"/d/a.zip", 0, 01234567, false,
       std::string("a.zip\0"
                   "0 000001234567",
                   20),
       128},
      {"/d/Sub/A.ZIP", 5, 0, true,
       std::string("d/sub/a.zip\0"
                   "5",
                   13),
       128},
      // 120 + 1 + 4 + 13 counted bytes do not fit in 128.
      {"/x/" + long_name, 1000, 1, false,
       long_name + std::string("\0"
                               "1000 000000000001",
                               18),
       1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> h = vel::BuildYmodemHeader(c.path, c.length, c.date, c.include_dir);
    // The size must hold before the body is compared, since begin() + body.size() has to lie
    // inside the header.
    ASSERT_EQ(h.size(), c.block);
    EXPECT_EQ(std::string(h.begin(), h.begin() + c.body.size()), c.body);
    for (size_t i = c.body.size(); i < h.size(); ++i)
      ASSERT_EQ(h[i], 0) << i;
  }
}

} // namespace
