// CompSys: the registry of archive viewers and the detection of a format.
#include "files/archives/archive_formats.h"

#include <cstdlib>
#include <vector>

#include "files/archives/arc_viewer.h"
#include "files/archives/arj_viewer.h"
#include "files/archives/hyper_viewer.h"
#include "files/archives/lha_viewer.h"
#include "files/archives/rar_viewer.h"
#include "files/archives/sqz_viewer.h"
#include "files/archives/zip_viewer.h"
#include "files/archives/zoo_viewer.h"

namespace vel {

// Keeps one shared viewer object per archive format and finds the one that recognises a file. The
// array owns the objects, while the named pointers are second references to them, so both are
// cleared together when the viewers are freed. CreateArchiveViewers has to run before
// DetectArchive, which reads the start of the file once and offers that buffer to the viewers in
// registration order until one accepts. The caller receives the shared object itself, so a later
// detection can reset what it holds.
TArchiveViewer* ArchiveViewers[kMaxArchiveViewers] = {};
int ArchiveViewerCount = 0;

TArcPakViewer* ArcPakViewer = nullptr;
TArjViewer* ArjViewer = nullptr;
THyperViewer* HyperViewer = nullptr;
TLhaViewer* LhaViewer = nullptr;
TZipViewer* ZipViewer = nullptr;
TRarViewer* RarViewer = nullptr;
TSqzViewer* SqzViewer = nullptr;
TZooViewer* ZooViewer = nullptr;

void RegisterViewer(TArchiveViewer* Viewer) {
  if (Viewer == nullptr)
    return;
  if (ArchiveViewerCount >= kMaxArchiveViewers) {
    delete Viewer;
    return;
  }
  ArchiveViewers[ArchiveViewerCount++] = Viewer;
}

void FreeArchiveViewers() {
  for (int i = 0; i < ArchiveViewerCount; ++i) {
    delete ArchiveViewers[i];
    ArchiveViewers[i] = nullptr;
  }
  ArchiveViewerCount = 0;
  // CreateArchiveViewers takes a null ArcPakViewer to mean that no set exists, so clearing it here
  // allows the viewers to be made again.
  ArcPakViewer = nullptr;
  ArjViewer = nullptr;
  HyperViewer = nullptr;
  LhaViewer = nullptr;
  ZipViewer = nullptr;
  RarViewer = nullptr;
  SqzViewer = nullptr;
  ZooViewer = nullptr;
}

void CreateArchiveViewers() {
  if (ArcPakViewer != nullptr)
    return;
  // The flag outlives FreeArchiveViewers, so making the viewers a second time does not register
  // the exit handler twice.
  static bool exit_registered = false;
  if (!exit_registered) {
    std::atexit(FreeArchiveViewers);
    exit_registered = true;
  }
  RegisterViewer(ArcPakViewer = new TArcPakViewer);
  RegisterViewer(ArjViewer = new TArjViewer);
  RegisterViewer(HyperViewer = new THyperViewer);
  RegisterViewer(LhaViewer = new TLhaViewer);
  RegisterViewer(ZipViewer = new TZipViewer);
  RegisterViewer(RarViewer = new TRarViewer);
  RegisterViewer(SqzViewer = new TSqzViewer);
  RegisterViewer(ZooViewer = new TZooViewer);
}

bool DetectArchive(const std::string& FileName, TArchiveViewer*& Viewer) {
  Viewer = nullptr;
  // A path the system cannot name is refused, never cut into the name of
  // another file.
  if (FileName.empty() || FileName.size() > kArchivePathLen)
    return false;
  std::vector<uint8_t> buffer(kDetectBufferSize, 0);
  // The first viewer reads the start of the file on everybody's behalf.
  TArchiveViewer probe;
  probe.ArchivePath = FileName;
  const int32_t count = static_cast<int32_t>(probe.ReadBlock(0, buffer.data(), kDetectBufferSize));
  ViewerFileMode = fmViewerReadWrite;
  if (count <= 0)
    return false;
  // The first match wins, so the order in CreateArchiveViewers decides between formats with
  // similar signatures.
  for (int i = 0; i < ArchiveViewerCount; ++i) {
    TArchiveViewer* v = ArchiveViewers[i];
    v->ArchivePath = FileName;
    if (v->Detect(buffer.data(), count)) {
      v->ArchivePath = FileName;
      Viewer = v;
      return true;
    }
  }
  return false;
}

} // namespace vel
