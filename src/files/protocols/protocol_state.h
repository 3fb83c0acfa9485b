// PclAbs: the engine-independent half of the file-transfer protocols.  The
// state record every engine works on, starting and stopping a transfer on a
// serial port, the notifications to the main thread, buffered file reading
// and writing, block checks, status and error codes and small conversions.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/helpers/paths_and_files.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"

namespace vel {

enum TProtocolType : uint8_t {
  ptNoProtocol,
  ptXmodem,
  ptXmodemCRC,
  ptXmodem1K,
  ptXmodem1KG,
  ptYmodem,
  ptYmodemG,
  ptZmodem,
  ptZmodem8K,
  ptKermit,
  ptAscii,
  ptBPlus
};

enum TBlockCheckMethod : uint8_t {
  bcmNone,
  bcmChecksum,
  bcmChecksum2,
  bcmCrc16,
  bcmCrc32,
  bcmCrcK
};
enum TWriteFailAction : uint8_t {
  wfWriteNone,
  wfWriteFail,
  wfWriteRename,
  wfWriteAnyway,
  wfWriteResume
};
enum TZmodemFileOptions : uint8_t {
  zfoNoOption,
  zfoWriteNewerLonger,
  zfoWriteCrc,
  zfoWriteAppend,
  zfoWriteClobber,
  zfoWriteNewer,
  zfoWriteDifferent,
  zfoWriteProtect
};

// Status codes.
constexpr int psOK = 4700;
constexpr int psProtocolHandshake = 4701;
constexpr int psInvalidDate = 4702;
constexpr int psFileRejected = 4703;
constexpr int psSkipFile = 4705;
constexpr int psFileDoesntExist = 4706;
constexpr int psCantWriteFile = 4707;
constexpr int psTimeout = 4708;
constexpr int psBlockCheckError = 4709;
constexpr int psLongPacket = 4710;
constexpr int psDuplicateBlock = 4711;
constexpr int psProtocolError = 4712;
constexpr int psCancelRequested = 4713;
constexpr int psEndFile = 4714;
constexpr int psSequenceError = 4716;
constexpr int psAbortNoCarrier = 4717;
constexpr int psGotCrcE = 4718;
constexpr int psGotCrcG = 4719;
constexpr int psGotCrcW = 4720;
constexpr int psGotCrcQ = 4721;
constexpr int psGotHeaderPart = 4725; // a header is under way
constexpr int psGotHeader = 4726;     // a header is complete

// Error codes (negative).
constexpr int ecFileNotFound = -2;
constexpr int ecOutOfMemory = -8;
constexpr int ecDiskFull = -101;
constexpr int ecFileNotOpen = -103;
constexpr int ecPortNotAssigned = -1005;
constexpr int ecInternalError = -1006;
constexpr int ecBufferTooSmall = -3006;
constexpr int ecNoMoreTriggers = -5001;
constexpr int ecNoSearchMask = -6002;
constexpr int ecNoMatchingFiles = -6003;
constexpr int ecDirNotFound = -6004;
constexpr int ecCancelRequested = -6005;
constexpr int ecTimeout = -6006;
constexpr int ecProtocolError = -6007;
constexpr int ecTooManyErrors = -6008;
constexpr int ecSequenceError = -6009;
constexpr int ecNoFilename = -6010;
constexpr int ecFileRejected = -6011;
constexpr int ecCantWriteFile = -6012;
constexpr int ecAbortNoCarrier = -6014;
constexpr int ecProtocolNotSupported = -6015;

// Log codes.
constexpr uint16_t lfReceiveStart = 0;
constexpr uint16_t lfReceiveOk = 1;
constexpr uint16_t lfReceiveFail = 2;
constexpr uint16_t lfReceiveSkip = 3;
constexpr uint16_t lfTransmitStart = 4;
constexpr uint16_t lfTransmitOk = 5;
constexpr uint16_t lfTransmitFail = 6;
constexpr uint16_t lfTransmitSkip = 7;

// Status options.
constexpr uint16_t psoUpdate = 0;
constexpr uint16_t psoFirst = 1;
constexpr uint16_t psoLast = 2;

// Window messages of the component's hidden window, and the engine entry's.
constexpr uint32_t apwProtocolCancel = 32276;
constexpr uint32_t apwProtocolStatus = 32277;
constexpr uint32_t apwProtocolLog = 32278;
constexpr uint32_t apwProtocolNextFile = 32279;
constexpr uint32_t apwProtocolAccept = 32280;
constexpr uint32_t apwProtocolFinish = 32281;
constexpr uint32_t apwProtocolResume = 32282;
constexpr uint32_t apwProtocolError = 32283;

// Option bits.
constexpr uint32_t apIncludeDirectory = 1;
constexpr uint32_t apHonorDirectory = 2;
constexpr uint32_t apRTSLowForWrite = 4;
constexpr uint32_t apAbortNoCarrier = 8;
constexpr uint32_t apZmodem8K = 64;

constexpr size_t kFileBufferSize = 8192;
// The time-out of every request to the main thread.
constexpr uint32_t kNoticeTimeoutMs = 1000;

struct TProtocolState;
struct TZmodemData;

using TProtocolNotify = void (*)(TProtocolState& P, uint16_t value);
using TProtocolRequest = bool (*)(TProtocolState& P, std::string& name);
using TProtocolFileOp = void (*)(TProtocolState& P);
using TProtocolReadBlock = bool (*)(TProtocolState& P, uint8_t* block, int32_t& count);
using TProtocolWriteBlock = bool (*)(TProtocolState& P, const uint8_t* block, int32_t count);
using TPrepareProc = void (*)(TProtocolState& P);

struct TProtocolState {
  uint16_t StatusTimer = 0;
  uint16_t TimeoutTimer = 0;
  uint16_t OutBuffFreeTrigger = 0;
  uint16_t OutBuffUsedTrigger = 0;
  uint16_t CarrierTrigger = 0;
  plat::HWnd MessageWindow = 0;
  plat::TCmComPort* Port = nullptr;
  bool Batch = false;
  bool FilesSent = false;
  bool TimerPending = false; // the per-file transfer timer runs
  uint8_t ProtocolType = ptNoProtocol;
  uint8_t BlockCheckMethod = bcmNone;
  int32_t HandshakeRetry = 10;
  int32_t HandshakeWait = 182;
  int32_t HandshakeAttempt = 0;
  int32_t BlockLen = 128;
  int32_t BlockNum = 0;
  uint32_t Flags = 0;
  int32_t TransmitTimeout = 1092;
  int32_t FinishWait = 0;
  int32_t ProtocolStatus = psOK;
  int32_t LastBlockSize = 0;
  int32_t ProtocolError = 0;
  int64_t SrcFileLen = 0;
  uint32_t SrcFileDate = 0; // DOS packed, local time
  uint32_t BlockCheck = 0;
  int64_t InitFilePos = 0;
  plat::TTriggerHandler StateHandler = nullptr;
  std::mutex Lock;
  std::atomic<std::thread::id> LockOwner{}; // the thread whose pass holds Lock
  bool ForceStatus = false;
  std::atomic<int32_t> InProgress{0};
  int32_t BlockErrors = 0;
  int32_t TotalErrors = 0;
  int32_t ActCPS = 0;
  int32_t Overhead = 0;
  int32_t TurnDelay = 0;
  int32_t StatusInterval = 10;
  int64_t BytesRemaining = 0;
  int64_t BytesTransferred = 0;
  int64_t ElapsedTicks = 0;
  int64_t TimerStart = 0;
  bool EndOfFile = false;
  bool FileOpen = false;
  bool NoMoreData = false;
  int32_t BytesReceived = 0;
  uint8_t WriteFailAction = wfWriteRename;
  // The writer found no place for the received name (a link, a directory or
  // a file in the way): a batch passes over the file and goes on.
  bool NameBlocked = false;
  int64_t StartOfs = 0; // file offsets the file buffer covers
  int64_t EndOfs = 0;
  int64_t LastOfs = 0;
  int64_t FileOfs = 0;
  int64_t EndOfDataOfs = 0;
  std::vector<uint8_t> FileBuffer;
  bool UpcaseFileNames = true;
  bool FirstSearch = true;
  std::string PathName; // the current file with its path (at most 255 characters)
  std::string SearchMask = "*.*";
  TSearchRec SearchRec;
  bool SearchActive = false;
  TProtocolNotify ShowStatusProc = nullptr;
  TProtocolNotify LogFileProc = nullptr;
  TProtocolRequest NextFileFunc = nullptr;
  TProtocolRequest AcceptFileFunc = nullptr;
  TProtocolFileOp PrepareReadingProc = nullptr;
  TProtocolReadBlock ReadProtocolBlock = nullptr;
  TProtocolFileOp FinishReadingProc = nullptr;
  TProtocolFileOp PrepareWritingProc = nullptr;
  TProtocolWriteBlock WriteProtocolBlock = nullptr;
  TProtocolFileOp FinishWritingProc = nullptr;
  int FileHandle = -1;
  std::string DestDir;

  // The running engine's part.
  TZmodemData* Zm = nullptr;

  // Input read ahead from the port in blocks (engines read byte by byte).
  uint8_t InCache[16384];
  size_t InHead = 0;
  size_t InLen = 0;

  // A cancel asked for by the main thread; the engine acts on it at its next
  // pass, so the main thread never waits on a pass that waits on it.
  std::atomic<bool> CancelRequested{false};
  // A pass of the state machine is running (possibly waiting on the main
  // thread with the lock released).
  std::atomic<bool> InPass{false};
  // Buffers of the requests to the main thread: a window procedure that
  // finishes after the time-out still writes into live memory.
  char RequestName[256] = {};
};

// ---- record life ----
int InitProtocolData(TProtocolState*& P, plat::TCmComPort* port, uint32_t options);
void DoneProtocolData(TProtocolState*& P);
void SetDefaultFileCallbacks(TProtocolState& P);
void SetMessageWindow(TProtocolState& P, plat::HWnd window);
void SetProtocolPort(TProtocolState& P, plat::TCmComPort* port);
void ComputeCharsPerSecond(TProtocolState& P, int32_t baud);

// ---- transfer control ----
void StartProtocol(TProtocolState& P, uint8_t type, plat::TTriggerHandler handler,
                   TPrepareProc prepare);
void StopProtocol(TProtocolState& P);
void ResetProtocolStatus(TProtocolState& P);
void ShowFirstProtocolStatus(TProtocolState& P);
void ShowLastProtocolStatus(TProtocolState& P);
void SignalProtocolFinish(TProtocolState& P);
void ReportProtocolError(TProtocolState& P, int32_t code);
// Asks the running engine to cancel (main thread).  Never waits for a pass
// that is itself waiting for the main thread.
void RequestProtocolCancel(TProtocolState& P);

// ---- notifications (dispatcher thread; the record's lock is released while
// the main thread is asked) ----
void SendStatusNotice(TProtocolState& P, uint16_t options);
void SendLogNotice(TProtocolState& P, uint16_t code);
bool RequestNextFile(TProtocolState& P, std::string& name);
bool RequestAccept(TProtocolState& P, std::string& name);

// ---- files ----
bool NextFileByMask(TProtocolState& P, std::string& name);
void SetReceiveFileName(TProtocolState& P, std::string_view name);
int64_t CalcBytesTransferred(TProtocolState& P);
int64_t CalcBytesRemaining(TProtocolState& P);
uint32_t ProtocolFileCrc32(TProtocolState& P, const std::string& name, int64_t count);
// The file name part of a name that came from the other side, safe to place
// in the receive directory: "/" and "\" both end a directory, control bytes
// and a leading "-" become "_", and "", "." and ".." give "" (refused).
std::string SafeReceivedName(std::string_view name);
// A name from the other side with its directories kept (HonorDirectory):
// every part made safe as above, "." and ".." parts and empty parts dropped;
// the result is relative ("" when nothing is left).
std::string SafeReceivedPath(std::string_view name);
// Where a batch protocol puts a file the other side announced: its name made
// safe (with its directories under HonorDirectory), upper-cased when the
// names are, below the receive directory.  Sets PathName ("" when nothing
// safe is left) and returns the safe name.
std::string SetReceivedPathName(TProtocolState& P, std::string_view name);

void PrepareFileReading(TProtocolState& P);
bool ReadFileBlock(TProtocolState& P, uint8_t* block, int32_t& count);
void FinishFileReading(TProtocolState& P);
void PrepareFileWriting(TProtocolState& P);
bool WriteFileBlock(TProtocolState& P, const uint8_t* block, int32_t count);
void ProtocolFinishWriting(TProtocolState& P);
// Writes what the file buffer holds; false (and the error reported) on failure.
bool FlushFileBuffer(TProtocolState& P);

// ---- block checks and conversions ----
constexpr uint8_t ProtocolChecksumStep(uint8_t b, uint32_t sum) { return uint8_t(sum + b); }
extern const uint16_t Crc16Table[256];
inline uint16_t ProtocolCrc16Step(uint8_t b, uint16_t crc) {
  return uint16_t(Crc16Table[crc >> 8] ^ uint16_t(crc << 8) ^ b);
}
// The same CRC-16 (0x1021, initial 0) with the byte entering at the top, so
// that no two zero bytes are needed to finish it.
inline uint16_t Crc16Direct(uint8_t b, uint16_t crc) {
  return uint16_t(Crc16Table[(crc >> 8) ^ b] ^ uint16_t(crc << 8));
}
uint32_t ProtocolCrc32Step(uint8_t b, uint32_t crc);
std::string LongToOctal12(uint32_t value);
std::string TrimProtocolNumberField(std::string_view s);
uint32_t OctalToLong(std::string_view s);
// Upper case for the plain ASCII letters only: names and commands on the wire
// are compared this way whatever the local code page.
std::string UpperAscii(std::string s);
uint32_t DosDateToUnixSeconds(uint32_t dos_date);
uint32_t UnixSecondsToDosDate(uint32_t seconds);
uint32_t NowAsUnixSeconds();
std::string ProtocolStatusText(int code);

// ---- port input through the record's read-ahead ----
bool ProtCharReady(TProtocolState& P);
int ProtGetChar(TProtocolState& P); // -1 when nothing waits
// Refills the read-ahead when it is used up; false when nothing waits.
bool ProtFillIn(TProtocolState& P);
void ProtFlushIn(TProtocolState& P);

} // namespace vel
