; Message areas of the sample system: one section per area.  Callers number
; the areas they may see (SHOW_SECURITY) in the order of this file.
; Requirements are a level and, optionally, flags: upper-case letters the
; caller must have, lower-case letters the caller must not have.

[General]
NAME            "General chat"
BASETYPE        JAM
BASEPATH        ../sample/msgbase/general   ; JAM files general.jhr, .jdt, ...
ORIGIN          "Veltrin Sample BBS, Springfield"
USEADDRESS      2:5020/9999
READ_SECURITY   10
WRITE_SECURITY  10
SYSOP_SECURITY  100
SHOW_SECURITY   10
SCAN_PRIVMAIL   Yes
GROUP           LOCAL
PRIVATE         Ask
