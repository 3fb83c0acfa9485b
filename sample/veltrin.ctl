; Veltrin main control file of the sample system.
;
; Directories are written relative to the directory the program runs from
; (its own directory, such as build/), so "../sample" is this directory
; whatever build directory the program was built in.  PATH comes first: file
; names written without a directory are completed from it.

[SYSTEM]
SYSOP           Sample Sysop
BBSNAME         Veltrin Sample BBS
LOCATION        Springfield
PRIVATE         No
DATE_MASK       DD-MM-YY
ANSWER          CM                      ; answer calls all day
PATH            ../sample

[FILES&DIRS]
LOGO            ../sample/txt/logo      ; screen shown first to a caller
LOGFILE         veltrin                 ; veltrin.log in PATH
CHAT_LOG        chat
TRC_LOG         trc
TEMPDIR         ../sample/temp
FLAGSDIR        ../sample/flags
DOORINFODIR     ../sample/doorinfo
PRIV_UPLOADS_DIR ../sample/files/private
FILEAREAS_FILE  fileareas
MSGAREAS_FILE   msgareas
FILEGROUPS_FILE filegroups
MSGGROUPS_FILE  msggroups
LIMITS_FILE     limits
LNG_PATH        ../sample/lang
DEFAULT_LANGFILE english                ; english.lng in LNG_PATH
VIP_LIST        vip
GOODUSERS_LIST  goodusers
HIDEUSERS_LIST  hideusers
BADUSERS_LIST   badusers
BADPASSWORDS_LIST badpasswords
SUXXUSERS_LIST  suxxusers
HATCHWAY_CTL    hatchway
UPGRADER_CTL    upgrader
PROTOCOL_CTL    protocol
SAVE_TAG_PATH   ../sample/tags

[MISCELLANEOUS]
CHAT_USER_CAN_ESCAPE Yes
SHOW_VELVER     Yes
BBS_MIDNIGHT    00:00:00
CDTIME          60
PASSTRYES       3
INACTIVE_TIME   300                     ; seconds
CRINMENU        No
MAINMENU        main
LOGEVENTS       +!#@*:~%
EXTERNAL_CHAT
ASKCHATTOPIC    Yes
EFFECTS         No
CHAT_TIME_SUSPEND Yes
SAVE_TAG_LIST   Yes
TXT_MORE_DISABLE No
LOCAL_OFFHOOK   No
NEWS_PAUSE_ASK  Yes
CLOCK           Yes
ONE_COLUMN_MENUS No
SOUND           No
STATUS_BAR      Yes
LOGOFF_ASK      Yes
LOGOFF_MAIL     No
FILENAMES_DEBUG No
RESREG_EXPIRE   7                       ; days
USERINFO_MINSEC 20
IGNORE_OLD_FLAGS 12                     ; hours
CHAT_STYLE      FullScreen
YESNO_STYLE     Menu
ABORT_KEY       Any
PAGE_DURATION   30
PAGE_TIMES_LIMIT 3
PHONE_MAX_LENGTH 16
PHONE_MIN_LENGTH 5
PASSWORD_MAX_LENGTH 15
PASSWORD_LENGTH 4
SHOW_SECURED    Yes
PAGE_TIME       08:00-23:00
AUTOANSI        Detect
CHAT_SYSOP_WINDOW 2 2 79 11
CHAT_USER_WINDOW 2 13 79 -2
EMU_ALLOW       ANSI AVATAR TTY

[NEWUSERS]
IEMSI_ENABLE    Yes
DATA_PHONE      No
VOICE_PHONE     Yes
ONE_WORD_NAMES  No
BIRTHDATE       Yes
LOCATION        Yes
DISPLAY_LINES_ASK Yes
ADDRESS         No
ORGANIZATION    No
ALIASES         Yes
ASK_ALIAS       No
ACCEPT_REGISTRATION Yes
REG_RESUME      Yes
CAPITALIZENAMES Yes
FAST_LOGON      No
SECURITY        10
; The names of goodusers.ctl register with this level and these flags: in
; the sample that is the sysop alone, who gets the sysop's level of
; limits.ctl and the flag Z of the sysop's menu items.
GOOD_SECURITY   100 Z
REGISTER_TIME   15                      ; minutes
ANSI            Ask
MORE            Ask
HOT_KEYS        Ask
FRAMES          Ask
SCAN_PRIVMAIL   Yes
SCAN_NEWFILES   Ask
FS_EDITOR       Ask
DISPLAY_LINES   24
SHOW_NEWS       Last

[MODEM]
; The sample runs locally (-L); port 1 can be a virtual modem that callers
; telnet into (VELTRIN_PORT1=tcp:2323, on every address, IPv4 and IPv6;
; tcp:127.0.0.1:2323 or tcp:[::1]:2323 for this machine only).
INITSTRING      ATZ|
ANSWERSTRING    ATA|
OFFHOOKSTRING   ATH1|
MODEM_OK        OK
MODEM_CONNECT   CONNECT
MODEM_RING      RING
MODEM_NOCARRIER NO CARRIER
HANGUPSTRING    ~~~+++~~~ATH0|
PORT            1
INIT_TRYES      3
BAUDRATE        38400
RINGS           1
HARDWARE_FLOW   Yes
SOFTWARE_FLOW   No
DATABITS        8
STOPBITS        1
PARITY          None
CARRIER_LOST_DELAY 5
MIN_SPEED       0

[MSGAREAS]
; %1 is the packet, %2 the file that lists what goes into it.
QWK_PACK        7z a -tzip -bd %1 @%2
QWK_UNPACK      unzip -o -qq %1
QWK_ADD
QWK_RATIO       20
EXTERNAL_EDITOR
TO_SYSOP_AREA   1
MSGQUOTE_PREFIX Yes
POST_QUOTE      Ask
POST_UPLOAD     Ask

[MESSAGES]
LOGINSTRING     "Enter your full name: "
CHOOSELANG1     "Choose your language"
CHOOSELANG2     "Language number: "
NO_ONE_WORD_NAMES "Please enter your first and last name."

[FILEAREAS]
SEARCH_NEWFILE_AFTER LastCall
DONTUSEDLLIMITWHENTAGGING No
DONTUSETIMELIMITWHENTAGGING No
DLCOUNT         Yes
CUT_LONGDESCS   No
CUT_DESCS       No
DESC_UNDER_DLC  No
UPLOAD_OVERWRITE No
UPLOAD_AJUSTDATE Yes
DLCOUNTMASK     "[##]"
DLFREE_KEY      "[FREE]"
LONG_DESC_CHAR  +
LONG_DESC_POS   31                      ; descriptions begin in column 31
DLDESCRIPTIONS  Yes
UPLOAD_SIZE_PLUS 2
UPLOAD_TIME_PLUS 1
UPLOAD_SPACE    1024                    ; KB
ABORT_PROTOCOL  Download
LIST_OPTIONS    Date Size Missing Dlc

[COLORS]
BLINKING        No
MS_FRAME        LightCyan/Blue
MS_HEADERS      Yellow/Blue
MS_STATUS       White/Blue
MS_STATUSFLAGS  LightGreen/Blue
MS_HIGHLAMPS    LightRed/Blue
MS_LAMPS        DarkGray/Blue
MS_STATISTICS   LightGray/Blue
MS_LOG          LightGray/Black
MS_CLOCK        Yellow/Blue
PROT_FRAME      White/Cyan
PROT_HEADER     Yellow/Cyan
PROT_TEXT       Black/Cyan
PROT_NOTICE     LightRed/Cyan
PROT_VALUES     White/Cyan
PROT_SCROLLBAR  Blue/Cyan
PROT_MESSAGES   Black/Cyan
DLG_FRAME       White/Blue
DLG_TITLE       Yellow/Blue
DLG_INPUT       Black/LightGray
DLG_SCROLLER    LightCyan/Blue
DLG_BUTTON      Black/Cyan
DLG_TEXT        LightGray/Blue
ALERT_FRAME     White/Red
ALERT_TEXT      Yellow/Red
MENUS_HIDDEN    DarkGray/Black
LIST_NUMBER     Yellow/Black
LIST_DOT        DarkGray/Black
LIST_ITEM       LightCyan/Black
LIST_SEPARATOR  Blue/Black
MSGLIST_NUMBER  Yellow/Black
MSGLIST_FROM    LightGreen/Black
MSGLIST_TO      LightCyan/Black
MSGLIST_SUBJ    White/Black
MSGLIST_LIGHTTO Yellow/Blue
MSGLIST_LIGHTFROM White/Blue
USERLIST_NUMBERS Yellow/Black
USERLIST_NAME   White/Black
USERLIST_LOCATION LightCyan/Black
USERLIST_BIRTHDATE LightGreen/Black
USERLIST_LASTDATE LightGray/Black
TODAYS_LINE     Yellow/Black
TODAYS_NAME     White/Black
TODAYS_ENTERTIME LightCyan/Black
TODAYS_ONLINE   LightGreen/Black
TODAYS_TRANSFERS LightGray/Black
ARCVIEW_FILENAME White/Black
ARCVIEW_DATE    LightCyan/Black
ARCVIEW_SIZE    Yellow/Black
ARCVIEW_COMPRESSED LightGreen/Black
FLIST_FILENAME  Yellow/Black
FLIST_TAGNUM    LightRed/Black
FLIST_SIZE      LightGreen/Black
FLIST_DATE      LightCyan/Black
FLIST_DESCRIPTION LightGray/Black
FLIST_COMMENTS  DarkGray/Black
FLIST_DLC       White/Black
MREAD_NORMAL    LightGray/Black
MREAD_QUOTE     Yellow/Black
MREAD_ORIGIN    LightMagenta/Black
FRAMES_COLOR    Cyan/Black
NEWS_FRAMES     Cyan/Black
NEWS_DATE       Yellow/Black
EDITOR_TEXT     White/Black
EDITOR_QUOTES   Yellow/Black
CHAT_TEXT       LightGreen/Black
STYLECODE1      White/Black
STYLECODE2      LightCyan/Black
STYLECODE3      LightGreen/Black
STYLECODE4      Yellow/Black
STYLECODE5      LightRed/Black
STYLECODE6      LightMagenta/Black
STYLECODE7      LightBlue/Black
STYLECODE8      White/Blue
STYLECODE9      Yellow/Blue
STYLECODE10     LightCyan/Blue
STYLECODE11     LightGreen/Blue
STYLECODE12     White/Red
STYLECODE13     Yellow/Red
STYLECODE14     Black/Cyan
STYLECODE15     Black/LightGray
