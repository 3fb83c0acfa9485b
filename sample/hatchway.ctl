; HatchWay remote shell of the sample system.  Who may enter the shell, which
; commands a caller may use and which drives a caller may reach.  A command
; or drive that is not listed here is closed for every caller; only CLS is
; always open.  Requirements are a level and, optionally, flags.

; A drive's directory is named where the node starts, by the environment
; (VELTRIN_DRIVE_D=/srv/board/files); scripts/run-sample names the sample's
; files directory as D:.

[DRIVES]
START_DIR       D:\
DRIVE_D         100

[RESTRICTIONS]
ENTER_SECURITY  100
; The commands that only look are open to the sysop; every other one is
; closed.  To open one, list it with the level (and flags) it needs, for
; example:
CHDIR_SECURITY    100
DIR_SECURITY      100
TREE_SECURITY     100
DIRSIZE_SECURITY  100
ARCVIEW_SECURITY  100
TYPE_SECURITY     100
LOCATE_SECURITY   100
; MKDIR_SECURITY    100
; RMDIR_SECURITY    100
; DEL_SECURITY      100
; REN_SECURITY      100
; COPY_SECURITY     100
;   SHELL is not a file command like the others: once open it runs any
;   line the caller types with /bin/sh as the node's user, unconfined by the
;   drives; open it for the sysop alone.
; SHELL_SECURITY    100
; BOOT_SECURITY     100
; DATE_SECURITY     100
; TIME_SECURITY     100
; XDEL_SECURITY     100
; UL_SECURITY       100
; DL_SECURITY       100
; EDIT_SECURITY     100
; TASKLIST_SECURITY 100
; KILL_SECURITY     100
