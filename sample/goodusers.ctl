; Names that register with the level and flags of GOOD_SECURITY in
; veltrin.ctl (one a line; text after ";" is ignored).  The sample's sysop
; registers at the local keyboard (scripts/run-sample) under SYSOP's name and
; so gets the sysop's level; callers from outside cannot take this name.
Sample Sysop
