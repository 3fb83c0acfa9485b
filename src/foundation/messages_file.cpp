// Unit vMsgLib.
#include "foundation/messages_file.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/string_file.h"

namespace vel {

// Loads the numbered texts of the messages file at start-up and hands them out by number. Opening
// first drops what an earlier open loaded, then fills MsgFileTexts and MsgFileParams, and the
// getters read only these collections, not the file. A failed open goes through two replaceable
// function pointers, the error box and then the halt.
std::string MsgFilePath;
std::string YesNoWords[2];

namespace {

void DefaultErrorBox(std::string_view text) {
  std::fflush(stdout);
  // The length is passed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void DefaultHalt(int exit_code) { std::exit(exit_code); }

std::string ItemText(const TItemCollection& coll, int32_t n) {
  // Text numbers start at 1 and collection indexes at 0: n = 1 reads item 0, and n = Count is the
  // last valid number.
  if (n < 1 || n > coll.Count)
    return std::string();
  return CollectionItemOrEmpty(coll, n - 1);
}

// The box, then the end of the program.  Should a replaced halt return, the
// collections stay empty and every text is empty.
void Fatal(std::string_view text) {
  MsgFileErrorBox(text);
  MsgFileHalt(kMessagesFileExitCode);
}

} // namespace

void (*MsgFileErrorBox)(std::string_view text) = DefaultErrorBox;
void (*MsgFileHalt)(int exit_code) = DefaultHalt;

void OpenMessagesFile(std::string_view path) {
  // This also empties YesNoWords, so a failed open leaves no words of an earlier file behind.
  CloseMessagesFile();
  MsgFilePath = std::string(path);
  if (!IsFilePresent(path)) {
    Fatal("Veltrin messages file open error");
    return;
  }
  if (!LoadResSection(path, MsgFileTexts, "Messages", false, VersionBanner)) {
    Fatal("Veltrin messages file read error or version mismatch");
    return;
  }
  // Without "Params" the names of the user fields are simply empty.
  LoadResSection(path, MsgFileParams, "Params", false, VersionBanner);
  for (int i = 0; i < 2; ++i) {
    // Works only after "Messages" is loaded, since the words come from that section.
    std::string w = GetMessageText(i == 0 ? 150 : 149);
    if (w.size() > 10)
      w.resize(10);
    YesNoWords[i] = w;
  }
}

std::string GetMessageText(int32_t n) { return ItemText(MsgFileTexts, n); }

std::string GetMessageParam(int32_t n) { return ItemText(MsgFileParams, n); }

std::string MessagesMonthName(int month) {
  if (month < 1 || month > 12)
    return "???";
  return GetMessageText(132 + month);
}

void CloseMessagesFile() {
  MsgFileTexts.Done();
  MsgFileParams.Done();
  YesNoWords[0].clear();
  YesNoWords[1].clear();
}

} // namespace vel
