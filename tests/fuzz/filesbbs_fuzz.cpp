// A files.bbs list from outside (uploads write its entries): the lister in
// both list formats, the free-download test, the download counter and the
// copy into "file_id.1".  The first byte chooses the format and the indent.
#include <cstddef>
#include <cstdint>

#include "fuzz_files_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  const std::string& dir = fuzzfiles::AreaDir();
  if (size == 0)
    return 0;
  CurrentFileArea.FlistFormat = (data[0] & 1) ? flCdList : flFilesBbs;
  MainConfig.LONG_DESC_POS = static_cast<uint8_t>(data[0] >> 1 & 0x3F);
  const std::string list = dir + "/files.bbs";
  fuzzfiles::WriteFile(list, data + 1, size - 1);
  bool any = false;
  ListFiles("*.*", "", false, any, false);
  ResetFileListing();
  NewCurrentFileList();
  any = false;
  ListFiles("*.ZIP", "01-01-2000 00:00", true, any, false);
  TagFilesQuery();
  ResetFileListing();
  IsFreeDownload("A.ZIP");
  BumpDownloadCounter("a.zip", list, "[##*]", CurrentFileArea.FlistFormat == flCdList);
  AppendFileIdEntry(list, "B.TXT");
  ::unlink(FileIdPath().c_str());
  TagList.Done();
  TaggedBytes = 0;
  return 0;
}
