; Security limits of the sample system: one section per security level.
; A caller gets the limits of the highest level here that is not above the
; caller's own.  TIMELIMIT is minutes per day, KBLIMIT kilobytes of downloads
; per day, MAX_SESSION the longest call in minutes, MIN_SPEED the slowest
; connection accepted, LOGIN_TIME the hours at which the level may log on
; ("CM" all day; otherwise [day.]HH:MM-[day.]HH:MM, comma-separated).

[New user]
LEVEL           10
TIMELIMIT       30
KBLIMIT         500
MAX_SESSION     20
MIN_SPEED       0
LOGIN_TIME      CM

[Regular caller]
LEVEL           20
TIMELIMIT       90
KBLIMIT         5000
MAX_SESSION     60
MIN_SPEED       0
LOGIN_TIME      CM

[Sysop]
LEVEL           100
TIMELIMIT       1440
KBLIMIT         1000000
MAX_SESSION     1440
MIN_SPEED       0
LOGIN_TIME      CM
