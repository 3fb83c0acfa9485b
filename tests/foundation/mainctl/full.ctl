; Every key of the main control file set to a value other than its default.
[FILES&DIRS]
TRC_LOG         trace                   ; before PATH: stays a bare name
[SYSTEM]
SYSOP           Ivan Sysop
BBSNAME         Full House
LOCATION        Somewhere, Earth
PRIVATE         yes
DATE_MASK       MM/DD/YY
OVERLAY_XMS     64
OVERLAY_EMS     128
ANSWER          1.08:00-5.17:00,22:00-23:30
PATH            base

[FILES&DIRS]
LOGO            etc/logo.ans
LOGFILE         etc/board               ; a directory of its own
CHAT_LOG        chat.txt                ; an extension of its own
TEMPDIR         temp
FLAGSDIR        flags/
DOORINFODIR     door
PRIV_UPLOADS_DIR priv
FILEAREAS_FILE  fareas
MSGAREAS_FILE   mareas
FILEGROUPS_FILE fgroups
MSGGROUPS_FILE  mgroups
LIMITS_FILE     limits
LNG_PATH        lang
DEFAULT_LANGFILE english
VIP_LIST        vip
GOODUSERS_LIST  good
HIDEUSERS_LIST  hide
BADUSERS_LIST   bad
BADPASSWORDS_LIST badpw
SUXXUSERS_LIST  suxx
HATCHWAY_CTL    hatch
UPGRADER_CTL    upgrade
PROTOCOL_CTL    proto
SAVE_TAG_PATH   tags

[MISCELLANEOUS]
CHAT_USER_CAN_ESCAPE yes
SHOW_VELVER     yes
BBS_MIDNIGHT    05:30:15
CDTIME          -45
PASSTRYES       4
INACTIVE_TIME   600
CRINMENU        yes
MAINMENU        top
LOGEVENTS       +!&
EXTERNAL_CHAT   chatprog -x
ASKCHATTOPIC    yes
EFFECTS         yes
CHAT_TIME_SUSPEND yes
SAVE_TAG_LIST   yes
TXT_MORE_DISABLE yes
LOCAL_OFFHOOK   yes
NEWS_PAUSE_ASK  yes
CLOCK           yes
ONE_COLUMN_MENUS yes
SOUND           yes
STATUS_BAR      yes
LOGOFF_ASK      yes
LOGOFF_MAIL     yes
FILENAMES_DEBUG yes
RESREG_EXPIRE   30
USERINFO_MINSEC 50,ab
IGNORE_OLD_FLAGS 48
CHAT_STYLE      FullScreen
YESNO_STYLE     Menu
ABORT_KEY       none
PAGE_DURATION   45
PAGE_TIMES_LIMIT 5
PHONE_MAX_LENGTH 20
PHONE_MIN_LENGTH 6
PASSWORD_MAX_LENGTH 12
PASSWORD_LENGTH 5
SHOW_SECURED    hidden
PAGE_TIME       22:00-06:00
AUTOANSI        detect
CHAT_SYSOP_WINDOW 1 2 80 11
CHAT_USER_WINDOW 1 13 79 23
EMU_ALLOW       avatar TTY

[NEWUSERS]
IEMSI_ENABLE    yes
DATA_PHONE      yes
VOICE_PHONE     yes
ONE_WORD_NAMES  yes
BIRTHDATE       yes
LOCATION        yes
DISPLAY_LINES_ASK yes
ADDRESS         yes
ORGANIZATION    yes
ALIASES         yes
ASK_ALIAS       yes
ACCEPT_REGISTRATION yes
REG_RESUME      yes
CAPITALIZENAMES yes
FAST_LOGON      yes
SECURITY        10 ABC
GOOD_SECURITY   100 ABCDEFGHIJKLMNOPQRSTUVWXYZab
REGISTER_TIME   25
ANSI            yes
MORE            no
HOT_KEYS        yes
FRAMES          no
SCAN_PRIVMAIL   yes
SCAN_NEWFILES   no
FS_EDITOR       yes
DISPLAY_LINES   50
SHOW_NEWS       No

[MODEM]
INITSTRING      ATZ|
ANSWERSTRING    ATA|
OFFHOOKSTRING   ATH1|
MODEM_OK        OK
MODEM_CONNECT   CONNECT
MODEM_RING      RING
MODEM_NOCARRIER NO CARRIER
HANGUPSTRING    ~~~+++~~~ATH0|
PORT            2
INIT_TRYES      6
BAUDRATE        115200
RINGS           2
LAYER           FOSSIL
PORT_ADDRESS    3F8
COM_VECTOR      12
IRQ             4
HARDWARE_FLOW   yes
SOFTWARE_FLOW   yes
DATABITS        7
STOPBITS        2
PARITY          even
CARRIER_LOST_DELAY 9
MIN_SPEED       2400

[MSGAREAS]
QWK_PACK        zip -j %1 -@
QWK_UNPACK      unzip -o %1
QWK_ADD         bulletin.txt,rules.txt
QWK_RATIO       35
EXTERNAL_EDITOR editor %1
TO_SYSOP_AREA   12
MSGQUOTE_PREFIX yes
POST_QUOTE      yes
POST_UPLOAD     no

[MESSAGES]
LOGINSTRING     "Your name; please: "
CHOOSELANG1     'Pick a language'
CHOOSELANG2     "Number: "
NO_ONE_WORD_NAMES "Two words, please."

[FILEAREAS]
SEARCH_NEWFILE_AFTER lastsearch
DONTUSEDLLIMITWHENTAGGING yes
DONTUSETIMELIMITWHENTAGGING yes
DLCOUNT         yes
CUT_LONGDESCS   yes
CUT_DESCS       yes
DESC_UNDER_DLC  yes
UPLOAD_OVERWRITE yes
UPLOAD_AJUSTDATE yes
DLCOUNTMASK     "(##)"
DLFREE_KEY      "<FREE>"
LONG_DESC_CHAR  |
LONG_DESC_POS   33
DLDESCRIPTIONS  no
UPLOAD_SIZE_PLUS 3
UPLOAD_TIME_PLUS 2
UPLOAD_SPACE    2048
ABORT_PROTOCOL  upload download
LIST_OPTIONS    size missing dlc date

[COLORS]
BLINKING        yes
MS_FRAME        black/blue
MS_HEADERS      blue/blue
MS_STATUS       green/blue
MS_STATUSFLAGS  cyan/blue
MS_HIGHLAMPS    red/blue
MS_LAMPS        magenta/blue
MS_STATISTICS   brown/blue
MS_LOG          lightgray/blue
MS_CLOCK        darkgray/blue
PROT_FRAME      lightblue/blue
PROT_HEADER     lightgreen/blue
PROT_TEXT       lightcyan/blue
PROT_NOTICE     lightred/blue
PROT_VALUES     lightmagenta/blue
PROT_SCROLLBAR  yellow/blue
PROT_MESSAGES   white/blue
DLG_FRAME       black/green
DLG_TITLE       blue/green
DLG_INPUT       green/green
DLG_SCROLLER    cyan/green
DLG_BUTTON      red/green
DLG_TEXT        magenta/green
ALERT_FRAME     brown/green
ALERT_TEXT      lightgray/green
MENUS_HIDDEN    darkgray/green
LIST_NUMBER     lightblue/green
LIST_DOT        lightgreen/green
LIST_ITEM       lightcyan/green
LIST_SEPARATOR  lightred/green
MSGLIST_NUMBER  lightmagenta/green
MSGLIST_FROM    yellow/green
MSGLIST_TO      white/green
MSGLIST_SUBJ    black/cyan
MSGLIST_LIGHTTO blue/cyan
MSGLIST_LIGHTFROM green/cyan
USERLIST_NUMBERS cyan/cyan
USERLIST_NAME   red/cyan
USERLIST_LOCATION magenta/cyan
USERLIST_BIRTHDATE brown/cyan
USERLIST_LASTDATE lightgray/cyan
TODAYS_LINE     darkgray/cyan
TODAYS_NAME     lightblue/cyan
TODAYS_ENTERTIME lightgreen/cyan
TODAYS_ONLINE   lightcyan/cyan
TODAYS_TRANSFERS lightred/cyan
ARCVIEW_FILENAME lightmagenta/cyan
ARCVIEW_DATE    yellow/cyan
ARCVIEW_SIZE    white/cyan
ARCVIEW_COMPRESSED black/red
FLIST_FILENAME  blue/red
FLIST_TAGNUM    green/red
FLIST_SIZE      cyan/red
FLIST_DATE      red/red
FLIST_DESCRIPTION magenta/red
FLIST_COMMENTS  brown/red
FLIST_DLC       lightgray/red
MREAD_NORMAL    darkgray/red
MREAD_QUOTE     lightblue/red
MREAD_ORIGIN    lightgreen/red
FRAMES_COLOR    lightcyan/red
NEWS_FRAMES     lightred/red
NEWS_DATE       lightmagenta/red
EDITOR_TEXT     yellow/red
EDITOR_QUOTES   white/red
CHAT_TEXT       black/magenta
STYLECODE1      blue/magenta
STYLECODE2      green/magenta
STYLECODE3      cyan/magenta
STYLECODE4      red/magenta
STYLECODE5      magenta/magenta
STYLECODE6      brown/magenta
STYLECODE7      lightgray/magenta
STYLECODE8      darkgray/magenta
STYLECODE9      lightblue/magenta
STYLECODE10     lightgreen/magenta
STYLECODE11     lightcyan/magenta
STYLECODE12     lightred/magenta
STYLECODE13     lightmagenta/magenta
STYLECODE14     yellow/magenta
STYLECODE15     white/magenta
