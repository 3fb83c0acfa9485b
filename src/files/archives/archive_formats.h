// CompSys: the registry of archive viewers, one object per format made at
// start-up, and the detection that asks them in turn which one recognises
// the start of a file.
#pragma once
#include <cstdint>
#include <string>

#include "files/archives/archive_viewer.h"

namespace vel {

inline constexpr int kMaxArchiveViewers = 16;
// How much of a file the viewers look at to recognise it.
inline constexpr int32_t kDetectBufferSize = 25600;

// The registered viewers in registration order; they live until the end of
// the program.
extern TArchiveViewer* ArchiveViewers[kMaxArchiveViewers];
extern int ArchiveViewerCount;

// Takes the object over; refused (and freed) when the registry is full.
void RegisterViewer(TArchiveViewer* Viewer);
// Makes and registers one viewer per format: ARC/PAK, ARJ, Hyper, LHA, ZIP,
// RAR, SQZ, ZOO.  Once; a second call changes nothing.
void CreateArchiveViewers();
// Frees every registered viewer (the end of the program; tests).
void FreeArchiveViewers();
// The viewer that recognises the file, or false and null.
bool DetectArchive(const std::string& FileName, TArchiveViewer*& Viewer);

} // namespace vel
