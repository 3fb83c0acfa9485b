; One bad line for each kind of value that can be wrong.
SYSOP ignored before the first section
[SYSTEM]
PATH            base
ANSWER          9am
[FILES&DIRS]
TEMPDIR         te*mp
LOGO            this/path/is/much/too/long/for/its/field/of/eighty/characters/and/must/be/refused.ans
[MISCELLANEOUS]
SHOW_VELVER     maybe
CHAT_STYLE      wide
PASSTRYES       lots
PASSWORD_MAX_LENGTH -
INACTIVE_TIME   ten
CDTIME          99999999999
[NEWUSERS]
ANSI            maybe
[MODEM]
DATABITS        9
STOPBITS        2
PRIVATE         yes
NO_SUCH_KEY     1
[MESSAGES]
LOGINSTRING     Name:
[COLORS]
MS_FRAME        pink
[SOMETHING]
WHATEVER        is not looked at
[SYSTEM]
#INCLUDE missing.ctl
#PRAGMA once
