// BSC: the archive viewer object.  One descendant per archive format knows
// its signature and walks its headers (nothing is unpacked); the view
// command and the QWK reply check read the entries through the operations
// here.  Every read opens the archive, reads one header and closes it again.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/procedure_variable.h"

namespace vel {

// Type indexes of the formats.
inline constexpr uint8_t atArcPak = 1, atArj = 2, atHyper = 4, atLha = 5, atZip = 7, atSqz = 8,
                         atZoo = 9, atRar = 10;

// File-open modes of the readers: read only / read and write, deny none.
inline constexpr uint8_t fmViewerRead = 64;
inline constexpr uint8_t fmViewerReadWrite = 66;
// The mode the archive readers open files with.
extern uint8_t ViewerFileMode;

// Field sizes of the viewer object.  The archive's path is built (an area's
// directory and a name, a reply packet's work directory), so it is held whole.
inline constexpr std::size_t kArchivePathLen = kMaxBuiltPathLen;
inline constexpr std::size_t kEntryNameLen = 127;

class TArchiveViewer {
public:
  TArchiveViewer();
  virtual ~TArchiveViewer() = default;
  TArchiveViewer(const TArchiveViewer&) = delete;
  TArchiveViewer& operator=(const TArchiveViewer&) = delete;

  // The operations in their slot order.
  virtual void ReadFirstEntry();
  virtual void ReadNextEntry();
  virtual void ScanArchive();
  virtual void EmitEntry();
  // True when the buffer (the start of the file, Count bytes of it valid)
  // holds this format; re-initialises the object first.
  virtual bool Detect(const uint8_t* Buffer, int32_t Count);
  virtual std::string GetEntryName() const;

  // The archive.
  std::string ArchivePath;
  std::string TypeId;   // up to 4: "ZIP2", "LHA", "ARC"
  std::string TypeText; // up to 20, shown to the caller
  uint8_t TypeIndex = 0;
  uint32_t HeaderOffset = 0; // of the next header to read

  bool AuthMarkFound = false;
  bool SelfExtracting = false; // the archive sits inside a program file
  bool HasPaths = false;
  bool Encrypted = false;
  bool Solid = false;
  bool Locked = false;
  bool Damaged = false;
  uint8_t HighestVersion = 0;

  std::string ColumnHeader;    // up to 75
  std::string ColumnUnderline; // up to 75
  std::string Comment;         // up to 132: a volume label

  // The current entry.
  std::string EntryName; // up to 127
  uint32_t UnpackedSize = 0;
  uint32_t PackedSize = 0;
  std::string MethodText; // up to 20
  std::string CrcText;    // 8 characters
  std::string DateText;   // "MM-DD-YY"
  std::string AuthText;   // "-AV", "-SE" or empty: a mark of the whole archive
  std::string SecondMark; // "Deleted" for a deleted entry

  uint8_t NameCopyMode = 0;
  bool EndReached = false;
  bool Scanning = false; // a pre-pass: the entry fields are not filled
  uint8_t SavedFileMode = fmViewerReadWrite;
  uint32_t BytesRead = 0; // by the last block read

  // Reads up to `size` bytes at `offset` of the archive (opened for this
  // read only, and only when it is a regular file); the count read, also
  // kept in BytesRead.  0 when the file cannot be read.
  uint32_t ReadBlock(uint64_t offset, void* buffer, uint32_t size);

protected:
  // Back to the state the constructor leaves, keeping the format's own
  // type id, text and index (each constructor calls it after setting them).
  void Reinit();
  void SetViewerFileMode(uint8_t Mode);
  void RestoreViewerFileMode();
  // The archive's size in bytes; -1 when it is not a readable regular file.
  int64_t ArchiveSize() const;
  // Moves HeaderOffset to `next` when that lies past `header_end` (the end
  // of the header just read) and inside the archive; otherwise the next
  // read ends the list.  True when it moved.
  bool MoveTo(uint64_t next, uint64_t header_end);
  // The current entry's name, cut to its field; sets the path flag.
  void SetEntryName(std::string_view name);
  // Clears the entry fields before a header is read.
  void ClearEntry();

  std::string type_id_, type_text_;
  uint8_t type_index_ = 0;
};

// Builds one line of the view (name, date text, unpacked size, the line,
// packed size); set by the view command before viewing.
using TArchiveLineProc = void(const std::string& Name, const std::string& DateText,
                              uint32_t Unpacked, std::string& Line, uint32_t Packed);
extern TProcVar<TArchiveLineProc> ArchiveLineHook;
// Where EmitEntry appends its lines; none while nobody views.
extern std::vector<std::string>* ArchiveLineList;

// True when `Signature` starts at a position from Start to Limit-1 of the
// first Count bytes of the buffer (the match may run past Limit, never past
// Count); Offset is that position.
bool FindSignature(const uint8_t* Buffer, int32_t Count, std::string_view Signature, int32_t Limit,
                   int32_t Start, int32_t& Offset);
// True when `Signature` lies at `Pos` inside the first Count bytes.
bool SignatureAt(const uint8_t* Buffer, int32_t Count, int32_t Pos, std::string_view Signature);
// True when the buffer begins with a program header ("MZ").
bool IsExeStub(const uint8_t* Buffer, int32_t Count);
// A DOS date-time (date in the high word) as "MM-DD-YY".
std::string FormatDosDateMDY(uint32_t DateTime);
std::string ZeroPadNumber(uint32_t Value, int Width);
// Unix seconds as a DOS date-time of local time; 0 outside the DOS years.
uint32_t UnixToDosDateTime(uint32_t Seconds);

// Little-endian numbers of a header.
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// A method name of a table, padded to 10 columns; "Unknown" outside it.
std::string MethodName(const char* const* table, int count, int method);
// A 16-bit CRC as four hexadecimal digits and four blanks.
std::string Crc16Text(uint16_t crc);

} // namespace vel
