// iEMSI: the interactive EMSI logon and the sysop's window of its progress.
#include "line/iemsi.h"

#include <algorithm>
#include <cstdio>

#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/window/sysop_dialogs.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace vel {

// ---- packets ----

std::string EmsiCrcField(std::string_view name, std::string_view length_field,
                         std::string_view data) {
  std::string all;
  all.reserve(name.size() + length_field.size() + data.size());
  all.append(name).append(length_field).append(data);
  return LongToHex(StrCrc32(all));
}

std::string BuildEmsiPacket(std::string_view name, std::string_view data) {
  const std::string length =
      WordToHex(static_cast<uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF)));
  std::string p = "**";
  p.append(name).append(length).append(data);
  p += EmsiCrcField(name, length, data);
  p += '\r';
  return p;
}

namespace {

// A value of this system inside a packet field: the bytes that would end
// the field or the packet, or start an escape, travel as escapes.  Cut to
// `limit` characters without breaking an escape.
std::string EscapeField(std::string_view s, std::size_t limit) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    const std::string piece = (c < 32 || c == 127 || ch == '{' || ch == '}' || ch == '\\')
                                  ? "\\" + ByteToHex(c)
                                  : std::string(1, ch);
    if (out.size() + piece.size() > limit)
      break;
    out += piece;
  }
  return out;
}

bool IsHexDigit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

uint32_t HexValue(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s)
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

} // namespace

std::string BuildIsiData(uint32_t local_unix_time) {
  std::string d = "{" + EscapeField(VersionBanner, 50) + "}";
  d += "{" + EscapeField(MainConfig.BBSNAME.str(), 50) + "}";
  d += "{" + EscapeField(MainConfig.SYSTEM_LOCATION.str(), 50) + "}";
  d += "{" + EscapeField(MainConfig.SYSOP.str(), 50) + "}";
  d += "{" + LongToHex(local_unix_time) + "}";
  d += "{Interactive EMSI logon}";
  d += "{\\01}{}";
  return d;
}

TIciRead ReadIciPacket(const TEmsiByteSource& next, std::string& data) {
  data.clear();
  std::string length;
  while (length.size() < 4) {
    const int c = next();
    if (c < 0)
      return TIciRead::Incomplete;
    if (!IsHexDigit(c))
      return TIciRead::BadLength;
    length += static_cast<char>(c);
  }
  const uint32_t n = HexValue(length);
  if (n > kMaxIciData)
    return TIciRead::BadLength;
  data.reserve(n);
  while (data.size() < n) {
    const int c = next();
    if (c < 0)
      return TIciRead::Incomplete;
    data += static_cast<char>(c);
  }
  std::string crc;
  while (crc.size() < 8) {
    const int c = next();
    if (c < 0)
      return TIciRead::Incomplete;
    crc += static_cast<char>(c);
  }
  next(); // the carriage return
  return crc == EmsiCrcField("EMSI_ICI", length, data) ? TIciRead::Ok : TIciRead::BadCrc;
}

bool FindIciStart(const TEmsiByteSource& next, std::size_t limit) {
  const std::string want = kEmsiIci;
  std::string window;
  for (std::size_t i = 0; i < limit; ++i) {
    const int c = next();
    if (c < 0)
      return false;
    window += UpCaseCyr(static_cast<char>(c));
    if (window.size() > want.size())
      window.erase(0, 1);
    if (window == want)
      return true;
  }
  return false;
}

// ---- the caller's fields ----

std::vector<std::string> SplitEmsiFields(std::string_view data, std::size_t count) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (out.size() < count) {
    const std::size_t open = data.find('{', pos);
    if (open == std::string_view::npos)
      break;
    const std::size_t close = data.find('}', open + 1);
    const std::string_view f = data.substr(
        open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    out.emplace_back(f.substr(0, kIciFieldChars));
    if (close == std::string_view::npos)
      break;
    pos = close + 1;
  }
  return out;
}

namespace {

std::string WithoutControls(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 32 && c != 127)
      out += ch;
  }
  return out;
}

bool NameChar(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  return ch == ' ' || ch == ',' || ch == '-' || ch == '.' || (ch >= 'A' && ch <= 'Z') ||
         (ch >= 'a' && ch <= 'z') || (c >= 0x80 && c <= 0xAF) || (c >= 0xE0 && c <= 0xF5);
}

bool Contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// A birth date given as hexadecimal Unix time; 0 (no date) for an empty or
// unreadable field, and for the zero a terminal without one sends.
int32_t BirthDayOf(std::string_view f) {
  if (f.empty() || f.size() > 8 || !std::all_of(f.begin(), f.end(), IsHexDigit))
    return 0;
  const uint32_t t = HexValue(f);
  if (t == 0)
    return 0;
  const TDateTimeRec dt = UnixToDateTimeRec(t);
  char mdy[16];
  std::snprintf(mdy, sizeof mdy, "%02u-%02u-%04u", dt.Month % 100u, dt.Day % 100u,
                dt.Year % 10000u);
  return MDYStrToDays(mdy);
}

// The screen lines of a terminal definition "ANSI,25,80,0".
uint8_t ScreenLinesOf(std::string_view f) {
  const std::size_t first = f.find(',');
  if (first == std::string_view::npos)
    return 24;
  const std::size_t second = f.find(',', first + 1);
  std::string_view n = f.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                            : second - first - 1);
  n = n.substr(0, 3);
  if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 24;
  const int v = StrToIntDef0(n);
  return v == 0 || v > 255 ? 24 : static_cast<uint8_t>(v);
}

// A birth date a caller could have typed under the date mask: written in
// the mask, it reads back as the same day (a two-digit year keeps its
// century).
bool TypableBirthDay(int32_t day, std::string_view mask) {
  int dd = 0, mm = 0, yy = 0;
  DaysToDMY(day, dd, mm, yy);
  TDateTimeRec t{};
  t.Day = static_cast<uint16_t>(dd);
  t.Month = static_cast<uint16_t>(mm);
  t.Year = static_cast<uint16_t>(yy);
  const std::string text = FormatDateMask(t, mask);
  if (!ValidDateMask(text, mask))
    return false;
  int m = 0, d = 0, y = 0;
  ParseDateMask(text, mask, m, d, y);
  return DMYToDays(d, m, ExpandYear(y)) == day;
}

} // namespace

TIemsiUserInfo ReadIemsiFields(std::string_view data, bool capitalize_names,
                               std::size_t min_password) {
  std::vector<std::string> f = SplitEmsiFields(data, 12);
  f.resize(12);
  TIemsiUserInfo u;
  std::string name = WithoutControls(UnescapeHex(f[0]));
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !NameChar(c); }),
             name.end());
  name = TrimSpaces(NormalizeSpaces(name));
  if (capitalize_names)
    name = ProperCase(name);
  u.Name = name.substr(0, 36);
  auto refuse = [&u](const char* field, std::string& value) {
    u.Refused.push_back(std::string(field) + ": " + value);
    value.clear();
  };
  u.Location = WithoutControls(UnescapeHex(f[2])).substr(0, 50);
  // A location naming a screen file or a script would run it wherever the
  // location is written with macros: refused as a typed answer is.
  const std::string up = UpCaseStr(u.Location);
  if (Contains(up, "$EXEC") || Contains(up, "$FILE"))
    refuse("location", u.Location);
  u.DataPhone = WithoutControls(f[3]).substr(0, 15);
  u.VoicePhone = WithoutControls(f[4]).substr(0, 15);
  if (!u.DataPhone.empty() && !IsValidPhone(u.DataPhone))
    refuse("data phone", u.DataPhone);
  if (!u.VoicePhone.empty() && !IsValidPhone(u.VoicePhone))
    refuse("voice phone", u.VoicePhone);
  u.Password = WithoutControls(f[5]).substr(0, 15);
  if (u.Password.size() < min_password)
    u.Password.clear();
  u.BirthDay = BirthDayOf(WithoutControls(f[6]));
  if (u.BirthDay != 0 && !TypableBirthDay(u.BirthDay, MainConfig.DATE_MASK.str())) {
    std::string sent = WithoutControls(f[6]).substr(0, 8);
    refuse("birth date", sent);
    u.BirthDay = 0;
  }
  const std::string term = WithoutControls(f[7]);
  u.Emulation = Contains(term, "TTY") ? 1 : 0;
  u.ScreenLines = ScreenLinesOf(term);
  const std::string& req = f[10];
  u.More = Contains(req, "MORE");
  u.WantsMail = Contains(req, "MAIL");
  u.WantsFiles = Contains(req, "FILE");
  u.HotKeys = Contains(req, "HOT");
  u.Software = WithoutControls(UnescapeHex(f[11])).substr(0, 50);
  std::fill(f[5].begin(), f[5].end(), '\0');
  return u;
}

void ParseIemsiIci(const std::string& data) {
  TIemsiUserInfo i =
      ReadIemsiFields(data, MainConfig.CAPITALIZENAMES != 0, MainConfig.PASSWORD_LENGTH);
  TUserRec& u = CurrentUser;
  u.Name = i.Name;
  u.Location = i.Location;
  u.BusinessPhone = i.DataPhone;
  u.HomePhone = i.VoicePhone;
  u.BirthDay = i.BirthDay;
  u.Emulation = i.Emulation;
  u.ScreenLines = i.ScreenLines;
  u.More = i.More ? 1 : 0;
  u.HotKeys = i.HotKeys ? 1 : 0;
  IemsiState.WantsMail = i.WantsMail;
  IemsiState.WantsFiles = i.WantsFiles;
  IemsiState.Software = i.Software;
  WipeIemsiPassword();
  IemsiState.Password = std::move(i.Password);
  std::fill(i.Password.begin(), i.Password.end(), '\0');
  for (const std::string& r : i.Refused)
    LogWrite(lvCall, "IEMSI field left out, as a typed answer would be refused: " + r);
  ShowIemsiUser();
}

void ShowIemsiUser() {
  const TUserRec& u = CurrentUser;
  std::string birth;
  if (u.BirthDay != 0 && u.BirthDay != kNoDate)
    birth = ConvertDateMask(DaysToMDYStr(u.BirthDay), "MM-DD-YYYY", MainConfig.DATE_MASK.str());
  TEmsiBox& b = EmsiBox();
  b.Name->Caption = u.Name.str();
  b.Location->Caption = u.Location.str();
  b.DataPhone->Caption = u.BusinessPhone.str();
  b.VoicePhone->Caption = u.HomePhone.str();
  b.Password->Caption = std::string(IemsiState.Password.size(), '*');
  b.Birthdate->Caption = birth;
  b.Software->Caption = IemsiState.Software;
  b.Dialog.Changed();
  if (b.Shown && plat::DialogHost() != nullptr)
    plat::DialogHost()->DialogChanged(b.Dialog);
  LogWrite(lvCall, GetMessageText(178));
  LogWrite(lvCall, GetMessageText(181) + u.Name.str());
  LogWrite(lvCall, GetMessageText(182) + u.Location.str());
  LogWrite(lvCall, GetMessageText(183) + u.BusinessPhone.str());
  LogWrite(lvCall, GetMessageText(184) + u.HomePhone.str());
  LogWrite(lvCall, GetMessageText(186) + birth);
  LogWrite(lvCall, GetMessageText(187) + IemsiState.Software);
}

std::string TakeIemsiPassword() {
  std::string p = IemsiState.Password;
  WipeIemsiPassword();
  return p;
}

void WipeIemsiPassword() {
  std::fill(IemsiState.Password.begin(), IemsiState.Password.end(), '\0');
  IemsiState.Password.clear();
}

// ---- the exchange ----

namespace {

bool g_ran = false;

// The rest of a packet, or the terminal's resend after a refusal, comes at
// once from a terminal program; these bound what a silent or broken one
// costs.
constexpr int32_t kPacketWaitMs = 10000;
constexpr int32_t kAnswerWaitMs = 8000;
constexpr std::size_t kResendScanLimit = 8192;

// The port's bytes until the time given from now is up.
TEmsiByteSource PortBytesFor(int32_t ms) {
  const int64_t end = plat::Clock().MonotonicMs() + ms;
  return [end]() -> int {
    const int64_t left = end - plat::Clock().MonotonicMs();
    return left <= 0 ? -1 : PortGetCharWait(static_cast<int32_t>(left));
  };
}

bool LineGone() { return plat::Application().Terminated() || !PortCarrier(); }

// The window stays up a moment for the sysop to read; nobody waits for it
// where no window is drawn.
void BoxPause(int32_t ms) {
  if (!EmsiBox().Shown || plat::DialogHost() == nullptr)
    return;
  plat::TApplication& app = plat::Application();
  const int64_t end = plat::Clock().MonotonicMs() + ms;
  while (!app.Terminated() && plat::Clock().MonotonicMs() < end)
    app.HandleMessage(50);
}

// A modem's carrier may drop for a moment on a noisy line: it has two
// seconds to come back before the exchange ends.
bool CarrierBack() {
  plat::TApplication& app = plat::Application();
  const int64_t end = plat::Clock().MonotonicMs() + 2000;
  while (!app.Terminated() && !PortCarrier() && plat::Clock().MonotonicMs() < end)
    app.HandleMessage(50);
  return !app.Terminated() && PortCarrier();
}

uint32_t LocalUnixNow() {
  const plat::TLocalTime t = plat::Clock().LocalNow();
  TDateTimeRec dt;
  dt.Year = static_cast<uint16_t>(t.Year);
  dt.Month = static_cast<uint16_t>(t.Month);
  dt.Day = static_cast<uint16_t>(t.Day);
  dt.Hour = static_cast<uint16_t>(t.Hour);
  dt.Min = static_cast<uint16_t>(t.Minute);
  dt.Sec = static_cast<uint16_t>(t.Second);
  return DateTimeRecToUnix(dt);
}

// The exchange ended without a logon: the caller goes on at the name prompt.
void Failed(bool told) {
  CurrentUser.Name = "";
  IemsiState.IemsiLogon = false;
  IemsiState.IemsiPrompt = false;
  WipeIemsiPassword();
  if (told) {
    AddIemsiProgress(GetMessageText(177));
    BoxPause(3000);
    LogWrite(lvError, GetMessageText(177));
  }
  HideIemsiBox();
}

void SendLine(const char* packet) { PortPutString(std::string(packet) + "\r"); }

// Reads the terminal's packet, refusing damaged ones; false when the
// exchange ended.
bool ReceiveIci(std::string& data) {
  for (int attempts = 0;; ++attempts) {
    if (attempts > 3) {
      SendLine(kEmsiIir);
      Failed(true); // logged as every other failed exchange, so the sysop sees each
      return false;
    }
    // The first packet's "**EMSI_ICI" was the line editor's; a resend
    // brings its own.
    if (attempts > 0 && !FindIciStart(PortBytesFor(kPacketWaitMs), kResendScanLimit)) {
      if (LineGone()) {
        Failed(false);
        return false;
      }
      SendLine(kEmsiIir);
      Failed(true);
      return false;
    }
    AddIemsiProgress(GetMessageText(180));
    // No fixed wait for the packet: each read waits for its byte, so a slow
    // line's packet is never read before it has come.
    const TIciRead r = ReadIciPacket(PortBytesFor(kPacketWaitMs), data);
    if (r == TIciRead::Ok)
      return true;
    if (LineGone()) {
      Failed(false);
      return false;
    }
    SendLine(kEmsiNak);
  }
}

} // namespace

bool IemsiSessionRan() { return g_ran; }

void RunIemsiSession() {
  g_ran = true;
  IemsiState.IemsiLogon = false;
  WipeIemsiPassword();
  ShowIemsiBox();
  AddIemsiProgress(GetMessageText(176));
  LogWrite(lvCall, GetMessageText(176));
  std::string data;
  if (!ReceiveIci(data))
    return;
  const std::string isi = BuildEmsiPacket("EMSI_ISI", BuildIsiData(LocalUnixNow()));
  TCharSet cr;
  cr.add('\r');
  for (int attempts = 0; attempts < 3; ++attempts) {
    AddIemsiProgress(GetMessageText(179));
    PortPutString(isi);
    std::string answer;
    const int first = PortGetCharWait(kAnswerWaitMs);
    if (first >= 0) {
      answer += static_cast<char>(first);
      if (first != '\r')
        answer += PortReadUntil(cr, 254, kPacketWaitMs);
    }
    if (LineGone() && !CarrierBack()) {
      Failed(false); // the watchdog ends the call
      return;
    }
    answer = UpCaseStr(answer);
    if (Contains(answer, std::string(kEmsiAck) + "\r")) {
      PortReadUntil(cr, 255, kAnswerWaitMs); // the terminal says it twice
      AddIemsiProgress(GetMessageText(178));
      ParseIemsiIci(data);
      IemsiState.IemsiLogon = true;
      BoxPause(3000);
      HideIemsiBox();
      return;
    }
    if (Contains(answer, kEmsiIir))
      break;
  }
  Failed(true);
}

// ---- the sysop's window ----

TEmsiBox::TEmsiBox() : Dialog("IEMSI", 62, 20) {
  using plat::TLabel;
  GroupBox1 = &Dialog.Add<TLabel>(1, 1, 60, FormText(189, " Remote system parameters "));
  struct Row {
    TLabel** caption;
    TLabel** value;
    int number;
    const char* fallback;
  } rows[] = {{&Label1, &Name, 181, "User's name"},     {&Label2, &Location, 182, "Location"},
              {&Label3, &DataPhone, 183, "Data Phone"}, {&Label4, &VoicePhone, 184, "Voice Phone"},
              {&Label5, &Password, 185, "Password"},    {&Label6, &Birthdate, 186, "Birthdate"},
              {&Label7, &Software, 187, "SoftWare"}};
  int y = 2;
  for (const Row& r : rows) {
    *r.caption = &Dialog.Add<TLabel>(3, y, 16, FormText(r.number, r.fallback, true));
    Dialog.Add<TLabel>(19, y, 2, ":");
    *r.value = &Dialog.Add<TLabel>(21, y, 38);
    ++y;
  }
  GroupBox2 = &Dialog.Add<TLabel>(1, 10, 60, FormText(188, " IEMSI session progress "));
  Memo1 = &Dialog.Add<plat::TMemo>(2, 11, 58);
  Memo1->H = 5;
  Memo1->OnEnter = [this] { Memo1Enter(); };
  Status = &Dialog.Add<TLabel>(2, 17, 58, "Negotating IEMSI session ...");
}

// The memo is never edited: the focus goes to another control, and where
// none can take it the memo keeps it, read-only as it is.
void TEmsiBox::Memo1Enter() {
  for (const auto& c : Dialog.Controls())
    if (c.get() != Memo1 && c->CanFocus()) {
      Dialog.SetFocus(*c);
      return;
    }
}

TEmsiBox& EmsiBox() {
  static TEmsiBox box;
  return box;
}

void AddIemsiProgress(const std::string& text) {
  const plat::TLocalTime t = plat::Clock().LocalNow();
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", t.Hour % 100, t.Minute % 100);
  TEmsiBox& b = EmsiBox();
  b.Memo1->Lines.push_back(std::string(hm) + " " + text);
  b.Memo1->TopLine = std::max(0, static_cast<int>(b.Memo1->Lines.size()) - b.Memo1->H);
  if (b.Shown && plat::DialogHost() != nullptr)
    plat::DialogHost()->DialogChanged(b.Dialog);
}

void ShowIemsiBox() {
  TEmsiBox& b = EmsiBox();
  if (b.Shown)
    return;
  b.Memo1->Lines.clear();
  b.Memo1->TopLine = 0;
  for (plat::TLabel* l :
       {b.Name, b.Location, b.DataPhone, b.VoicePhone, b.Password, b.Birthdate, b.Software})
    l->Caption.clear();
  b.Shown = true;
  if (plat::DialogHost() != nullptr)
    plat::DialogHost()->DialogOpened(b.Dialog);
}

void HideIemsiBox() {
  TEmsiBox& b = EmsiBox();
  if (b.Shown && plat::DialogHost() != nullptr)
    plat::DialogHost()->DialogClosed(b.Dialog);
  b.Shown = false;
  IemsiState.IemsiPrompt = false;
}

} // namespace vel
