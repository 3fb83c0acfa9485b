// Protocol: moving files between the system and the caller.  TransferFiles
// is the one entry for every transfer (tag-list downloads, a named file,
// uploads into an area, personal uploads, bare work files); the accounting
// routines book each file as the protocol component reports it; in a local
// session files are copied instead; DownloadCommand is the caller's command
// that works on the tag list and starts the download.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

// ---- the driver's state ----
extern uint8_t TransferMode; // 0 bare work file, 1 with accounting, 2 personal upload
extern bool DirectTransfer;  // explicitly named files outside the file areas
extern uint16_t TagIndex;    // 1-based: the next TagList entry to offer
extern int32_t CurrentTagIndex;
extern uint8_t LastTransferMode;
extern std::string LastTransferSpec;  // up to 255
extern std::string PersonalRecipient; // up to 36
extern std::string LocalFileName;     // up to 80
extern int32_t UploadSeconds, UploadKilobytes;
extern std::string TempTransferDir; // up to 80
extern const uint8_t ProtocolKeyTypes[8];
extern const char* const ProtocolNames[9];
extern const char* const DirectionNames[2];
// Call counters, never reset during the call.
extern int32_t CallBytesSent, CallUploadCount, CallDownloadCount;
extern std::string TransferResultLine; // up to 100
// The bytes of the running batch's finished files (sent or received).
extern int64_t BatchFinishedBytes;

// ---- the driver ----
// FileSpec: a file to send, a directory to receive into, a recipient's name
// (mode 2), or empty.  Direction 0 sends, 1 receives.
void TransferFiles(const std::string& FileSpec, uint8_t Direction, uint8_t Mode);
void ShowDownloadInstructions();
bool CheckUploadSpace(const std::string& directory);
void FinishTransfer();
// The end of a call during a transfer: the transfer is cancelled and the
// file in work gets its result (failed) in the log before the call is
// closed, waiting for the engine a bounded time.
void CancelRunningTransfer();
// The directory the running upload receives into, with "/".
std::string TransferReceiveDir();

// A line of an external protocol's log: the file name it books (the word
// word_offset + 1 after the keyword, words separated by blanks and commas,
// upper-cased); false for a line without the keyword.
bool ProtocolLogFileName(const std::string& line, const std::string& keyword, uint8_t word_offset,
                         std::string& name);

// ---- the accounting ----
bool NextFileToSend(std::string& FileName);
// The receive path the sender proposed; may become the name of the file
// that is replaced (a failed upload's partial file).
bool AcceptIncomingFile(std::string& FileName);
void LogTransferEvent(uint16_t LogCode);
void BookSentFile(int32_t Size, int32_t TagIndex);
void BookUploadedFile(const std::string& FileName, int32_t Size, int32_t Ticks);
void RemoveSentFiles();
// Writes the download counters of the files sent so far (a transfer writes
// them when its batch ends).
void FlushDownloadCounters();
void DeleteTempCopies();
void AfterUpload();
// A failed upload's file is marked beside it, so a later upload may replace
// it (the mark is an extended attribute; a dot name is never such a file).
bool IsFailedUpload(const std::string& path);
void MarkFailedUpload(const std::string& path, bool failed);

// ---- local sessions ----
bool LocalDownload();
void LocalCopyOut(const std::string& TargetDir);
void LocalUpload();

// ---- the download command ----
void DownloadCommand();
void ShowTagList(bool clear);
void RemoveTagEntry(int32_t n);
void RemoveTagEntries();

// Binds the accounting to the main window's protocol events.
void InstallTransferHooks();

} // namespace vel
