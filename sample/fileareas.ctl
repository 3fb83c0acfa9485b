; File areas of the sample system: one section per area.  DLPATH may be
; given several times (one download directory per line); FILELIST is the
; area's files.bbs list.

[General]
NAME            "General files"
DLPATH          ../sample/files/general
ULPATH          ../sample/files/uploads
FILELIST        ../sample/files/general/files.bbs
FLIST_FORMAT    FilesBbs
LIST_SECURITY   10
DL_SECURITY     10
UL_SECURITY     10
SHOW_SECURITY   10
MIN_SPEED       0
SCAN_NEWFILES   Yes
COPY_LOCAL      No
GROUP           GENERAL
