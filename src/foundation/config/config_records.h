// Records of unit Parse: security requirements and limits, message and file
// area and group definitions as their per-node caches hold them, the cache
// header, translation tables of a language and the HatchWay configuration.
// Every record is laid out byte for byte as the cache files keep it.
#pragma once
#include <cstdint>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/short_string.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

#pragma pack(push, 1)

// A level and the flags expression that goes with it: upper-case letters the
// caller must have, lower-case letters whose upper-case form the caller must
// not have.  Inside area, group and HatchWay records the two parts lie apart.
struct TSecurityReq {
  uint16_t Level = 0;
  ShortString<26> Flags;
};
static_assert(sizeof(TSecurityReq) == 29);

// TMsgAreaRec::BaseType
enum TMsgBaseType : uint8_t { mbJam = 0, mbSquish = 1, mbHudson = 2, mbFido = 3 };
// TMsgAreaRec::MailKind
enum TMailKind : uint8_t { mkLocal = 0, mkEchomail = 1, mkNetmail = 2 };

// One message area ("msgarea" cache).
struct TMsgAreaRec {
  ShortString<72> Name;       // NAME
  ShortString<72> Origin;     // ORIGIN
  ShortString<72> Gateway;    // GATEWAY
  TFidoAddress UseAddress;    // USEADDRESS
  ShortString<80> BasePath;   // BASEPATH, with its trailing separator
  uint8_t BaseType = mbJam;   // BASETYPE
  uint16_t BoardNum = 0;      // BOARDNUM (Hudson)
  uint16_t ReadLevel = 0;     // READ_SECURITY
  uint16_t WriteLevel = 0;    // WRITE_SECURITY
  uint16_t SysopLevel = 0;    // SYSOP_SECURITY
  uint16_t ShowLevel = 0;     // SHOW_SECURITY
  ShortString<26> ReadFlags;  // READ_SECURITY
  ShortString<26> WriteFlags; // WRITE_SECURITY
  ShortString<26> SysopFlags; // SYSOP_SECURITY
  ShortString<26> ShowFlags;  // SHOW_SECURITY
  uint8_t ScanPrivMail = 0;   // SCAN_PRIVMAIL
  ShortString<75> Group;      // GROUP: tags separated by blanks or commas
  uint8_t MailKind = mkLocal; // TYPE
  uint8_t Private = 0;        // PRIVATE: 0 no, 1 yes, 2 ask
};
static_assert(sizeof(TMsgAreaRec) == 506);

// TFileAreaRec::FlistFormat
enum TFileListFormat : uint8_t { flFilesBbs = 0, flCdList = 1 };

// Separates the download directories of TFileAreaRec::DlPath.
inline constexpr char kDirListSeparator = '\xFF';

// One file area ("filearea" cache).
struct TFileAreaRec {
  ShortString<72> Name;             // NAME
  ShortString<80> UlPath;           // ULPATH, with its trailing separator
  ShortString<80> FileList;         // FILELIST
  ShortString<255> DlPath;          // DLPATH lines joined by kDirListSeparator
  uint16_t DlLevel = 0;             // DL_SECURITY
  uint16_t UlLevel = 0;             // UL_SECURITY
  uint16_t ListLevel = 0;           // LIST_SECURITY
  uint16_t MinSpeed = 0;            // MIN_SPEED
  uint16_t ShowLevel = 0;           // SHOW_SECURITY
  ShortString<26> DlFlags;          // DL_SECURITY
  ShortString<26> UlFlags;          // UL_SECURITY
  ShortString<26> ListFlags;        // LIST_SECURITY
  ShortString<26> ShowFlags;        // SHOW_SECURITY
  uint8_t ScanNewFiles = 0;         // SCAN_NEWFILES
  uint8_t CopyLocal = 0;            // COPY_LOCAL
  ShortString<100> Group;           // GROUP
  uint8_t FlistFormat = flFilesBbs; // FLIST_FORMAT
};
static_assert(sizeof(TFileAreaRec) == 713);

// One message group or file group ("mgroups", "fgroups" caches).
struct TAreaGroupRec {
  ShortString<72> Name;      // NAME
  ShortString<15> GroupTag;  // GROUP_TAG, upper case, single blanks
  uint16_t ShowLevel = 0;    // SHOW_SECURITY
  ShortString<26> ShowFlags; // SHOW_SECURITY
};
static_assert(sizeof(TAreaGroupRec) == 118);

// The start of every area and group cache: the program that wrote it.
struct TAreaCacheHeader {
  ShortString<30> ProgramVersion;
  ShortString<80> ProgramPath;
};
static_assert(sizeof(TAreaCacheHeader) == 112);

// The limits of one security level; TodayLimits holds the caller's.
struct TLimitsRec {
  uint16_t Level = 0;      // LEVEL
  uint16_t MaxSession = 0; // MAX_SESSION, minutes
  int32_t KbLimit = 0;     // KBLIMIT, kilobytes per day
  int32_t TimeLimit = 0;   // TIMELIMIT, minutes per day
  int32_t MinSpeed = 0;    // MIN_SPEED
  TTimeWindows LoginTime;  // LOGIN_TIME: hours at which logons are allowed
};
static_assert(sizeof(TLimitsRec) == 52);

// The shell's commands, in the order of its command table.
enum THatchWayCommand : uint8_t {
  hwCls,
  hwCd,
  hwDir,
  hwTree,
  hwMkdir,
  hwRmdir,
  hwDirSize,
  hwDel,
  hwRen,
  hwCopy,
  hwArcView,
  hwType,
  hwLocate,
  hwShell,
  hwBoot,
  hwDate,
  hwTime,
  hwXDel,
  hwUl,
  hwDl,
  hwEdit,
  hwExit,
  hwTaskList,
  hwKill,
};
inline constexpr int kHatchWayCommands = 24;

// A level no caller reaches: a command or drive at this level is closed for
// everyone, the sysop included (see HatchWayAllows).
inline constexpr uint16_t kHatchWayClosed = 65535;

// Who may enter the HatchWay shell, use which command and reach which drive.
struct THatchWayConfig {
  uint16_t EnterLevel = 0; // ENTER_SECURITY
  ShortString<26> EnterFlags;
  uint16_t CmdLevel[kHatchWayCommands] = {};
  ShortString<26> CmdFlags[kHatchWayCommands];
  ShortString<80> StartDir;     // START_DIR
  uint16_t DriveLevel[26] = {}; // DRIVE_A .. DRIVE_Z
};
static_assert(sizeof(THatchWayConfig) == 858);

#pragma pack(pop)

// One character translation table offered by a language file.
struct TXlatEntry {
  ShortString<80> FileName;     // the table file (upper case, as in the XLAT section)
  ShortString<100> DisplayName; // shown to the caller, already translated
  uint8_t Table[256] = {};      // the output character for each input character
};

} // namespace vel
