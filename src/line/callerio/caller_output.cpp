// Unit VelInOut.
#include "line/callerio/caller_output.h"

#include <algorithm>
#include <cstring>

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/terminal/console.h"

namespace vel {

bool PauseCodesOn = true;

namespace {

constexpr char CtrlV = 22, CtrlY = 25;
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kPieceMax = 255;
constexpr std::size_t kRawPieceMax = 16384;

// The characters a "$FILE:" or "$EXEC:" name may hold.
constexpr TCharSet kFileNameChars{"!#$%&'()-.0123456789:@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                  "abcdefghijklmnopqrstuvwxyz{}~"};

// "00".."15": the colour number, else -1.
int ColorNumber(const std::string& pair) {
  if (pair.size() != 2 || pair[0] < '0' || pair[0] > '1' || pair[1] < '0' || pair[1] > '9')
    return -1;
  int n = (pair[0] - '0') * 10 + (pair[1] - '0');
  return n <= 15 ? n : -1;
}

} // namespace

TMacroOutput::~TMacroOutput() { delete own_dict_; }

void TMacroOutput::Init(TCharProc remote_char, TCharProc local_char, TStringProc remote_string,
                        TStringProc local_string, TColorProc color_code, TStringProc file_handler,
                        TStringProc exec_handler, uint16_t capacity, const uint8_t* xlat_table,
                        bool translate_on, TMacroDict* dict) {
  RemoteChar = std::move(remote_char);
  LocalChar = std::move(local_char);
  RemoteString = std::move(remote_string);
  LocalString = std::move(local_string);
  ColorCode = std::move(color_code);
  FileHandler = std::move(file_handler);
  ExecHandler = std::move(exec_handler);
  if (capacity < 512)
    capacity = 512;
  Buffer.assign(capacity, '\0');
  BufferMax = static_cast<uint16_t>(capacity - 1);
  BufferLen = 0;
  for (int i = 0; i < 256; ++i)
    XlatTable[i] = xlat_table != nullptr ? xlat_table[i] : static_cast<uint8_t>(i);
  TranslateOn = translate_on;
  BufferOn();
  if (dict == nullptr) {
    delete own_dict_;
    own_dict_ = new TMacroDict;
    dict = own_dict_;
  }
  Dict = dict;
  MacrosOn = FgCodesOn = BgCodesOn = LocalOn = RemoteOn = true;
  MacroPending = DollarSeen = FgSeen = BgSeen = false;
  FileSeen = ExecSeen = ExecNaming = FileNaming = false;
  Collect.clear();
  MacroValue.clear();
  FileName.clear();
  ExecName.clear();
  PadCount = KeyLength = 0;
  Attr = CurrentColorAttr;
}

bool TMacroOutput::Avatar() const { return CurrentUser.Emulation == 2; }

void TMacroOutput::FlushUnbuffered() {
  Flush();
  Buffered = false;
}

void TMacroOutput::CallHandler(const TStringProc& handler, std::string& name) {
  std::string taken;
  taken.swap(name);
  if (handler)
    handler(taken);
}

void TMacroOutput::Flush() {
  if (BufferLen == 0)
    return;
  const bool saved = Buffered;
  Buffered = false;
  // The text is taken out before it is delivered: a pause inside the
  // delivery waits for a key, and what that wait writes (a BEL echoed) goes
  // through this processor again and must find an empty buffer.
  std::string text(Buffer.data(), BufferLen);
  BufferLen = 0;
  // Outside AVATAR a piece's end means nothing to either target (the pause
  // codes split the text wherever they stand), so the buffer goes whole.
  if (!Avatar())
    WriteStr(text);
  else
    for (std::size_t at = 0; at < text.size(); at += kPieceMax)
      WriteStr(text.substr(at, kPieceMax));
  // A reference whose name was still being gathered comes after the text
  // that preceded it.
  if (!ExecName.empty()) {
    ExecSeen = ExecNaming = false;
    CallHandler(ExecHandler, ExecName);
  }
  if (!FileName.empty()) {
    FileSeen = FileNaming = false;
    CallHandler(FileHandler, FileName);
  }
  Buffered = saved;
}

std::string TMacroOutput::TranslateForRemote(std::string_view s) const {
  std::string out(s);
  if (TranslateOn)
    for (char& c : out)
      c = static_cast<char>(XlatTable[static_cast<uint8_t>(c)]);
  return out;
}

void TMacroOutput::RouteChar(char ch) {
  if (Buffered) {
    if (static_cast<uint32_t>(BufferLen) == static_cast<uint32_t>(BufferMax) + 1)
      Flush();
    Buffer[BufferLen++] = ch;
    return;
  }
  const bool avatar = Avatar();
  // For an AVATAR caller ^A is part of the terminal's commands: it is sent,
  // and the local interpreter makes the pause once the caller has it.
  if (ch == kPauseCode && PauseCodesOn && !avatar) {
    HookTable.HookWaitForEnter();
    return;
  }
  const char remote = TranslateOn ? static_cast<char>(XlatTable[static_cast<uint8_t>(ch)]) : ch;
  if (avatar && RemoteOn && RemoteChar)
    RemoteChar(remote);
  if (LocalOn && LocalChar)
    LocalChar(ch);
  if (!avatar && RemoteOn && RemoteChar)
    RemoteChar(remote);
}

void TMacroOutput::RouteRun(std::string_view run) {
  while (!run.empty()) {
    if (!Buffered) {
      RouteChar(run.front());
      run.remove_prefix(1);
      continue;
    }
    if (static_cast<uint32_t>(BufferLen) == static_cast<uint32_t>(BufferMax) + 1)
      Flush();
    const std::size_t n =
        std::min<std::size_t>(run.size(), static_cast<std::size_t>(BufferMax) + 1 - BufferLen);
    std::copy_n(run.data(), n, Buffer.data() + BufferLen);
    BufferLen = static_cast<uint16_t>(BufferLen + n);
    run.remove_prefix(n);
  }
}

void TMacroOutput::PutText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Outside every gathering a character that starts no code is routed as
    // it is (the last step of PutChar).
    if (!Gathering() && (LocalOn || RemoteOn)) {
      std::size_t j = s.size();
      if (!FgCodesOn && !BgCodesOn) {
        // A screen file: only "$" starts anything.
        if (MacrosOn)
          if (const void* at = std::memchr(s.data() + i, '$', s.size() - i))
            j = static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
      } else {
        for (j = i; j < s.size(); ++j) {
          const char c = s[j];
          if ((c == '$' && MacrosOn) || (c == '\\' && FgCodesOn) || (c == '%' && BgCodesOn))
            break;
        }
      }
      if (j > i) {
        RouteRun(s.substr(i, j - i));
        i = j;
        continue;
      }
    }
    PutChar(s[i++]);
  }
}

void TMacroOutput::DeliverRemote(std::string_view piece) {
  if (RemoteOn && RemoteString && !piece.empty())
    RemoteString(TranslateForRemote(piece));
}

// A whole piece needs no copy on its way to either target.  The caller is
// served first: nothing the console draws changes what the caller is sent,
// and the line works on the piece while the console catches up.
void TMacroOutput::DeliverLocal(const std::string& piece) {
  if (RemoteOn && RemoteString && !piece.empty()) {
    if (TranslateOn)
      RemoteString(TranslateForRemote(piece));
    else
      RemoteString(piece);
  }
  if (LocalOn && LocalString)
    LocalString(piece);
}

void TMacroOutput::CatchUpRemote() {
  if (avatar_piece_ == nullptr)
    return;
  const std::size_t upto = std::min(local_pos_ + 1, avatar_piece_->size());
  if (upto > remote_sent_) {
    DeliverRemote(std::string_view(*avatar_piece_).substr(remote_sent_, upto - remote_sent_));
    remote_sent_ = upto;
  }
}

void TMacroOutput::WriteStr(const std::string& text) {
  if (Avatar()) {
    // Not split: ^A belongs to the AVATAR commands.  The local interpreter
    // pauses on a bare ^A; it gets the text character by character so that
    // the caller is first sent everything up to the pause (CatchUpRemote).
    if (LocalOn && LocalChar && RemoteOn && RemoteString) {
      const std::string* saved_piece = avatar_piece_;
      const std::size_t saved_pos = local_pos_, saved_sent = remote_sent_;
      avatar_piece_ = &text;
      remote_sent_ = 0;
      for (local_pos_ = 0; local_pos_ < text.size(); ++local_pos_)
        LocalChar(text[local_pos_]);
      DeliverRemote(std::string_view(text).substr(std::min(remote_sent_, text.size())));
      avatar_piece_ = saved_piece;
      local_pos_ = saved_pos;
      remote_sent_ = saved_sent;
      return;
    }
    if (LocalOn && LocalString)
      LocalString(text);
    DeliverRemote(text);
    return;
  }
  std::string_view rest(text);
  if (rest.find(kPauseCode) == std::string_view::npos) {
    DeliverLocal(text);
    if (!text.empty())
      after_ctrl_v_ = text.back() == CtrlV;
    return;
  }
  for (;;) {
    const std::size_t p = rest.find(kPauseCode);
    const std::string piece(rest.substr(0, p));
    DeliverLocal(piece);
    if (!piece.empty())
      after_ctrl_v_ = piece.back() == CtrlV;
    if (p == std::string_view::npos)
      return;
    rest.remove_prefix(p + 1);
    const bool avatar_code = after_ctrl_v_;
    after_ctrl_v_ = false;
    if (!PauseCodesOn)
      continue; // the ^A is dropped
    // Only a ^V before it makes a ^A part of an AVATAR command; one first in
    // a write or right after another is a pause too, never a raw control
    // byte for the caller, wherever a long text was cut into writes.
    if (!avatar_code) {
      HookTable.HookWaitForEnter();
    } else {
      if (LocalOn && LocalChar)
        LocalChar(kPauseCode);
      if (RemoteOn && RemoteChar)
        RemoteChar(TranslateForRemote(std::string(1, kPauseCode))[0]);
    }
  }
}

void TMacroOutput::EndMacro() {
  if (PadCount != 0)
    ++PadCount;
  MacroPending = false;
  int32_t width = PadCount;
  std::string value;
  value.swap(MacroValue);
  const int32_t key_length = KeyLength;
  PadCount = KeyLength = 0;
  if (width == 0) {
    for (char c : value)
      RouteChar(c);
    return;
  }
  width += key_length;
  if (static_cast<int32_t>(value.size()) >= width) {
    for (int32_t i = 0; i < width; ++i)
      RouteChar(value[static_cast<std::size_t>(i)]);
    return;
  }
  for (char c : value)
    RouteChar(c);
  for (int32_t i = static_cast<int32_t>(value.size()); i < width; ++i)
    PutChar(' ');
}

void TMacroOutput::PutChar(char ch) {
  // No target: the character is dropped and no state changes.
  if (!LocalOn && !RemoteOn)
    return;

  // Padding letters after a macro key.
  if (MacroPending) {
    bool ends = true;
    if (Avatar()) {
      if (PadCount < 254 && ch == 'X') {
        ++PadCount;
        return;
      }
      if (PadCount == 255) {
        if (ch == 'X') {
          PadCount = 254;
          return;
        }
        PadCount = 0;
        EndMacro();
        RouteChar(CtrlY);
        RouteChar(ch);
        return;
      }
      if (ch == CtrlY && PadCount == 0) {
        PadCount = 255;
        return;
      }
      if (PadCount == 254) {
        PadCount = static_cast<uint8_t>(ch);
        return;
      }
    } else if (ch == 'X') {
      ++PadCount;
      ends = false;
    }
    if (!ends)
      return;
    EndMacro();
  }

  // "$FILE:" and its name.
  if (FileNaming) {
    if (kFileNameChars.has(ch) && FileName.size() < kNameMax) {
      FileName += ch;
      return;
    }
    if (kFileNameChars.has(ch))
      return; // a name past 255 characters loses the rest
    FileNaming = false;
    if (FileHandler) {
      std::string name;
      name.swap(FileName);
      const bool saved = Buffered;
      Flush();
      FileHandler(name);
      Buffered = saved;
    }
    RouteChar(ch);
    return;
  }
  if (FileSeen) {
    if (ch == ':') {
      FileNaming = true;
      FileName.clear();
      FileSeen = DollarSeen = false;
      Collect.clear();
      return;
    }
    FileSeen = ExecSeen = DollarSeen = FgSeen = BgSeen = false;
    Collect.clear();
    for (char c : std::string_view("$FILE"))
      RouteChar(c);
    PutChar(ch);
    return;
  }

  // "$EXEC:" and its name.
  if (ExecNaming) {
    if (kFileNameChars.has(ch)) {
      if (ExecName.size() < kNameMax)
        ExecName += ch;
      return;
    }
    ExecNaming = false;
    if (ExecHandler) {
      std::string name;
      name.swap(ExecName);
      const bool saved = Buffered;
      Flush();
      ExecHandler(name);
      Buffered = saved;
    }
    RouteChar(ch);
    return;
  }
  if (ExecSeen) {
    if (ch == ':') {
      ExecNaming = true;
      ExecName.clear();
      ExecSeen = DollarSeen = false;
      Collect.clear();
      return;
    }
    FileSeen = ExecSeen = DollarSeen = FgSeen = BgSeen = false;
    Collect.clear();
    for (char c : std::string_view("$EXEC"))
      RouteChar(c);
    PutChar(ch);
    return;
  }

  // A macro key after "$".
  if (DollarSeen && Collect.size() < kMacroKeyMax) {
    Collect += ch;
    if (Collect == "FILE") {
      FileSeen = true;
      DollarSeen = false;
      Collect.clear();
    } else if (Collect == "EXEC") {
      ExecSeen = true;
      DollarSeen = false;
      Collect.clear();
    } else if (Collect.size() == kMacroKeyMax) {
      const TMacroNode* node = Dict != nullptr ? Dict->Find(Collect) : nullptr;
      DollarSeen = false;
      if (node != nullptr) {
        MacroPending = true;
        PadCount = 0;
        MacroValue = node->Value;
        KeyLength = static_cast<int32_t>(kMacroKeyMax);
        Collect.clear();
      } else {
        std::string again;
        again.swap(Collect);
        RouteChar('$');
        for (char c : again)
          PutChar(c);
      }
    }
    return;
  }

  // Colour codes.
  if ((FgSeen || BgSeen) && Collect.size() < 2) {
    Collect += ch;
    if (Collect.size() < 2)
      return;
    const bool fg = FgSeen;
    FgSeen = BgSeen = false;
    std::string pair;
    pair.swap(Collect);
    const int n = ColorNumber(pair);
    if (n < 0) {
      RouteChar(fg ? '\\' : '%');
      for (char c : pair)
        PutChar(c);
      return;
    }
    if (fg)
      Attr = static_cast<uint8_t>((Attr & 0xF0) | n);
    else
      Attr = static_cast<uint8_t>((Attr & 0x0F) + n * 16);
    if (ColorCode)
      for (char c : ColorCode(Attr))
        RouteChar(c);
    return;
  }

  // A gathering that cannot take more: the character goes as it is.
  if (DollarSeen || FgSeen || BgSeen) {
    RouteChar(ch);
    return;
  }

  // Plain text and the starts of codes.
  if (ch == '$' && MacrosOn) {
    DollarSeen = true;
    Collect.clear();
  } else if (ch == '\\' && FgCodesOn) {
    FgSeen = true;
    Collect.clear();
  } else if (ch == '%' && BgCodesOn) {
    BgSeen = true;
    Collect.clear();
  } else {
    RouteChar(ch);
  }
}

void TMacroOutput::EndPendingMacro() {
  if (MacroPending) {
    const int32_t pad = PadCount;
    const bool avatar_repeat = Avatar() && pad >= 254;
    if (avatar_repeat)
      PadCount = 0;
    EndMacro();
    if (avatar_repeat) {
      RouteChar(CtrlY);
      if (pad == 254)
        RouteChar('X');
    }
  }
}

void TMacroOutput::EndGathering() {
  EndPendingMacro();
  if (FileNaming || ExecNaming) {
    const bool file = FileNaming;
    FileNaming = ExecNaming = false;
    std::string& name = file ? FileName : ExecName;
    if (!name.empty()) {
      const bool saved = Buffered;
      Flush();
      CallHandler(file ? FileHandler : ExecHandler, name);
      Buffered = saved;
    }
  }
  std::string literal;
  if (FileSeen)
    literal = "$FILE";
  else if (ExecSeen)
    literal = "$EXEC";
  else if (DollarSeen)
    literal = "$" + Collect;
  else if (FgSeen)
    literal = "\\" + Collect;
  else if (BgSeen)
    literal = "%" + Collect;
  FileSeen = ExecSeen = DollarSeen = FgSeen = BgSeen = false;
  Collect.clear();
  for (char c : literal)
    RouteChar(c);
}

void TMacroOutput::WriteRaw(std::string_view s) {
  const bool saved_pauses = PauseCodesOn;
  const bool saved_buffered = Buffered;
  PauseCodesOn = false;
  BufferOn();
  EndGathering();
  if (Avatar()) {
    for (char c : s)
      RouteChar(c);
    Flush();
  } else {
    // Outside AVATAR, raw text is only split where the pause codes are, and
    // those it drops: it goes in large pieces, not through the buffer byte by
    // byte (a gateway relays megabytes this way).
    Flush();
    for (std::size_t at = 0; at < s.size(); at += kRawPieceMax)
      WriteStr(std::string(s.substr(at, kRawPieceMax)));
  }
  Buffered = saved_buffered;
  PauseCodesOn = saved_pauses;
}

} // namespace vel
