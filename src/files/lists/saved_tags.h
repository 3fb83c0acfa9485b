// SaveTag: the caller's tag list kept across calls in SAVE_TAG_PATH, one
// file per caller named by the CRC-32 of the caller's name.  A block of the
// file starts with "; " and the name of the caller it belongs to; "+" lines
// are files tagged normally, "#" free files, "*" files uploaded for the
// caller ("*owner|path").  Whoever appends to the file (the end of a call,
// an upload for the caller) writes one whole block in one write.
#pragma once
#include <string>

namespace vel {

// The caller's saved-tag file: SAVE_TAG_PATH, the CRC-32 of the name in
// eight upper-case hexadecimal digits, ".lst".
std::string SavedTagFile(const std::string& user_name);

// Appends the unsent files of TagList as one block.
void SaveTagList();
// Restores the blocks of this caller into TagList; blocks of another name
// (two names may share a CRC-32) stay in the file.  True when a file was
// restored.
bool RestoreTagList();

} // namespace vel
