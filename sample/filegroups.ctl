; File groups of the sample system.  An area belongs to a group when the
; group's GROUP_TAG is among the tags of the area's GROUP line.

[General]
NAME            "General files"
GROUP_TAG       GENERAL
SHOW_SECURITY   10
