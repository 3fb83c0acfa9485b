; Protocols offered to callers.  [INTERNAL]: the built-in protocols, each
; "keyword Yes|No [key]"; the key defaults to 1..8 in the order below.
; [EXTERNAL]: one section per external protocol program (none in the sample).
; Its LOG and LIST named without a directory are in PATH and DOORINFODIR,
; without an extension they end in .log and .lst.

[INTERNAL]
XMODEM      Yes
XMODEMCRC   Yes
XMODEM1K    Yes
XMODEM1KG   No
YMODEM      Yes
YMODEMG     No
ZMODEM      Yes
ZMODEM8K    Yes

; [EXTERNAL]
; NAME        HS/Link
; AVAILABLE   No
; SELECTION   H
; BATCH       Yes
; LOG         hslink
; DL_COMMAND  hslink -p%port% %list%
; UL_COMMAND  hslink -p%port%
; DL_KEYWORD  "Sent"
; UL_KEYWORD  "Received"
; WORD_OFFSET 2
; LIST        hslink
