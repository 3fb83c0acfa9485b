// vScript: the variable store and the predefined variables, which mirror
// the caller's record, the session, the current areas and the configuration.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "line/multiline/last_callers.h"
#include "session/prompts.h"
#include "session/scripts/script.h"

namespace vel {

namespace {

// Holds a script's variables as text in run.Variables, under upper-case names of at most 20
// characters, and keeps the predefined ones in step with the caller's session.
// DefineScriptVariables copies the current state in, so the record, areas and configuration must
// be loaded before it runs. StoreUserVariable takes a value the other way, from a variable to the
// record or the session. RefreshAreaVariables belongs after it, because it copies back what that
// store changed in the globals. RefreshClockVariables does the same for the time, transfer and
// tagging figures that move during a call.
bool IsUpperName(const std::string& name) {
  // A longer name cannot be a key as it stands, so it takes the slower way in FindScriptVariable,
  // which cuts it first.
  if (name.size() > 20)
    return false;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 128)
      return false;
  return true;
}

std::string Num(int64_t n) { return NumToStr(n); }

// A number typed into a script stops at the bounds of its field.
int64_t Clamped(const std::string& value, int64_t lo, int64_t hi) {
  // Blanks around the number are allowed, blanks inside it are not: "1 2" ends up as 0.
  const std::string t = TrimSpaces(value);
  int64_t v = 0;
  bool neg = false;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    neg = true;
    ++i;
  }
  // An empty text or a lone minus sign counts as 0, which is still moved into the range: with lo 1
  // the result is 1.
  if (i >= t.size())
    return std::clamp<int64_t>(0, lo, hi);
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9')
      return std::clamp<int64_t>(0, lo, hi); // not a whole number: 0
    // The running value is held at 2 to the 40th, so a very long row of digits cannot overflow 64
    // bits, and it is still far beyond the 32-bit bounds the callers pass.
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t{1} << 40);
  }
  // The sign is applied before the bounds: with a range of 0 to 65535, "-5" gives 0 and "70000"
  // gives 65535.
  return std::clamp<int64_t>(neg ? -v : v, lo, hi);
}
// For sums worked out in 64 bits, such as minutes times 60 plus the elapsed seconds, which can
// pass the 32-bit range of the record's fields.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
int32_t Int32Of(const std::string& value) {
  return static_cast<int32_t>(Clamped(value, INT32_MIN, INT32_MAX));
}

// The day number goes through the fixed form MM-DD-YYYY into the configured mask; DateDay runs the
// same two steps backwards, so both must agree on that middle form.
std::string DateText(int32_t day) {
  return ConvertDateMask(DaysToMDYStr(day), "MM-DD-YYYY", MainConfig.DATE_MASK.str());
}
int32_t DateDay(const std::string& text) {
  return MDYStrToDays(ConvertDateMask(text, MainConfig.DATE_MASK.str(), "MM-DD-YYYY"));
}
// Counts from SessionClockBase, not from SessionStartTime: the base is moved when the caller's
// time starts, so this is the time charged so far.
int32_t SessionSeconds() { return SessionNow() - SessionClockBase; }
// Halves round away from zero: 89 seconds give 1, 90 give 2 and -30 give -1.
int64_t RoundedMinutes(int64_t seconds) {
  return std::llround(static_cast<double>(seconds) / 60.0);
}
std::string EmulationName(uint8_t e) {
  return e == emTty ? "TTY" : e == emAvatar ? "AVATAR" : "ANSI";
}
// Any type other than 1, 2 or 3 is reported as JAM.
std::string BaseTypeName(uint8_t t) {
  switch (t) {
  case 1:
    return "Squish";
  case 2:
    return "Hudson";
  case 3:
    return "Fido";
  default:
    return "JAM";
  }
}
// Bytes tagged without an entry in the tag list count as one selected file.
int32_t SelectedCount() { return TagList.Count == 0 && TaggedBytes > 0 ? 1 : TagList.Count; }
// The name is split at its first blank, here and in LastName: "A B C" gives "A" and "B C", while a
// single word is all first name and leaves the last name empty.
std::string FirstName(const std::string& name) {
  const std::size_t b = name.find(' ');
  return b == std::string::npos ? name : name.substr(0, b);
}
std::string LastName(const std::string& name) {
  const std::size_t b = name.find(' ');
  return b == std::string::npos ? std::string() : name.substr(b + 1);
}
// The count is taken by reference because it is read only after open() has run; passed by value it
// would be the figure from before the opening. A cache that does not open counts as 0 records.
int32_t CacheRecords(bool (*open)(), void (*close)(), const int32_t& records) {
  if (!open())
    return 0;
  // Copied while the cache is still open, since close() may change the variable behind the
  // reference.
  const int32_t n = records;
  close();
  return n;
}

// A name that is not defined yet is passed over without an error, so the variable has to be
// defined before its first refresh.
void Set(TScriptRun& run, const char* name, const std::string& value) {
  SetScriptVariableValue(run, name, value);
}

void SetFileAreaVariables(TScriptRun& run) {
  Set(run, "$FARE", CurrentFileArea.Name.str());
  Set(run, "FADLPATH", CurrentFileArea.DlPath.str());
  Set(run, "FAULPATH", CurrentFileArea.UlPath.str());
  Set(run, "FAFILELIST", CurrentFileArea.FileList.str());
}
void SetMsgAreaVariables(TScriptRun& run) {
  Set(run, "$MARE", CurrentMsgArea.Name.str());
  Set(run, "MAADDRESS", FidoAddrToStr(CurrentMsgArea.UseAddress));
  Set(run, "MAORIGIN", CurrentMsgArea.Origin.str());
  Set(run, "MABASE", BaseTypeName(CurrentMsgArea.BaseType));
  Set(run, "MAPATH", CurrentMsgArea.BasePath.str());
  Set(run, "MABOARD", Num(CurrentMsgArea.BoardNum));
}
std::string KbLeft() {
  // The KB still allowed: the limit less what is tagged and what was fetched today. With a limit
  // of 1000, 204800 bytes tagged and 300 KB used today it is 1000 - (200 + 300) = 500. It goes
  // below zero when more is tagged than allowed. StoreUserVariable turns the same sum round for
  // $LFKB.
  return Num(int64_t{CurrentUser.DLLimitKB} - (TaggedBytes / 1024 + int64_t{CurrentUser.TodayKB}));
}

} // namespace

bool DefineScriptVariable(TScriptRun& run, const std::string& name, uint8_t kind,
                          const std::string& value, bool read_only) {
  // The name is cut to key length but not upper-cased, so callers must pass it in capitals.
  const std::string stored = name.substr(0, 20);
  // The lookup compares in capitals, the count as written; together they also catch a name stored
  // before with small letters. A duplicate leaves the first definition as it is.
  if (FindScriptVariable(run, stored) != nullptr || run.Variables.count(stored) != 0)
    return false;
  TScriptVariable v;
  v.Name = stored;
  v.Kind = kind;
  v.ReadOnly = read_only;
  v.Value = value.substr(0, 255);
  run.Variables.emplace(stored, std::move(v));
  // Looking the new entry up again shows whether scripts can reach it: a name with small letters
  // is stored as written, but searched for in capitals, and so ends in error 233.
  if (FindScriptVariable(run, stored) == nullptr)
    ScriptError(233, run);
  return true;
}

TScriptVariable* FindScriptVariable(TScriptRun& run, const std::string& name) {
  // A name already in key form is looked up directly, without making a copy; any other is cut to
  // 20 characters and upper-cased first.
  const auto it = IsUpperName(name) ? run.Variables.find(name)
                                    : run.Variables.find(UpCaseStr(name.substr(0, 20)));
  return it == run.Variables.end() ? nullptr : &it->second;
}

std::string GetScriptVariableValue(TScriptRun& run, const std::string& name) {
  const TScriptVariable* v = FindScriptVariable(run, name);
  // An undefined name raises error 352 and reads as empty text.
  if (v == nullptr) {
    ScriptError(352, run);
    return {};
  }
  // Numbers and logicals that hold no text read as 0, so arithmetic on them has a digit to work
  // with; only strings can be empty.
  if (v->Value.empty() && v->Kind != svString)
    return "0";
  return v->Value;
}

// Writes without looking at ReadOnly or Kind, which is what lets the refreshes update read-only
// variables such as $OTME. Text beyond 255 characters is dropped, and an unknown name is ignored.
void SetScriptVariableValue(TScriptRun& run, const std::string& name, const std::string& value) {
  if (TScriptVariable* v = FindScriptVariable(run, name))
    v->Value = value.substr(0, 255);
}

// Takes a snapshot: a later change of the record or the session shows in a variable only after one
// of the refresh functions has copied it.
void DefineScriptVariables(TScriptRun& run) {
  const TUserRec& u = CurrentUser;
  auto def = [&](const char* name, uint8_t kind, const std::string& value, bool ro) {
    DefineScriptVariable(run, name, kind, value, ro);
  };
  // Any non-zero byte of the record becomes "1", the one text that StoreUserVariable reads back as
  // on.
  auto flag = [](uint8_t b) { return std::string(b != 0 ? "1" : "0"); };
  constexpr bool R = true, W = false;
  def("$MORE", svLogical, flag(u.More), W);
  def("$HKEY", svLogical, flag(u.HotKeys), W);
  def("$FRAM", svLogical, flag(u.Frames), W);
  def("$FSED", svLogical, flag(u.FSEditor), W);
  def("$ETTM", svNumber,
      Num(RoundedMinutes(TransferSeconds(TaggedBytes, u.LastCPS, HookTable.HookGetConnectSpeed()))),
      R);
  def("$NODE", svNumber, Num(NodeNumber), R);
  def("$PROD", svString, VersionBanner, R);
  def("$NAME", svString, u.Name.str(), R);
  def("$BAUD", svNumber, Num(HookTable.HookGetConnectSpeed()), R);
  def("$USRS", svNumber, Num(UserCount()), R);
  def("$LOCA", svString, u.Location.str(), W);
  def("$ORGZ", svString, u.Organization.str(), W);
  def("$DAOB", svString, DateText(u.BirthDay), W);
  def("$ALAS", svString, u.Alias.str(), W);
  def("$PSWD", svString, "", W); // the password is never given to a script
  def("$HPHN", svString, u.HomePhone.str(), W);
  def("$BPHN", svString, u.BusinessPhone.str(), W);
  def("$ADR1", svString, u.Address1.str(), W);
  def("$ADR2", svString, u.Address2.str(), W);
  def("$ADR3", svString, u.Address3.str(), W);
  def("$CMNT", svString, u.Comment.str(), W);
  def("$SECR", svNumber, Num(u.Security), W);
  def("$CALN", svNumber, Num(u.Calls), W);
  def("$FLGS", svString, u.Flags.str(), W);
  def("$BBSN", svString, MainConfig.BBSNAME.str(), R);
  def("$SYSO", svString, MainConfig.SYSOP.str(), R);
  def("$LDTE", svString, DateText(u.LastCallDay), W);
  def("$LTME", svString, WordToHHMM(u.LastCallTime), W);
  def("$FDTE", svString, DateText(u.FirstCallDay), W);
  def("$DATE", svString, ConvertDateMask(TodayDMY(), "DD-MM-YYYY", MainConfig.DATE_MASK.str()), W);
  def("$TIME", svString, NowHMS(), W);
  def("$FARE", svString, CurrentFileArea.Name.str(), R);
  def("$FGRP", svString, CurrentFileGroup.Name.str(), R);
  def("$FNUM", svNumber, Num(u.FileArea), W);
  def("$FGRN", svNumber, Num(u.FileGroup), W);
  def("$MARE", svString, CurrentMsgArea.Name.str(), R);
  def("$MGRP", svString, CurrentMsgGroup.Name.str(), R);
  def("$MNUM", svNumber, Num(u.MsgArea), W);
  def("$MGRN", svNumber, Num(u.MsgGroup), W);
  def("$ULDS", svNumber, Num(u.Uploads), W);
  def("$DNLS", svNumber, Num(u.Downloads), W);
  def("$ULKB", svNumber, Num(u.UploadKB), W);
  def("$DLKB", svNumber, Num(u.DownloadKB), W);
  def("$PROT", svString, ProtocolDef.Name, W);
  def("$LINS", svNumber, Num(u.ScreenLines), W);
  def("$LANG", svString, GetPrompt(0), W);
  def("$EMUL", svString, EmulationName(u.Emulation), W);
  def("$LIMK", svNumber, Num(u.DLLimitKB), W);
  // Minutes left: with 720 seconds granted and 120 elapsed it is 600 / 60 = 10. Storing 10 at that
  // moment adds the elapsed time again, 10 * 60 + 120 = 720, so the variable reads the same
  // afterwards.
  def("$ETME", svNumber, Num(RoundedMinutes(int64_t{u.SecondsLeft} - SessionSeconds())), W);
  def("$TTME", svNumber, Num(TodayLimits.TimeLimit), R);
  def("$FNAM", svString, FirstName(u.Name.str()), R);
  def("$LNAM", svString, LastName(u.Name.str()), R);
  def("$LFKB", svNumber, KbLeft(), W);
  def("$OTME", svNumber, Num(RoundedMinutes(SessionSeconds())), R);
  def("$DLTK", svNumber, Num(u.TodayKB), R);
  def("$MSGP", svNumber, Num(u.MsgsPosted), R);
  // Whole KB, rounded: 1535 bytes count as 1, 1536 as 2.
  def("$SELK", svNumber, Num(std::lround(TaggedBytes / 1024.0)), R);
  def("$FAGR", svNumber, Num(VisibleFileAreas), R);
  def("$FAMT", svNumber, Num(CacheRecords(OpenFileAreaCache, CloseFileAreaCache, FileAreaRecords)),
      R);
  def("$FGAM", svNumber, Num(VisibleFileGroups), R);
  def("$MAGR", svNumber, Num(VisibleMsgAreas), R);
  def("$MAMT", svNumber, Num(CacheRecords(OpenMsgAreaCache, CloseMsgAreaCache, MsgAreaRecords)), R);
  def("$MGAM", svNumber, Num(VisibleMsgGroups), R);
  def("$SELN", svNumber, Num(SelectedCount()), R);
  def("ARGCOUNT", svNumber, Num(static_cast<int64_t>(run.Arguments.size())), R);
  def("CFGPATH", svString, MainConfig.PATH.str(), R);
  def("CFGPORT", svString, "COM" + Num(MainConfig.PORT), R);
  def("CFGLOG", svString, MainConfig.LOGFILE.str(), R);
  def("CFGCHATLOG", svString, MainConfig.CHAT_LOG.str(), R);
  def("CFGTRCLOG", svString, MainConfig.TRC_LOG.str(), R);
  def("CFGTEMPDIR", svString, MainConfig.TEMPDIR.str(), R);
  def("CFGFLAGSDIR", svString, MainConfig.FlagsDir.str(), R);
  def("CFGDOORDIR", svString, MainConfig.DOORINFODIR.str(), R);
  def("CFGLOGO", svString, MainConfig.LOGO.str(), R);
  def("CFGSAVETAG", svString, MainConfig.SAVE_TAG_PATH.str(), R);
  def("CFGPRIVUL", svString, MainConfig.PRIV_UPLOADS_DIR.str(), R);
  def("CFGLANGDIR", svString, MainConfig.LNG_PATH.str(), R);
  def("CFGLANGTXTPATH", svString, GetPrompt(1), R);
  def("CFGLANGVRSPATH", svString, GetPrompt(229), R);
  def("CFGLANGMNUPATH", svString, GetPrompt(2), R);
  def("CFGLANGNEWS", svString, GetPrompt(3), R);
  // Defined empty here because SetMsgAreaVariables can only fill names that exist; the call below
  // must stay behind these five lines.
  def("MAADDRESS", svString, "", R);
  def("MAORIGIN", svString, "", R);
  def("MABASE", svString, "", R);
  def("MAPATH", svString, "", R);
  def("MABOARD", svNumber, "", R);
  SetMsgAreaVariables(run);
  def("FADLPATH", svString, CurrentFileArea.DlPath.str(), R);
  def("FAULPATH", svString, CurrentFileArea.UlPath.str(), R);
  def("FAFILELIST", svString, CurrentFileArea.FileList.str(), R);
  const char* keys[] = {"KEYB_UP", "KEYB_DOWN", "KEYB_RIGHT", "KEYB_LEFT", "KEYB_HOME", "KEYB_END"};
  // Each key name stands for one control character, numbered from 1 in the order of the list:
  // KEYB_UP is character 1, KEYB_END character 6.
  for (int i = 0; i < 6; ++i)
    def(keys[i], svString, std::string(1, static_cast<char>(i + 1)), R);
  // The record's texts were typed by callers (at registration, or into an
  // earlier script).
  for (const char* name : {"$NAME", "$FNAM", "$LNAM", "$LOCA", "$ORGZ", "$ALAS", "$HPHN", "$BPHN",
                           "$ADR1", "$ADR2", "$ADR3", "$CMNT"})
    if (TScriptVariable* v = FindScriptVariable(run, name))
      v->FromCaller = true;
}

// Carries one assigned value into the caller's record, or into the session when it names an area,
// a group, a protocol or a language. Texts are cut to a fixed length and numbers brought into
// range. A name without a branch changes nothing in the record.
void StoreUserVariable(const std::string& name, const std::string& value) {
  TUserRec& u = CurrentUser;
  const std::string n = UpCaseStr(name);
  // Only the exact text "1" switches an option on; "0", an empty text and any other word switch it
  // off.
  auto on = [&] { return static_cast<uint8_t>(value == "1" ? 1 : 0); };
  if (n == "$MORE")
    u.More = on();
  else if (n == "$HKEY")
    u.HotKeys = on();
  else if (n == "$FRAM")
    u.Frames = on();
  else if (n == "$FSED")
    u.FSEditor = on();
  else if (n == "$LOCA")
    u.Location = value.substr(0, 50);
  else if (n == "$ORGZ")
    u.Organization = value.substr(0, 50);
  else if (n == "$DAOB")
    u.BirthDay = DateDay(value);
  else if (n == "$ALAS")
    u.Alias = value.substr(0, 15);
  else if (n == "$PSWD") {
    // Only a hash is kept; an empty text leaves the password as it is.
    if (!value.empty())
      SetUserPassword(u, value.substr(0, 15));
  } else if (n == "$HPHN")
    u.HomePhone = value.substr(0, 15);
  else if (n == "$BPHN")
    u.BusinessPhone = value.substr(0, 15);
  else if (n == "$ADR1")
    u.Address1 = value.substr(0, 50);
  else if (n == "$ADR2")
    u.Address2 = value.substr(0, 50);
  else if (n == "$ADR3")
    u.Address3 = value.substr(0, 50);
  else if (n == "$CMNT")
    u.Comment = value.substr(0, 80);
  else if (n == "$SECR") {
    // Brought into 16 bits before the cast, which would otherwise wrap: 65536 would become level
    // 0.
    const auto level = static_cast<uint16_t>(Clamped(value, 0, 65535));
    // The limits are worked out again only for a real change; writing back the same level leaves
    // them alone.
    if (level != u.Security) {
      u.Security = level;
      HookTable.HookRecalcLimits();
    }
  } else if (n == "$CALN")
    u.Calls = Int32Of(value);
  else if (n == "$FLGS")
    u.Flags = value.substr(0, 35);
  else if (n == "$LDTE")
    u.LastCallDay = DateDay(value);
  else if (n == "$LTME")
    u.LastCallTime = HHMMStrToWord(value);
  else if (n == "$FDTE")
    u.FirstCallDay = DateDay(value);
  else if (n == "$FNUM")
    SetCurrentFileArea(static_cast<int32_t>(Clamped(value, 0, 65535)));
  else if (n == "$FGRN")
    SetCurrentFileGroup(static_cast<int32_t>(Clamped(value, 0, 65535)));
  else if (n == "$MNUM")
    SetCurrentMsgArea(static_cast<int32_t>(Clamped(value, 0, 65535)));
  else if (n == "$MGRN")
    SetCurrentMsgGroup(static_cast<int32_t>(Clamped(value, 0, 65535)));
  else if (n == "$ULDS")
    u.Uploads = Int32Of(value);
  else if (n == "$DNLS")
    u.Downloads = Int32Of(value);
  else if (n == "$ULKB")
    u.UploadKB = Int32Of(value);
  else if (n == "$DLKB")
    u.DownloadKB = Int32Of(value);
  else if (n == "$PROT")
    HookTable.HookSelectProtocol(value.empty() ? '\0' : value[0]);
  else if (n == "$LINS")
    u.ScreenLines = static_cast<uint8_t>(Clamped(value, 0, 255));
  else if (n == "$LANG") {
    // Only a language file of the language directory: no path of its own.
    const std::string file = LoCaseStr(TrimSpaces(value));
    if (!file.empty() && file.find_first_of("/\\") == std::string::npos && file != "." &&
        file != "..") {
      const std::string path = BuildFileName(file, "lng", MainConfig.LNG_PATH.str());
      // The record takes the new language only once its file has loaded, so a misspelt name leaves
      // the old choice standing.
      if (!path.empty() && LoadLanguage(LangPrompts, ResolvePath(path)))
        u.Language = TrimSpaces(value).substr(0, 8);
    }
  } else if (n == "$EMUL") {
    // A word other than the three leaves the emulation as it was.
    const std::string e = UpCaseStr(TrimSpaces(value));
    if (e == "ANSI")
      u.Emulation = emAnsi;
    else if (e == "TTY")
      u.Emulation = emTty;
    else if (e == "AVATAR")
      u.Emulation = emAvatar;
    SetShowFileFilter();
  } else if (n == "$LIMK")
    u.DLLimitKB = Int32Of(value);
  else if (n == "$ETME")
    u.SecondsLeft = Clamp32(Clamped(value, INT32_MIN, INT32_MAX) * 60 + SessionSeconds());
  else if (n == "$LFKB")
    u.DLLimitKB = Clamp32(Clamped(value, INT32_MIN, INT32_MAX) + u.TodayKB + TaggedBytes / 1024);
  // The prompts show the same fields as macros, so these are renewed whatever was stored.
  RefreshUserMacros();
}

// To be called with the name just stored: selecting an area or group, or changing the level, also
// changes other variables. Names outside this list need no copying back.
void RefreshAreaVariables(const std::string& name, TScriptRun& run) {
  const std::string n = UpCaseStr(name);
  if (n == "$FNUM") {
    SetFileAreaVariables(run);
  } else if (n == "$MNUM") {
    SetMsgAreaVariables(run);
  } else if (n == "$FGRN") {
    // A new group brings its own name and another number of visible areas.
    Set(run, "$FGRP", CurrentFileGroup.Name.str());
    Set(run, "$FAGR", Num(VisibleFileAreas));
  } else if (n == "$MGRN") {
    Set(run, "$MGRP", CurrentMsgGroup.Name.str());
    Set(run, "$MAGR", Num(VisibleMsgAreas));
  } else if (n == "$SECR") {
    // StoreUserVariable has the limits worked out again when the level changes, so both KB figures
    // are read afresh.
    Set(run, "$LFKB", KbLeft());
    Set(run, "$LIMK", Num(CurrentUser.DLLimitKB));
  } else if (n == "$PROT") {
    // The script assigns a selection letter, but the variable is to show the name of the protocol
    // now in force, also when the selection changed nothing.
    Set(run, "$PROT", ProtocolDef.Name);
  }
}

// Copies the figures that move by themselves, through the clock, transfers and tagging; a script
// that waits or transfers sees old values until this has run.
void RefreshClockVariables(TScriptRun& run) {
  const TUserRec& u = CurrentUser;
  Set(run, "$TIME", NowHMS());
  Set(run, "$ETME", Num(RoundedMinutes(int64_t{u.SecondsLeft} - SessionSeconds())));
  Set(run, "$TTME", Num(TodayLimits.TimeLimit));
  Set(run, "$OTME", Num(RoundedMinutes(SessionSeconds())));
  Set(run, "$SELK", Num(std::lround(TaggedBytes / 1024.0)));
  Set(run, "$SELN", Num(SelectedCount()));
  Set(run, "$ULKB", Num(u.UploadKB));
  Set(run, "$DLKB", Num(u.DownloadKB));
  Set(run, "$DLTK", Num(u.TodayKB));
  Set(run, "$ULDS", Num(u.Uploads));
  Set(run, "$DNLS", Num(u.Downloads));
  RefreshUserMacros();
}

} // namespace vel
