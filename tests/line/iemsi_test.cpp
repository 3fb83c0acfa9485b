// The IEMSI packets: their CRC, the builder, the reader of the terminal's
// packet (damaged lengths, short packets, resends) and the caller's fields
// with their rules.
#include "line/iemsi.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"

namespace {

using namespace vel;

// The terminal's bytes from a text; -1 once it is used up.
TEmsiByteSource Bytes(const std::string& s) {
  // The position sits behind a shared pointer, so copies of the returned function go on reading
  // from one place. With a plain index a copy handed to a reader would advance on its own, and the
  // caller's copy would start again at the first byte.
  auto at = std::make_shared<std::size_t>(0);
  // The cast keeps bytes from 0x80 up positive where char is signed; without it 0xFF would look
  // the same as the -1 that marks the end.
  return [s, at]() -> int { return *at < s.size() ? static_cast<uint8_t>(s[(*at)++]) : -1; };
}

// For "{Ann}{}" this gives "0007{Ann}{}", then eight CRC digits and a carriage return, 20 bytes in
// all. The cut and damaged cases below count their offsets from this layout.
std::string Ici(const std::string& data) {
  // The packet without "**EMSI_ICI", as the line editor leaves it.
  return BuildEmsiPacket("EMSI_ICI", data).substr(10);
}

TEST(IemsiPackets, CrcAndBuilder) {
  // Checked with binascii.crc32(x) ^ 0xFFFFFFFF.
  EXPECT_EQ(EmsiCrcField("EMSI_ICI", "0000", ""), "BD41ADDB");
  // The length counts the data with its braces, three bytes here, and the CRC covers name, length
  // and data but not the two asterisks.
  EXPECT_EQ(BuildEmsiPacket("EMSI_ISI", "{a}"),
            "**EMSI_ISI0003{a}" + EmsiCrcField("EMSI_ISI", "0003", "{a}") + "\r");
  // Braces and the backslash have a meaning in the packet, so a board name holding them must come
  // out as escapes: 7B, 7D and 5C are their character codes in hex.
  MainConfig.BBSNAME = "Board {with} braces\\";
  MainConfig.SYSOP = std::string(80, 'S');
  const std::string isi = BuildIsiData(0x12345678);
  EXPECT_LE(isi.size(), 255u);
  // The limit of 20 is well above the eight fields expected, so an unescaped brace or a surplus
  // field would show up in the count.
  EXPECT_EQ(SplitEmsiFields(isi, 20).size(), 8u) << isi;
  EXPECT_NE(isi.find("{Board \\7Bwith\\7D braces\\5C}"), std::string::npos) << isi;
  EXPECT_NE(isi.find("{12345678}"), std::string::npos);
  EXPECT_NE(isi.find("{\\01}{}"), std::string::npos);
  // MainConfig is global and outlives the test, so the names set here are cleared again.
  MainConfig.BBSNAME = "";
  MainConfig.SYSOP = "";
}

TEST(IemsiPackets, ReadingTheTerminalsPacket) {
  const std::string good = Ici("{Ann}{}");
  // The cut points follow from the 20-byte packet: the first 8 bytes hold the length and four of
  // seven data bytes, while dropping the last 4 leaves five of the eight CRC digits. Running out
  // of bytes must be told apart from a bad length or CRC.
  struct Case {
    const char* what;
    std::string bytes;
    TIciRead result;
  } cases[] = {
      {"a whole packet", good, TIciRead::Ok},
      {"one data byte changed",
       [&] {
         std::string b = good;
         // Offset 5 is the "A" of "Ann", after four length digits and the opening brace. The
         // length stays right, so the CRC alone can reveal the change.
         b[5] = 'B';
         return b;
       }(),
       TIciRead::BadCrc},
      {"a length that is no number", "00G1{x}00000000\r", TIciRead::BadLength},
      {"a length above the bound", WordToHex(kMaxIciData + 1) + "{x}", TIciRead::BadLength},
      {"cut short in the data", good.substr(0, 8), TIciRead::Incomplete},
      {"cut short in the CRC", good.substr(0, good.size() - 4), TIciRead::Incomplete},
      {"cut short in the length", "00", TIciRead::Incomplete},
  };
  for (const Case& c : cases) {
    std::string data;
    EXPECT_EQ(ReadIciPacket(Bytes(c.bytes), data), c.result) << c.what;
    if (c.result == TIciRead::Ok) {
      EXPECT_EQ(data, "{Ann}{}");
    }
  }
  // A packet longer than 255 bytes is read whole.
  const std::string big(600, 'x');
  std::string data;
  EXPECT_EQ(ReadIciPacket(Bytes(Ici(big)), data), TIciRead::Ok);
  EXPECT_EQ(data, big);
}

TEST(IemsiPackets, FindingAResend) {
  // A resend is found wherever it starts, in any case, after line noise.
  EXPECT_TRUE(FindIciStart(Bytes("noise**EM**emsi_ici0000"), 100));
  // The source ends one letter early, so the search has to give up on the -1.
  EXPECT_FALSE(FindIciStart(Bytes("**EMSI_IC"), 100));
  EXPECT_FALSE(FindIciStart(Bytes(std::string(50, 'x') + "**EMSI_ICI"), 20)) << "past the limit";
  // The source is kept in a variable because its position is shared with the copy the search uses.
  // The search must stop right after the final "I", or the packet reader that follows would miss
  // part of the length.
  auto src = Bytes("x**EMSI_ICI0002{}");
  ASSERT_TRUE(FindIciStart(src, 100));
  EXPECT_EQ(src(), '0') << "the length follows";
}

TEST(IemsiFields, Splitting) {
  // Text outside braces is skipped, an empty pair still yields a field so later ones keep their
  // places, and an opening brace inside a field is plain data.
  struct Case {
    const char* data;
    std::vector<std::string> fields;
  } cases[] = {
      {"{a}{}{c}", {"a", "", "c"}},
      {"junk{a}junk{b", {"a", "b"}}, // an open last field runs to the end
      {"{a{b}", {"a{b"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitEmsiFields(c.data, 12), c.fields) << c.data;
  EXPECT_EQ(SplitEmsiFields("{" + std::string(100, 'z') + "}", 12)[0].size(), kIciFieldChars);
  // The second argument caps the number of fields: "{c}" is dropped, not joined to "b".
  EXPECT_EQ(SplitEmsiFields("{a}{b}{c}", 2).size(), 2u);
}

// Fields are known by position, so short lists are padded to twelve and a case names just the
// leading ones. Nothing is escaped here; the reader gets backslashes as written.
std::string Data(std::vector<std::string> f) {
  f.resize(12);
  std::string d;
  for (const auto& s : f)
    d += "{" + s + "}";
  return d;
}

// The main control file's rules for typed phones and dates.
void TypedAnswerRules(const char* date_mask = "DD-MM-YY") {
  // The dash counts towards the length: "555-1" just reaches the minimum of five, while "555"
  // falls short.
  MainConfig.PHONE_MIN_LENGTH = 5;
  MainConfig.PHONE_MAX_LENGTH = 16;
  MainConfig.DATE_MASK = date_mask;
}

TEST(IemsiFields, TheCallersFields) {
  TypedAnswerRules();
  const TIemsiUserInfo u = ReadIemsiFields(
      Data({"John  Smith!", "alias", "Spring\\66ield\\07\\7F", "555\x01-1", "555-2", "secret",
            "12F78480", "ANSI,25,80,0", "ZMO", "", "MORE,HOT,MAIL", "Term\\0D\\0Ax 1"}),
      false, 4);
  EXPECT_EQ(u.Name, "John Smith");
  EXPECT_EQ(u.Location, "Springfield") << "escapes taken, control characters left out";
  EXPECT_EQ(u.DataPhone, "555-1");
  EXPECT_EQ(u.VoicePhone, "555-2");
  EXPECT_EQ(u.Password, "secret");
  // The field is a count of seconds since 1970 in hex: 12F78480 is 318211200, which divided by
  // 86400 gives day 3683, 1 February 1980.
  EXPECT_EQ(u.BirthDay, MDYStrToDays("02-01-1980"));
  EXPECT_EQ(u.Emulation, 0);
  EXPECT_EQ(u.ScreenLines, 25);
  EXPECT_TRUE(u.More);
  EXPECT_TRUE(u.HotKeys);
  EXPECT_TRUE(u.WantsMail);
  EXPECT_FALSE(u.WantsFiles);
  EXPECT_EQ(u.Software, "Termx 1");

  struct Case {
    const char* what;
    std::vector<std::string> fields;
    bool capitalize;
    TIemsiUserInfo want;
  };
  // Builds the expected result from a default record, so whatever a case does not set is expected
  // to keep its default.
  auto with = [](auto set) {
    TIemsiUserInfo w;
    set(w);
    return w;
  };
  // In the code page case "\24" decodes to a dollar sign and is dropped like the plain one, so the
  // filter has to run after the escapes are decoded.
  const Case cases[] = {
      {"capitalised", {"john smith"}, true, with([](auto& w) { w.Name = "John Smith"; })},
      {"code page 866 letters kept, others dropped",
       {"\x88\xA2\xA0\xAD \xE0\xF6\xFF$|\\24"},
       false,
       with([](auto& w) { w.Name = "\x88\xA2\xA0\xAD \xE0"; })},
      {"TTY and a lines count that is no number",
       {"a", "", "", "", "", "", "", "TTY,x,80,0"},
       false,
       with([](auto& w) {
         w.Name = "a";
         w.Emulation = 1;
       })},
      {"no lines count", {"a", "", "", "", "", "", "", "AVT0,0,80,0"}, false, with([](auto& w) {
         w.Name = "a";
       })},
      {"a short password is none", {"a", "", "", "", "", "abc"}, false, with([](auto& w) {
         w.Name = "a";
       })},
      {"no birth date", {"a", "", "", "", "", "", "0"}, false, with([](auto& w) { w.Name = "a"; })},
      {"a birth date that is no number", {"a", "", "", "", "", "", "12Z"}, false, with([](auto& w) {
         // The whole field is refused; the valid digits "12" before the "Z" are not used.
         w.Name = "a";
       })},
      {"requests", {"a", "", "", "", "", "", "", "", "", "", "FILE"}, false, with([](auto& w) {
         w.Name = "a";
         w.WantsFiles = true;
       })},
  };
  for (const Case& c : cases) {
    const TIemsiUserInfo g = ReadIemsiFields(Data(c.fields), c.capitalize, 4);
    EXPECT_EQ(g.Name, c.want.Name) << c.what;
    EXPECT_EQ(g.Location, c.want.Location) << c.what;
    EXPECT_EQ(g.Password, c.want.Password) << c.what;
    EXPECT_EQ(g.BirthDay, c.want.BirthDay) << c.what;
    EXPECT_EQ(g.Emulation, c.want.Emulation) << c.what;
    EXPECT_EQ(g.ScreenLines, c.want.ScreenLines) << c.what;
    EXPECT_EQ(g.WantsFiles, c.want.WantsFiles) << c.what;
    EXPECT_EQ(g.More, c.want.More) << c.what;
  }
}

// A terminal's fields are taken only as a caller typing them would have
// them taken; the others are left empty (so the registration asks them)
// and named for the log.
TEST(IemsiFields, CheckedAsTypedAnswers) {
  struct Case {
    const char* what;
    const char* mask;
    std::vector<std::string> fields; // location, data phone, voice phone, birth date
    std::string location, data_phone, voice_phone;
    const char* birth; // "MM-DD-YYYY", or "" for none
    std::vector<std::string> refused;
  } cases[] = {
      {"all fit",
       "DD-MM-YY",
       {"Oslo", "555-0100", "+47 (22) 12-34", "12F82D40"},
       "Oslo",
       "555-0100",
       "+47 (22) 12-34",
       "02-01-1980",
       {}},
      {"phones naming a screen file and a script",
       "DD-MM-YY",
       {"", "$FILE:LOCKOUT+", "$EXEC:BULLETIN+", ""},
       "",
       "",
       "",
       "",
       {"data phone: $FILE:LOCKOUT+", "voice phone: $EXEC:BULLETIN+"}},
      {"too short, letters",
       "DD-MM-YY",
       {"", "555", "555-CALL", ""},
       "",
       "",
       "",
       "",
       {"data phone: 555", "voice phone: 555-CALL"}},
      {"a location naming a script",
       "DD-MM-YY",
       {"x$exec:evil"},
       "",
       "",
       "",
       "",
       {"location: x$exec:evil"}},
      {"a year two digits cannot give",
       "DD-MM-YY",
       {"", "", "", "BCF343C0"},
       "",
       "",
       "",
       "",
       {"birth date: BCF343C0"}},
      {"the same year under four digits",
       "DD-MM-YYYY",
       {"", "", "", "BCF343C0"},
       "",
       "",
       "",
       "06-15-2070",
       {}},
      {"the last year two digits give",
       "DD-MM-YY",
       {"", "", "", "9679CD40"},
       "",
       "",
       "",
       "12-31-2049",
       {}},
  };
  for (const Case& c : cases) {
    // The date mask is read from MainConfig, so it must be set before the fields are read.
    TypedAnswerRules(c.mask);
    std::vector<std::string> g = c.fields;
    // Cases may list fewer than four fields; padding keeps the indexing below within bounds.
    g.resize(4);
    // Name, alias, location, phones, password, birth date.
    const TIemsiUserInfo u = ReadIemsiFields(Data({"a", "", g[0], g[1], g[2], "", g[3]}), false, 4);
    EXPECT_EQ(u.Location, c.location) << c.what;
    EXPECT_EQ(u.DataPhone, c.data_phone) << c.what;
    EXPECT_EQ(u.VoicePhone, c.voice_phone) << c.what;
    // The times in the table fall at noon, so the half day must be dropped: 9679CD40 is 29219.5
    // days, giving 31 December 2049. BCF343C0 lies beyond the signed 32-bit range and still has to
    // read as 2070.
    EXPECT_EQ(u.BirthDay, *c.birth ? MDYStrToDays(c.birth) : 0) << c.what;
    EXPECT_EQ(u.Refused, c.refused) << c.what;
  }
}

TEST(IemsiFields, TakenIntoTheCallersRecord) {
  MainConfig.CAPITALIZENAMES = 1;
  MainConfig.PASSWORD_LENGTH = 4;
  TypedAnswerRules();
  CurrentUser = TUserRec{};
  // Unlike ReadIemsiFields, this takes no rules as arguments, so the capitalising and the password
  // length set above apply.
  ParseIemsiIci(Data({"ann lee", "", "Oslo", "555-0001", "555-0002", "pass1", "", "TTY,30,80", "",
                      "", "FILE", "T"}));
  EXPECT_EQ(CurrentUser.Name.str(), "Ann Lee");
  EXPECT_EQ(CurrentUser.Location.str(), "Oslo");
  // The data phone lands in BusinessPhone and the voice phone in HomePhone; swapping them would go
  // unnoticed without two different numbers.
  EXPECT_EQ(CurrentUser.BusinessPhone.str(), "555-0001");
  EXPECT_EQ(CurrentUser.HomePhone.str(), "555-0002");
  EXPECT_EQ(CurrentUser.Emulation, 1);
  EXPECT_EQ(CurrentUser.ScreenLines, 30);
  EXPECT_TRUE(IemsiState.WantsFiles);
  EXPECT_FALSE(IemsiState.WantsMail);
  EXPECT_EQ(IemsiState.Software, "T");
  // The sysop sees a mask, never the password.
  EXPECT_EQ(EmsiBox().Password->Caption, "*****");
  EXPECT_EQ(TakeIemsiPassword(), "pass1");
  EXPECT_TRUE(IemsiState.Password.empty()) << "the password serves once";
}

TEST(IemsiBox, TheSysopsKeysChangeNothing) {
  TEmsiBox& b = EmsiBox();
  AddIemsiProgress("one");
  // Tab, Enter and a letter: keys that could move the focus, press something or type into the
  // memo.
  for (const uint8_t ch : {uint8_t{9}, uint8_t{13}, uint8_t{'x'}}) {
    plat::TKey k;
    k.Ch = ch;
    b.Dialog.Key(k);
  }
  EXPECT_EQ(b.Dialog.Focused(), b.Memo1);
  // Stops the test before back() is called on an empty list. The last line is checked, not the
  // count, as earlier tests may have left lines in the box.
  ASSERT_FALSE(b.Memo1->Lines.empty());
  EXPECT_EQ(b.Memo1->Lines.back().substr(5), " one"); // after "HH:MM"
}

} // namespace
