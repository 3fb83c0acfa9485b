/*
 * Checks the processor that turns text with macros, colour codes, pause codes and file or script
 * names into what the local screen and the caller get. A Rig records both targets, and its events
 * string mixes the caller's text with pauses and handler calls, so that order is compared as well
 * as content. A write sets the switches, puts its characters and flushes; what it leaves half
 * gathered stays for the next one. The pause hook is shared by the process, so of two rigs alive
 * the one that last called TakePauses gets the pauses.
 */
#include "line/callerio/caller_output.h"

#include "foundation/global_state.h"
#include "line/terminal/console.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vel;

// A processor whose targets are recorded: local and remote text, and the
// order of events (pauses, handler calls) among the remote text.
struct Rig {
  TMacroOutput out;
  std::string local, remote, events;
  int pauses = 0;
  std::vector<std::string> files, execs;

  explicit Rig(uint8_t emulation = 0) {
    CurrentUser.Emulation = emulation;
    CurrentColorAttr = 7;
    // The rig owns the dictionary and deletes it itself; the processor gets only the pointer, and
    // one test sets it up again with none.
    auto* dict = new TMacroDict;
    SetMacro(*dict, "NAME", "Bob");
    SetMacro(*dict, "LONG", "Robertson");
    dict_ = dict;
    // Each target has a sink for single characters and one for whole texts, and both add to the
    // same string. A colour change shows as the attribute in decimal, so 0x1E is "<30>"; 512 is
    // the buffer size.
    out.Init([this](char c) { remote += c, events += c; }, [this](char c) { local += c; },
             [this](const std::string& s) { remote += s, events += s; },
             [this](const std::string& s) { local += s; },
             [](uint8_t a) { return "<" + std::to_string(a) + ">"; },
             [this](const std::string& n) { files.push_back(n), events += "[F:" + n + "]"; },
             [this](const std::string& n) { execs.push_back(n), events += "[X:" + n + "]"; }, 512,
             nullptr, false, dict);
    TakePauses();
    PauseCodesOn = true;
  }
  // The pause hook is the process's: it counts for this rig from now on.
  void TakePauses() {
    HookTable.HookWaitForEnter = [this] { ++pauses, events += "[P]"; };
  }
  ~Rig() {
    // The hook holds this rig's address and must not outlive it.
    HookTable.HookWaitForEnter.Reset();
    delete dict_;
    CurrentUser.Emulation = 0;
  }
  // One write as the caller I/O core makes it.
  void Write(const std::string& s, bool macros = true, bool colors = true) {
    out.MacrosOn = macros;
    out.FgCodesOn = out.BgCodesOn = colors;
    out.BufferOn();
    for (char c : s)
      out.PutChar(c);
    // A key finished at the end of the text gives its value now, as "$NAME" does; an unfinished
    // "$NA" stays open for the next write.
    out.EndPendingMacro();
    out.FlushUnbuffered();
  }
  TMacroDict* dict_;
};

TEST(MacroOutput, MacrosAndColourCodes) {
  // The placeholder sets the width: "$NAMEXXXXX" is 10 characters, so Bob gets 7 spaces, and
  // "$LONGXX" is 7, so Robertson is cut to Roberts. A colour code changes one half of the
  // attribute: from 7, %01 gives 0x17 (23), then \14 gives 0x1E (30); %12 gives 0xC7 (199).
  struct Case {
    const char* what;
    uint8_t emulation;
    std::string in;
    std::string out;
    uint8_t attr; // after
  } cases[] = {
      {"a macro", 0, "$NAME", "Bob", 7},
      {"padded to the placeholder", 0, "$NAMEXXXXX.", "Bob       .", 7},
      {"cut to the placeholder", 0, "$LONGXX.", "Roberts.", 7},
      {"AVATAR repeat of padding letters", 2, "$NAME\x19X\x05.", "Bob       .", 7},
      {"AVATAR ^Y without X ends the macro", 2, "$NAME\x19-\x03", "Bob\x19-\x03", 7},
      {"an unknown key goes as typed", 0, "$ABCD", "$ABCD", 7},
      {"lower case is never expanded", 0, "$name", "$name", 7},
      {"a dollar before a macro", 0, "$$NAME", "$Bob", 7},
      {"an X only pads right after the key", 0, "$NAME X", "Bob X", 7},
      {"foreground keeps the background", 0, "%01\\14", "<23><30>", 0x1E},
      {"background keeps the foreground", 0, "\\14%01", "<14><30>", 0x1E},
      {"background 12 sets the blink bit", 0, "%12", "<199>", 0xC7},
      {"\\16 is sent as typed", 0, "\\16", "\\16", 7},
      {"\\x1 is sent as typed", 0, "\\x1", "\\x1", 7},
      {"%% before a code", 0, "%%01", "%<23>", 0x17},
      {"$FILEX is sent as typed", 0, "$FILEX", "$FILEX", 7},
      {"$EXECUTE is sent as typed", 0, "$EXECUTE", "$EXECUTE", 7},
  };
  for (const auto& c : cases) {
    Rig r(c.emulation);
    r.Write(c.in);
    EXPECT_EQ(r.remote, c.out) << c.what;
    EXPECT_EQ(r.local, c.out) << c.what;
    EXPECT_EQ(r.out.Attr, c.attr) << c.what;
  }
}

// Text taken in runs (screen files, every write) must give both targets,
// the handlers and the pauses exactly what its characters give one by one,
// wherever a code, a name or the buffer's end falls, and leave the same
// gathering open for the next write.
TEST(MacroOutput, TextInRunsIsWhatItsCharactersGiveOneByOne) {
  const std::string alphabet = "$$\\%%NAMEXLOFIC:01459 ab.\r\n\x01\x16\x19";
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 random(68);
  for (int round = 0; round < 300; ++round) {
    const uint8_t emulation = round % 3 == 2 ? 2 : 0;
    // 3, 4 and 5 have no common factor, so 60 rounds already go through each mix of emulation,
    // macros and colours.
    const bool macros = round % 4 != 3, colors = round % 5 != 4;
    PauseCodesOn = round % 7 != 6;
    Rig runs(emulation), chars(emulation);
    for (int write = 0; write < 3; ++write) {
      std::string text;
      // The middle write may reach 1399 characters and overflow the 512 buffer more than once; the
      // short ones leave codes and names cut between writes.
      const int length = static_cast<int>(random() % (write == 1 ? 1400 : 40));
      for (int i = 0; i < length; ++i)
        text += random() % 3 == 0 ? alphabet[random() % alphabet.size()]
                                  : static_cast<char>('a' + random() % 26);
      for (Rig* r : {&runs, &chars}) {
        r->out.MacrosOn = macros;
        r->out.FgCodesOn = r->out.BgCodesOn = colors;
        r->out.BufferOn();
      }
      // Both rigs are alive and there is one pause hook, so each takes it before its own text;
      // otherwise its pauses would land in the other's events.
      runs.TakePauses();
      runs.out.PutText(text);
      runs.out.FlushUnbuffered();
      chars.TakePauses();
      for (char c : text)
        chars.out.PutChar(c);
      chars.out.FlushUnbuffered();
      ASSERT_EQ(runs.events, chars.events) << "round " << round << ", write " << write;
    }
    EXPECT_EQ(runs.local, chars.local) << round;
    EXPECT_EQ(runs.remote, chars.remote) << round;
    EXPECT_EQ(runs.files, chars.files) << round;
    EXPECT_EQ(runs.execs, chars.execs) << round;
    EXPECT_EQ(runs.pauses, chars.pauses) << round;
    EXPECT_EQ(runs.out.Attr, chars.out.Attr) << round;
    EXPECT_EQ(runs.out.DollarSeen, chars.out.DollarSeen) << round;
    EXPECT_EQ(runs.out.MacroPending, chars.out.MacroPending) << round;
    EXPECT_EQ(runs.out.FileNaming, chars.out.FileNaming) << round;
    EXPECT_EQ(runs.out.Collect, chars.out.Collect) << round;
  }
  PauseCodesOn = true;
}

TEST(MacroOutput, SwitchesAndTargets) {
  {
    Rig r;
    r.Write("$NAME \\14", false, false);
    EXPECT_EQ(r.remote, "$NAME \\14") << "with the switches off nothing is expanded";
  }
  {
    Rig r;
    r.Write("$NA");
    r.out.LocalOn = r.out.RemoteOn = false;
    // If this text were read, the z would end the key begun by "$NA" and the ME below would come
    // out as typed.
    r.Write("zzz");
    EXPECT_TRUE(r.out.DollarSeen) << "with both targets off the gathering is untouched";
    r.out.LocalOn = r.out.RemoteOn = true;
    r.Write("ME!");
    EXPECT_EQ(r.remote, "Bob!");
  }
  {
    Rig r;
    r.out.LocalOn = false;
    r.Write("x");
    EXPECT_EQ(r.local, "");
    EXPECT_EQ(r.remote, "x");
  }
}

TEST(MacroOutput, GatheringSurvivesBetweenWrites) {
  Rig r;
  r.Write("A\\1");
  r.Write("4B$NA");
  r.Write("ME");
  r.Write(".");
  EXPECT_EQ(r.remote, "A<14>BBob.");
}

TEST(MacroOutput, FileAndExecReferences) {
  {
    Rig r;
    r.Write("Hi $FILE:welcome.ans\r\nthere");
    EXPECT_EQ(r.events, "Hi [F:welcome.ans]\r\nthere") << "text before is flushed first";
  }
  {
    Rig r;
    r.Write("$EXEC:menu1 x");
    EXPECT_EQ(r.events, "[X:menu1] x");
  }
  {
    Rig r; // a name cut by the end of a write goes to its handler after the text
    r.Write("a$FILE:news");
    EXPECT_EQ(r.events, "a[F:news]");
  }
}

TEST(MacroOutput, PauseCodes) {
  struct Case {
    const char* what;
    uint8_t emulation;
    bool pauses_on;
    std::string in, events;
  } cases[] = {
      {"ANSI stops for Enter", 0, true,
       "ab\x01"
       "cd",
       "ab[P]cd"},
      {"TTY stops for Enter", 1, true,
       "ab\x01"
       "cd",
       "ab[P]cd"},
      {"pauses off: the ^A disappears", 0, false,
       "ab\x01"
       "cd",
       "abcd"},
      {"a ^A first in a write pauses too", 0, true,
       "\x01"
       "cd",
       "[P]cd"},
      {"two in a row are two pauses", 0, true,
       "a\x01\x01"
       "b",
       "a[P][P]b"},
      {"after ^V the ^A is an AVATAR command's", 0, true,
       "a\x16\x01"
       "b",
       "a\x16\x01"
       "b"},
      {"AVATAR: sent, the caller has the text first", 2, true,
       "ab\x01"
       "cd",
       "ab\x01"
       "cd"},
  };
  for (const auto& c : cases) {
    Rig r(c.emulation);
    // Set after the rig is made, because its constructor turns the switch on.
    PauseCodesOn = c.pauses_on;
    r.Write(c.in);
    EXPECT_EQ(r.events, c.events) << c.what;
  }
}

TEST(MacroOutput, AvatarCommandCutBetweenWritesStaysWhole) {
  Rig r;
  PauseCodesOn = true;
  r.Write("a\x16");
  // The first ^A completes the command begun by the ^V of the write before, so it is sent; the one
  // after b stands alone and pauses.
  r.Write("\x01"
          "b\x01");
  EXPECT_EQ(r.events, "a\x16\x01"
                      "b[P]");
}

TEST(MacroOutput, AvatarLocalPauseComesAfterTheCallerHasTheText) {
  Rig r(2);
  // The local AVATAR interpreter pauses at a bare ^A (here: the local target).
  r.out.LocalChar = [&](char c) {
    r.local += c;
    if (c == 1) {
      // The caller's text is still in the buffer here. This call sends it, the ^A included, before
      // the pause is noted; without it the pause would come first.
      r.out.CatchUpRemote();
      r.events += "[P]";
    }
  };
  r.Write("ab\x01"
          "cd");
  EXPECT_EQ(r.events, "ab\x01[P]cd");
  EXPECT_EQ(r.local, "ab\x01"
                     "cd");
}

TEST(MacroOutput, FullBufferIsFlushedAndTheWriteGoesOn) {
  Rig r; // capacity 512
  const std::string big(1500, 'x');
  r.out.BufferOn();
  for (char c : big)
    r.out.PutChar(c);
  // 1500 is 512 + 512 + 476; the last 476 wait for the flush.
  EXPECT_EQ(r.remote.size(), 1024u) << "two full buffers went out during the write";
  r.out.FlushUnbuffered();
  EXPECT_EQ(r.remote, big);
}

TEST(MacroOutput, WriteDuringAPauseIsNotSentTwice) {
  Rig r;
  // The wait for Enter echoes a BEL through the same processor.
  HookTable.HookWaitForEnter = [&] { r.Write("\a", false, false); };
  // "one" has to leave the buffer before the hook runs, or the flush of the inner write and that
  // of the outer one would both send it.
  r.Write("one\x01two");
  EXPECT_EQ(r.remote, "one\atwo");
}

TEST(MacroOutput, TranslationTableIsForTheCallerOnly) {
  Rig r;
  uint8_t table[256];
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<uint8_t>(i);
  table[static_cast<uint8_t>('a')] = 'A';
  // A second Init replaces the rig's targets. The table changes only a to A, and the capacity of 0
  // is raised to 512, whose last index is the 511 below.
  r.out.Init([&](char c) { r.remote += c; }, [&](char c) { r.local += c; },
             [&](const std::string& s) { r.remote += s; },
             [&](const std::string& s) { r.local += s; }, nullptr, nullptr, nullptr, 0, table, true,
             nullptr);
  r.Write("banana");
  EXPECT_EQ(r.remote, "bAnAnA");
  EXPECT_EQ(r.local, "banana");
  EXPECT_EQ(r.out.BufferMax, 511) << "a capacity below 512 is raised";
}

// Outside text must neither start nor finish anything. What the system text left open is settled
// first: a half key or code goes as typed, a gathered name goes to its handler, a pending macro
// gives its value. "$NAMEXX" is 7 wide, so Bob and 4 spaces come before the typed X.
TEST(MacroOutput, OutsideTextIsWrittenRaw) {
  struct Case {
    const char* what;
    std::string system; // left open by system text
    std::string outside;
    std::string events;
  } cases[] = {
      {"a typed $EXEC: comes out literally", "", "$EXEC:x ", "$EXEC:x "},
      {"a typed macro and colour code", "", "$NAME\\14%01|", "$NAME\\14%01|"},
      {"cannot complete a key left open", "$NA", "ME", "$NAME"},
      {"cannot complete $EXEC", "$EX", "EC:x ", "$EXEC:x "},
      {"cannot name a script", "$EXEC:", "evil ", "evil "},
      {"a gathered name goes to its handler first", "$FILE:news", "x", "[F:news]x"},
      {"cannot complete a colour code", "\\1", "4", "\\14"},
      {"a pending macro gives its value", "$NAMEXX", "X", "Bob    X"},
      {"no pause in outside text", "",
       "a\x01"
       "b",
       "ab"},
  };
  // Longer than the processor's buffer: it goes whole, in order, the pause
  // codes dropped, after what the system text left open.
  std::string longer, longer_seen;
  for (int i = 0; i < 40000; ++i) {
    // Every 1000th character is a pause code: 40 of the 40000 have to vanish and 39960 to remain.
    const char ch = i % 1000 == 999 ? '\x01' : static_cast<char>('a' + i % 26);
    longer += ch;
    if (ch != '\x01')
      longer_seen += ch;
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"a text longer than the buffer", "\\1", longer, "\\1" + longer_seen});
  for (const auto& c : all) {
    Rig r;
    r.Write(c.system);
    r.out.WriteRaw(c.outside);
    EXPECT_EQ(r.local, r.remote) << c.what;
    EXPECT_EQ(r.events, c.events) << c.what;
    EXPECT_TRUE(r.execs.empty()) << c.what;
    EXPECT_EQ(r.pauses, 0) << c.what;
    EXPECT_FALSE(r.out.DollarSeen || r.out.FgSeen || r.out.FileNaming || r.out.ExecNaming ||
                 r.out.MacroPending)
        << c.what;
  }
}

} // namespace
