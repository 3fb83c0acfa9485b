; Message groups of the sample system.  An area belongs to a group when the
; group's GROUP_TAG is among the tags of the area's GROUP line.

[Local]
NAME            "Local areas"
GROUP_TAG       LOCAL
SHOW_SECURITY   10
