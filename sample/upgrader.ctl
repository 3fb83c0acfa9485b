; Security-level upgrades of the sample system (UPGRADER_CTL).  At every
; logon of a caller who is not a guest the first section that fits the call
; is applied.  A section name is only a title; a key a section leaves out
; keeps the value of the section before it.
;
; REASON      BIRTHDAY, DATE(pattern) in the DATE_MASK form with "?" for any
;             character, or CALL(n) for the caller's n-th call; BIRTHDAY and
;             DATE count only at the caller's first call of the day
; CHECK       levels the event is meant for: "<n", ">n", "!n"
; SECURITY    "+n" raises the level, "-n" lowers it, n sets it
; MODE        FOREVER, or TODAY: the old level returns at the first logon of
;             a later day
; INFORM_VIA  DISPLAY shows FILENAME as a screen file; AREA(n) stores FILENAME
;             as a message to the caller in message area record n
; FILENAME    the screen or text file

[Regular caller]
REASON          CALL(25)
CHECK           <20
SECURITY        20
MODE            FOREVER
INFORM_VIA      DISPLAY
FILENAME        ../sample/txt/upgraded

; [Birthday]
; REASON        BIRTHDAY
; CHECK         <100
; SECURITY      +10
; MODE          TODAY
; INFORM_VIA    DISPLAY
; FILENAME      ../sample/txt/upgraded
