// Unit vel32u.
// The main window's parts in the terminal: the page tabs (Main Screen, Log,
// Protocol, the wait page), the key bar of the work and wait buttons, the
// status panel with its labels and lamps, the two menus, the enable state of
// the control groups, and the transfer panel.  A model first: drawn into
// cells only when a screen is attached, so a node run as a service keeps the
// same state.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/screen/cell_canvas.h"
#include "platform/screen/console_view.h"

namespace vel {

// The control groups that the mis... methods switch.
enum TControlGroup : uint8_t {
  cgInit,
  cgLocal,
  cgSendFile,
  cgBugEmu,
  cgChat,
  cgExit,
  cgFont,
  cgLockout,
  cgShowFile,
  cgHelp,
  cgUserInfo,
  cgEditUser,
  cgSecurity,
  cgTagList,
  cgAnswer,
  cgBreak,
  cgCount
};

enum TMainPage : uint8_t { pgMainScreen, pgLog, pgProtocol, pgAutonomous, pgCount };

// What a button or menu item does.
enum TMainCommand : uint8_t {
  cmNone,
  cmHelp,
  cmUserInfo,
  cmEditUser,
  cmSecurity,
  cmTagList,
  cmSendFile,
  cmShowFile,
  cmChat,
  cmBugEmu,
  cmLockout,
  cmFont,
  cmExit,
  cmInit,
  cmAnswer,
  cmBreak,
  cmLocal,
  cmIncTime,
  cmDecTime,
  cmIncFiles,
  cmDecFiles,
  cmShowToolbar,
  cmShowStatusbar,
  cmAutoAlign,
  cmAlign,
  cmCommandLine,
  cmAbout,
  cmCancelTransfer,
};

struct TKeyButton {
  const char* Name;
  std::string Caption;  // "&" marks its Alt letter
  const char* KeyLabel; // the key shown on the bar: "F1", "PgUp", else empty
  TMainCommand Command;
  TControlGroup Group;
  int Left = 0, Width = 0; // cells, set by ButtonPanelResize
};

struct TMenuItem {
  const char* Name;
  std::string Caption;
  TMainCommand Command;
  int Group = -1; // TControlGroup, or -1 when always enabled
  bool Checkable = false;
};

// Status lamps: lit, off, or absent on this line.
enum class TLamp : uint8_t { Absent, Off, On };
inline constexpr const char* kLampNames[7] = {"DCD", "DSR", "CTS", "RI", "RX", "TX", "ERR"};

class TMainWindow {
public:
  TMainWindow();

  // ---- enable state
  void SetEnabled(TControlGroup g, bool on);
  bool Enabled(TControlGroup g) const { return enabled_[g]; }
  bool CommandEnabled(TMainCommand c) const;

  // ---- pages, buttons, menus
  bool InCall = false; // WorkButtons and WorkMenu; else the wait ones
  TMainPage ActivePage = pgMainScreen;
  std::array<bool, pgCount> PageVisible{true, true, false, false};
  void SelectPage(TMainPage p);
  std::vector<TKeyButton> WorkButtons, WaitButtons;
  std::vector<TMenuItem> WorkMenu, WaitMenu;
  std::vector<TKeyButton>& Buttons() { return InCall ? WorkButtons : WaitButtons; }
  std::vector<TMenuItem>& Menu() { return InCall ? WorkMenu : WaitMenu; }
  bool ShowToolbar = true, ShowStatusBar = true, AutoAlign = true;
  // Lays out the work buttons over a bar `width` cells wide.
  void ButtonPanelResize(int width);
  int BarDetail = 0; // how much of each work button the bar shows (0: all)
  // The command of a key of the sysop's terminal, cmNone for the console's
  // own keys (PgUp stays the console's: the session hands it on).
  TMainCommand CommandForKey(const plat::TKey& k) const;

  // ---- status panel
  std::string Label1, Label2;
  std::string Title; // what the line is doing (the application's title)
  std::array<TLamp, 7> Lamps{};
  // ---- the log page and the wait page
  std::vector<std::string> LogLines;
  static constexpr size_t kLogKeep = 500;
  void AddLogLine(const std::string& line);
  std::vector<std::string> LastList;
  int32_t TotalCalls = 0, TotalUsers = 0, MsgsPosted = 0, TotalULs = 0, TotalDLs = 0;
  std::string Status, ModemResult; // the wait page's labels Status and mResult
  // ---- the protocol page
  std::string ProtText1, ProtText2, FileName, FileDate, Size, Time, TimeLeft, Block, Errors, Rate,
      FPos;
  int FileBar = 0, TotalBar = 0;
  std::string ProtBox = " Protocol "; // the panel's caption: the direction of the transfer
  // The page's captions, localised from the messages file: the protocol,
  // the nine figures in the order drawn, the two bars and the log's status.
  enum TProtLabel {
    plProtocol,
    plFileName,
    plFileDate,
    plFileSize,
    plTransferTime,
    plTimeLeft,
    plBlockSize,
    plErrors,
    plRate,
    plPosition,
    plFileProgress,
    plTotalProgress,
    plStatus,
    plCount
  };
  std::array<std::string, plCount> ProtLabels{
      "Protocol",      "File name",      "File date", "File size",  "Transfer time",
      "Time left",     "Block size",     "Errors",    "Rate (CPS)", "Position",
      "File progress", "Total progress", "Status"};
  // The transfer log under the panel: the files begun and their results.
  std::vector<std::string> Memo2;
  void AddProtocolLine(const std::string& line);

  // ---- drawing
  // Rows the bars take over and under the page.
  // A terminal without room for the bars beside the caller's 25 rows shows
  // the console under the top line alone (the keys and the menu still work).
  bool Compact = false;
  // Short of rows the window keeps its top line, which names the pages and
  // the keys that reach them, and gives the rest to the console.
  int TopRows() const { return Compact ? 1 : 1 + (ShowToolbar ? 1 : 0); }
  int BottomRows() const { return Compact || !ShowStatusBar ? 0 : 2; }
  void DrawTop(plat::TCellCanvas& c, int width) const;
  void DrawBottom(plat::TCellCanvas& c, int width) const;
  // The page other than the main screen, over the console's place.
  void DrawPage(plat::TCellCanvas& c, int width, int height) const;
  // Something shown changed: drawn at the next update.
  std::function<void()> OnChange;
  void Changed() {
    if (OnChange)
      OnChange();
  }

  // Captions of the messages file (the main window's menus), by the number.
  void Localize(const std::function<std::string(int)>& text);

private:
  std::array<bool, cgCount> enabled_{};
};

// What the protocol component reports to the transfer panel.
struct TTransferSnapshot {
  int32_t StatusCode = 0; // 0 or a component's code; negative codes are errors
  std::string StatusText;
  std::string FileName; // the current file, empty between files
  int64_t FileLength = 0;
  uint32_t FileDate = 0; // DOS packed, 0 when unknown
  int64_t InitialPosition = 0;
  int64_t BytesTransferred = 0;
  int64_t ElapsedTicks = 0;
  int32_t BlockLength = 0;
  int32_t TotalErrors = 0;
  bool Receiving = false;
  std::string ProtocolName;
};

// The transfer panel's state and drawing rules.
class TTransferPanel {
public:
  int64_t TotalBatchBytes = 0;
  std::string LastShownFile;
  int LastFilePct = 0, LastTotalPct = 0;
  // options: 1 batch start, 2 batch end, else progress.  batch_done_bytes:
  // the bytes of this batch's finished files.  Memo lines go to memo.
  void Status(const TTransferSnapshot& s, uint16_t options, int64_t batch_done_bytes,
              TMainWindow& w);
  // A file's result was booked (ok: sent or received whole): the panel shows
  // its end, which no later progress report may come to show.
  void FileEnded(const TTransferSnapshot& s, bool ok, int64_t batch_done_bytes, TMainWindow& w);
  // Texts of the messages file by number.
  std::function<std::string(int)> Text = [](int) { return std::string(); };
  std::function<int64_t(const std::string&)> SizeOnDisk;
  std::function<uint32_t(const std::string&)> DateOnDisk; // DOS packed, 0 when none
};

} // namespace vel
