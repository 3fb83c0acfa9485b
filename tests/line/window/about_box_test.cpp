// The about window's parts: the picture in half blocks (a JPEG made by
// cjpeg from coloured blocks), and the link and sound components over the
// desktop's xdg-open and aplay, stubbed on PATH to record their arguments.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "line/window/url.h"
#include "line/window/wave_player.h"
#include "platform/screen/jpeg_cells.h"
#include "platform/sound.h"
#include "support/tempdir.h"

namespace {

using namespace vel;

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(AboutPicture, HalfBlocksShowTheColoursOfThePicture) {
  if (!Have("cjpeg")) {
    if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
      FAIL() << "cjpeg (libjpeg-turbo-progs) is needed";
    GTEST_SKIP() << "no cjpeg";
  }
  veltest::TempDir dir;
  // Four cells by two: the upper half of each cell one colour, the lower
  // another, each a block of 16 x 16 pixels.
  // The console's own colours, so that each has one nearest PC colour.
  const uint8_t colours[4][2][3] = {{{255, 85, 85}, {85, 85, 255}},
                                    {{85, 255, 85}, {255, 255, 255}},
                                    {{255, 255, 85}, {0, 0, 0}},
                                    {{85, 255, 255}, {255, 85, 255}}};
  const int w = 64, h = 64; // two cell rows: 4 bands of 16 pixels
  std::string ppm = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int band = y / 16; // 0,1 the first cell row; 2,3 the second
      const auto& c = colours[x / 16][band % 2];
      if (band >= 2) // the second row: the same colours the other way round
        ppm.append(reinterpret_cast<const char*>(colours[x / 16][1 - band % 2]), 3);
      else
        ppm.append(reinterpret_cast<const char*>(c), 3);
    }
  const std::string in = dir.write("blocks.ppm", ppm);
  const std::string out = dir.file("blocks.jpg");
  ASSERT_EQ(std::system(("cjpeg -quality 95 '" + in + "' > '" + out + "'").c_str()), 0);
  plat::TCellCanvas cells;
  ASSERT_TRUE(plat::JpegFileToCells(out, 4, 2, cells));
  // PC colours: red 12, blue 9, green 10, white 15, yellow 14, black 0, cyan 11, magenta 13.
  const uint8_t want[4][2] = {{12, 9}, {10, 15}, {14, 0}, {11, 13}};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(cells.At(x, 0).Ch, 0xDF);
    EXPECT_EQ(cells.At(x, 0).Attr & 15, want[x][0]) << x;
    EXPECT_EQ(cells.At(x, 0).Attr >> 4, want[x][1]) << x;
    EXPECT_EQ(cells.At(x, 1).Attr & 15, want[x][1]) << x;
    EXPECT_EQ(cells.At(x, 1).Attr >> 4, want[x][0]) << x;
  }
}

TEST(AboutPicture, NoPictureIsNoCrash) {
  plat::TCellCanvas cells(3, 3);
  const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};
  struct Case {
    const char* what;
    const uint8_t* data;
    size_t size;
  } cases[] = {{"nothing", junk, 0},
               {"a cut header", junk, sizeof junk},
               {"text", reinterpret_cast<const uint8_t*>("hello"), 5}};
  for (const auto& c : cases) {
    EXPECT_FALSE(plat::JpegToCells(c.data, c.size, 4, 2, cells)) << c.what;
    EXPECT_EQ(cells.Cols(), 3) << c.what << ": the canvas untouched";
  }
  EXPECT_FALSE(plat::JpegFileToCells("/nonexistent/about.jpg", 4, 2, cells));
}

class DesktopHelpers : public ::testing::Test {
protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_.path().string() + "/bin:/usr/bin:/bin").c_str(), 1);
    for (const char* name : {"xdg-open", "aplay"}) {
      const std::string p = dir_.write(
          std::string("bin/") + name,
          std::string("#!/bin/sh\necho ") + name + " >> " + dir_.file("log") +
              "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + dir_.file("log") + "; done\n");
      chmod(p.c_str(), 0755);
    }
  }
  void TearDown() override {
    plat::StopSound();
    setenv("PATH", old_path_.c_str(), 1);
  }
  std::string WaitLog(const std::string& want) {
    std::string log;
    for (int i = 0; i < 300; ++i) {
      log = veltest::TempDir::read(dir_.file("log"));
      if (log.find(want) != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }
  veltest::TempDir dir_;
  std::string old_path_;
};

TEST_F(DesktopHelpers, LinksOpenWithTheirPrefixAndEmptyOnesDoNothing) {
  TURL empty;
  EXPECT_EQ(empty.URLType(), TURLType::utHttp);
  EXPECT_FALSE(empty.Execute());
  struct Case {
    TURLType type;
    const char* address;
    const char* opened;
  } cases[] = {
      {TURLType::utHttps, "veltrin.example.org", "https://veltrin.example.org"},
      {TURLType::utMailto, "sysop@example.org", "mailto:sysop@example.org"},
      {TURLType::utTelnet, "bbs.example.org; rm -rf x", "telnet:bbs.example.org; rm -rf x"}};
  for (const auto& c : cases) {
    TURL u;
    u.SetURLType(c.type);
    u.SetURL(c.address);
    EXPECT_TRUE(u.Execute()) << c.opened;
    EXPECT_NE(
        WaitLog(std::string(c.opened) + "\n").find(std::string("xdg-open\n") + c.opened + "\n"),
        std::string::npos)
        << c.opened << ": one argument";
  }
}

TEST_F(DesktopHelpers, TheWavePlayerPlaysFiles) {
  const std::string wave = dir_.write("page.wav", "RIFF....WAVE");
  TPlayerWave p;
  p.WaveName = wave;
  p.Async = true;
  EXPECT_TRUE(p.Play());
  EXPECT_NE(WaitLog(wave).find(wave), std::string::npos);
  p.Stop();
  TPlayerWave res;
  res.WaveName = "PAGE";
  res.WhereWave = TWhereWave::wwInResource;
  EXPECT_FALSE(res.Play()) << "no sound resources here";
  EXPECT_EQ(res.Flags() & plat::sndResource, plat::sndResource);
}

} // namespace
