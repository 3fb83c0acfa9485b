// Whole calls with scripts: a real veltrin process on a pseudo-terminal,
// driven by tests/session/script_call.py (python3-pexpect), on the sample
// system with its bulletin and "onerror" scripts and a few more.
#include <gtest/gtest.h>

#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/user_base.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"
#include "session/sample_support.h"

namespace {

void AddScript(const veltest::SampleCopy& copy, const std::string& name, const std::string& text) {
  std::ofstream(copy.file("scripts/" + name + ".vrs"), std::ios::binary) << text;
}

vel::TUserRec StoredUser(const veltest::SampleCopy& copy, const std::string& name) {
  vel::SetUserBaseName(copy.file("users.vel"));
  vel::TUserRec rec{};
  vel::FindUser(name, rec, false);
  return rec;
}

TEST(ScriptCall, SessionScriptsTheBulletinAndOnError) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  AddScript(copy, "logo", "PROGRAM\nWRITELN(\"The logo script greets you.\")\nEND\n");
  AddScript(copy, "logoff",
            "PROGRAM\nWRITELN(\"The logoff script says goodbye.\")\nGOTO NOWHERE\nEND\n");
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "bulletin", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  // The bulletin's file holds the caller's word.
  EXPECT_EQ(veltest::TempDir::read(copy.file("LASTWORD.TXT")),
            "Script Walker: Hello from the test\r\n");
  // The level reached the user base; a word buys no time: the regular
  // caller's 90 minutes at most.
  const vel::TUserRec rec = StoredUser(copy, "Script Walker");
  EXPECT_EQ(int{rec.Security}, 20);
  const int32_t left = rec.SecondsLeft;
  EXPECT_LE(left, 90 * 60) << left;
  EXPECT_GT(left, 80 * 60) << left;
  EXPECT_NE(log.find("The bulletin got a new word from Script Walker"), std::string::npos) << log;
  EXPECT_NE(log.find("Script error in "), std::string::npos) << log;
  EXPECT_NE(log.find("onerror: error 370 in "), std::string::npos) << log;
}

// Callers' text goes out as text: macros, colour codes and door codes in a
// script's literal text work, in what a caller typed (this call or an
// earlier one) they do not, and in a program's arguments a caller's text
// is one argument that begins no option.
TEST(ScriptCall, ACallersTextIsNeverExpanded) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const std::string args = copy.file("args.out");
  std::ofstream(copy.file("args.sh"), std::ios::binary)
      << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" << args << "'\n";
  std::filesystem::permissions(copy.file("args.sh"), std::filesystem::perms::owner_all);
  AddScript(copy, "start",
            "VARIABLES\nANSWER : STRING\nEND\nPROGRAM\n"
            "WRITE(\"|Your answer: \")\nREADVAR(ANSWER, 60)\n"
            "WRITELN(\"|You answered <\" + ANSWER + \"> on $BBSN.\")\n"
            "MESSAGE(\"Noted: \" + ANSWER)\n"
            "IF ANSWER <> \"\"\nEXEC(CFGPATH + \"args.sh *N \" + ANSWER)\nEND\nEND\n");
  // A word an earlier caller left, before words were refused or shown as
  // text.
  std::ofstream(copy.file("LASTWORD.TXT"), std::ios::binary)
      << "Old Caller: $EXEC:onerror \\12RED %04 $BBSN\r\n";
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "caller-text", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  // Nothing ran the error script.
  EXPECT_EQ(log.find("onerror:"), std::string::npos) << log;
  EXPECT_EQ(veltest::TempDir::read(copy.file("LASTWORD.TXT")), "Text Walker: \\12GREEN $NAME\r\n");
  // The script's *N gave the line; the caller's text is one argument,
  // without its leading dashes and without door codes expanded.
  EXPECT_EQ(veltest::TempDir::read(args), "[0]\n[opt \\12RED %04 $BBSN *N \"x y\"]\n");
}

TEST(ScriptCall, ALoopingScriptEndsWithTheCall) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  AddScript(copy, "start",
            "PROGRAM\nWRITELN(\"The start script loops now.\")\nAGAIN:\nGOTO AGAIN\nEND\n");
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "loop", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  EXPECT_EQ(StoredUser(copy, "Loop Walker").Name.str(), "Loop Walker") << log;
  EXPECT_NE(veltest::TempDir::read(copy.file("lastcall.vel")).find("Loop Walker"),
            std::string::npos)
      << log;
}

struct TStoredMsg {
  std::string from, to, subject, dest;
  std::vector<std::string> lines;
};

std::vector<TStoredMsg> StoredMsgs(const std::string& id, vel::TMailKind kind) {
  std::vector<TStoredMsg> out;
  vel::TMsgBase* b = nullptr;
  if (!vel::OpenMsgBaseById(b, id, true, kind))
    return out;
  for (bool ok = vel::MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
    b->ReadMsgHeader();
    vel::TFidoAddress dest{};
    b->GetDestAddr(dest);
    TStoredMsg s{b->GetSender(), b->GetRecipient(), b->GetSubject(), vel::FidoAddrToStr(dest), {}};
    b->ReadMsgText();
    while (!b->TextEnded())
      s.lines.push_back(b->ReadTextLine(200));
    out.push_back(s);
  }
  vel::CloseAndFreeMsgBase(b);
  return out;
}

TEST(ScriptCall, PostsMessagesAndTheCallerChoosesTheArea) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const std::string root = copy.root();
  std::filesystem::create_directories(root + "/msgbase/netmail");
  veltest::AddMsgArea(root, "Netmail", "FIDO", root + "/msgbase/netmail",
                      "TYPE NETMAIL\nGROUP LOCAL\n");
  std::ofstream(copy.file("body.txt"), std::ios::binary) << "First line\r\nSecond line\r\n";
  const std::string body = copy.file("body.txt");
  AddScript(copy, "start",
            "PROGRAM\n"
            "FILEPOST(\"" +
                body +
                "\", \"Script Poster\", \"All\", \"From a script\", \"1:2/3\")\n"
                "WRITELN(\"Choose an area now.\")\n"
                "CHANGEMSGAREA\n"
                "WRITELN(\"The area is now \" + $MARE)\n"
                "FILEPOST(\"" +
                body +
                "\", $NAME, \"Sysop\", \"A netmail\", \"1:2/3\")\n"
                "END\n");
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "post", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  // The first into the caller's area at logon, from its own address: an
  // address counts only for netmail.
  const auto echo = StoredMsgs("J" + root + "/msgbase/general", vel::mkLocal);
  ASSERT_FALSE(echo.empty()) << log;
  const TStoredMsg& a = echo.back();
  EXPECT_EQ(a.from, "Script Poster");
  EXPECT_EQ(a.to, "All");
  EXPECT_EQ(a.subject, "From a script");
  EXPECT_EQ(a.dest, "2:5020/9999");
  ASSERT_GE(a.lines.size(), 2u);
  EXPECT_NE(std::find(a.lines.begin(), a.lines.end(), "Second line"), a.lines.end());
  // The second into the area the caller chose, to the address given.
  const auto net = StoredMsgs("F" + root + "/msgbase/netmail", vel::mkNetmail);
  ASSERT_EQ(net.size(), 1u) << log;
  EXPECT_EQ(net[0].from, "Post Walker");
  EXPECT_EQ(net[0].to, "Sysop");
  EXPECT_EQ(net[0].subject, "A netmail");
  EXPECT_EQ(net[0].dest, "1:2/3");
  EXPECT_EQ(log.find("Posting messages"), std::string::npos) << log;
}

// A script runs commands of every kind in one call: keys, the
// cursor, texts, users and flags, files, the listings and searches, the
// news, a profile, the shell, the telnet gateway's question, a page of the
// sysop, areas by number and a message the caller writes.  The driver
// checks what each showed.
TEST(ScriptCall, CommandsOfEveryKindInOneCall) {
  // The sysop may be paged at any hour, for a second.
  veltest::SampleCopy copy(veltest::TCtlKeys{
      {"LOGEVENTS", "+!#@*:~%&"}, {"PAGE_TIME", "00:00-23:59"}, {"PAGE_DURATION", "1"}});
  const std::string root = copy.root();
  // A second area and group of each kind, the file area above the caller's
  // level: a number names a record whether the caller sees it or not.
  std::filesystem::create_directories(root + "/msgbase/second");
  veltest::AddMsgArea(root, "Second", "JAM", root + "/msgbase/second/second", "GROUP NET\n");
  std::ofstream(copy.file("msggroups.ctl"), std::ios::app)
      << "\n[Net]\nNAME \"Net areas\"\nGROUP_TAG NET\nSHOW_SECURITY 10\n";
  std::filesystem::create_directories(root + "/files/texts");
  std::ofstream(root + "/files/texts/files.bbs", std::ios::binary) << "";
  std::ofstream(copy.file("fileareas.ctl"), std::ios::app)
      << "\n[Texts]\nNAME \"Texts\"\nDLPATH " << root << "/files/texts\nULPATH " << root
      << "/files/uploads\nFILELIST " << root << "/files/texts/files.bbs\nFLIST_FORMAT FilesBbs\n"
      << "LIST_SECURITY 10\nDL_SECURITY 10\nUL_SECURITY 10\nSHOW_SECURITY 200\nMIN_SPEED 0\n"
      << "GROUP EXTRA\n";
  std::ofstream(copy.file("filegroups.ctl"), std::ios::app)
      << "\n[Extra]\nNAME \"Extra files\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
  // The general area: an old file and a new one listed, one only on disk.
  const std::string general = root + "/files/general/";
  std::ofstream(general + "files.bbs", std::ios::app) << "FRESH.TXT   A fresh file\n";
  std::ofstream(general + "fresh.txt", std::ios::binary) << "fresh";
  std::ofstream(general + "rawonly.txt", std::ios::binary) << "raw";
  const utimbuf old{1590000000, 1590000000};
  ::utime((general + "readme.txt").c_str(), &old);
  // Later than this call: new since the caller's last call, today.
  const time_t later = std::time(nullptr) + 2 * 86400;
  const utimbuf fresh{later, later};
  ::utime((general + "fresh.txt").c_str(), &fresh);
  // The shell opens for the caller's level, on a drive of the board's
  // directory.
  std::ofstream(copy.file("hatchway.ctl"), std::ios::binary)
      << "[DRIVES]\nSTART_DIR D:\\\nDRIVE_D 10\n\n[RESTRICTIONS]\nENTER_SECURITY 10\n";
  std::ofstream(copy.file("doomed.txt"), std::ios::binary) << "doomed";
  std::ofstream(copy.file("txt/cmdshow.ans"), std::ios::binary) << "The shown screen file.\r\n";
  std::ofstream(copy.file("menus/main.mnu"), std::ios::app)
      << "Exec_Script \"commands\" 0 \"\" K\n";
  AddScript(copy, "commands",
            "VARIABLES\nK : STRING\nL : STRING\nP : LOGICAL\nQ : LOGICAL\nC : NUMBER\n"
            "R : NUMBER\nS : STRING\nU : LOGICAL\nN : LOGICAL\nF : LOGICAL\nG : LOGICAL\n"
            "E : LOGICAL\nD : LOGICAL\nEND\n"
            "PROGRAM\n"
            "WRITELN(\"==CLEAR==\")\nCLEAR\nFILEDISPLAY(\"cmdshow\")\n"
            "WRITE(\"|Two keys: \")\nREADKEY(K)\nKEYPRESSED(P)\nREADKEY(L)\nKEYPRESSED(Q)\n"
            "WRITELN(\"|Keys <\" + K + \"><\" + L + \"> waiting \" + P + \" then \" + Q)\n"
            "SETCURSORCOORD(5, 10)\nGETCURSORCOORD(C, R)\n"
            "WRITELN(\"|Cursor at \" + C + \",\" + R)\n"
            "S = \"MiXeD Case\"\nLOCASE(S)\nWRITELN(\"Lower: \" + S)\n"
            "ISUSER($NAME, U)\nISUSER(\"Nobody Here\", N)\n"
            "FLAGSVALID(\"z\", F)\nFLAGSVALID(\"Z\", G)\n"
            "WRITELN(\"Users \" + U + \" \" + N + \" flags \" + F + \" \" + G)\n"
            "FILEEXISTS(CFGPATH + \"doomed.txt\", E)\nFILEDELETE(CFGPATH + \"doomed.txt\")\n"
            "FILEEXISTS(CFGPATH + \"doomed.txt\", D)\nWRITELN(\"Doomed \" + E + \" \" + D)\n"
            "WRITELN(\"==FILELIST==\")\nFILELIST\n"
            "WRITELN(\"==SHOWRAWDIR==\")\nSHOWRAWDIR\n"
            "WRITELN(\"==GLOBALSEARCH==\")\nGLOBALSEARCH(\"\")\n"
            "WRITELN(\"==NEWFILESSINCE==\")\nNEWFILESSINCE(\"01-01-2024\")\n"
            "WRITELN(\"==NEWFILESSINCELAST==\")\nNEWFILESSINCELAST\n"
            "WRITELN(\"==NEWS==\")\nNEWS\n"
            "WRITELN(\"==USERINFO==\")\nUSERINFO($NAME)\n"
            "WRITELN(\"==HATCHWAY==\")\nHATCHWAY\n"
            "WRITELN(\"==TELNET==\")\nTELNET(\"\")\n"
            "WRITELN(\"==PAGESYSOP==\")\nPAGESYSOP(\"A script's topic\")\n"
            "WRITELN(\"==AREAS==\")\nCHANGEFILEAREA(2)\nCHANGEFILEAREA(9)\n"
            "CHANGEFILEGROUP(2)\nCHANGEMSGGROUP(2)\nCHANGEMSGAREA(1 + 1)\n"
            "WRITELN(\"Areas \" + $FARE + \"/\" + $FGRP + \"/\" + $MARE + \"/\" + $MGRP)\n"
            "WRITELN(\"==WRITEMSG==\")\nWRITEMSG(1)\n"
            "WRITELN(\"==END==\")\n"
            "END\n");
  std::string transcript;
  const int rc =
      copy.Drive("script_call.py", "commands", transcript, 240, "VELTRIN_DRIVE_D='" + root + "'");
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << log;
  EXPECT_EQ(log.find("Script error"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(copy.file("doomed.txt")));
  EXPECT_NE(log.find("Entering the HatchWay shell"), std::string::npos) << log;
  EXPECT_NE(log.find("Back from the HatchWay shell"), std::string::npos) << log;
  EXPECT_NE(log.find("Sysop paged, topic: A script's topic"), std::string::npos) << log;
  EXPECT_NE(log.find("The sysop did not answer the page"), std::string::npos) << log;
  // The message the caller wrote is in the area of the number given.
  const auto msgs = StoredMsgs("J" + root + "/msgbase/general", vel::mkLocal);
  ASSERT_EQ(msgs.size(), 1u) << log;
  EXPECT_EQ(msgs[0].from, "Command Walker");
  EXPECT_EQ(msgs[0].to, "Sample Sysop"); // "Sysop" names the sysop
  EXPECT_EQ(msgs[0].subject, "From a script");
  EXPECT_NE(std::find(msgs[0].lines.begin(), msgs[0].lines.end(), "Written in a script"),
            msgs[0].lines.end());
}

} // namespace
