// TCmComPort: the serial port the line engine, the caller I/O core and the
// protocol engines talk to, over one of the backends of port_devices.h.  It
// keeps its own input and output rings (so buffer counts are exact), an I/O
// thread that moves bytes between the rings and the descriptor, and a
// dispatcher thread that runs the registered state handlers on timer and
// status triggers.
//
// Dispatcher contract (what the protocol engines rely on):
// - Triggers belong to the port; handles are small non-zero numbers.  A timer
//   trigger is armed with SetTimerTrigger(ticks) and fires once when that many
//   55 ms ticks of the port's clock have passed.  A status trigger is armed
//   with SetStatusTrigger(value) and fires once when its condition holds:
//   OutBuffFree: at least value bytes free in the output ring; OutBuffUsed: at
//   most value bytes waiting in it (0: drained); ModemStatus: a line of the
//   mask value (msDCD...) differs from its state when armed.  A trigger that
//   fired stays idle until armed again.
// - Every registered handler is called on the dispatcher thread as
//   handler(msg, trigger, PortParam()) with kTriggerAvail and trigger 0 when
//   new bytes arrived, kTriggerTimer or kTriggerStatus with the handle of the
//   trigger that fired.  The high 16 bits of the third argument are the port's
//   Handle() (FromHandle finds the port).  Nothing fires while no handler is
//   registered; what became due meanwhile fires after RegisterHandler.
// - Output a handler writes goes to the line when its call returns (sooner
//   when the ring fills, or at SendPendingOutput), so a pass leaves in one
//   piece.
// - Handlers may call every port function but Close, including adding, arming and
//   removing triggers and withdrawing themselves.  A call that is running when
//   a handler is withdrawn finishes; no new one starts.
#pragma once
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/ports/port_devices.h"

namespace vel::plat {

// A state handler: (message, trigger handle, port handle in the high word).
using TTriggerHandler = int (*)(uint16_t msg, uint16_t trigger, int32_t lparam);

// Messages passed to handlers.
constexpr uint16_t kTriggerAvail = 32257;  // bytes arrived (trigger 0)
constexpr uint16_t kTriggerTimer = 32258;  // a timer trigger ran out
constexpr uint16_t kTriggerStatus = 32259; // a status trigger's condition held

enum class TStatusTriggerKind { OutBuffFree, OutBuffUsed, ModemStatus };

// Results of the port functions (0 is success).
constexpr int ecOK = 0;
constexpr int ecNotOpen = -3001;              // the port is not open
constexpr int ecNoCarrier = -3002;            // output dropped: the other side is gone
constexpr int ecOutputBufferTooSmall = -3006; // waiting for more room than the ring has
constexpr int ecNoMoreTriggers = -5001;       // no trigger slot left
constexpr int ecBadTriggerHandle = -5002;     // no such trigger, or of another kind

class TCmComPort {
public:
  static constexpr size_t InBufferSize = 32768;
  // Room for an 8 KB Zmodem subpacket with every byte escaped.
  static constexpr size_t OutBufferSize = 32768;
  static constexpr size_t MaxTriggers = 64;

  // clock: the tick clock of the dispatcher (nullptr: the process clock).
  explicit TCmComPort(TClock* clock = nullptr);
  ~TCmComPort();
  TCmComPort(const TCmComPort&) = delete;
  TCmComPort& operator=(const TCmComPort&) = delete;

  uint16_t Handle() const { return handle_; }
  static TCmComPort* FromHandle(uint16_t handle);
  int32_t PortParam() const { return static_cast<int32_t>(uint32_t{handle_} << 16); }
  static uint16_t HandleOfParam(int32_t lparam) {
    return static_cast<uint16_t>(static_cast<uint32_t>(lparam) >> 16);
  }
  TClock& GetClock() const { return *clock_; }

  // Settings: kept for the next Open, applied at once to an open device.
  void SetComNumber(int number) { com_number_ = number; }
  int ComNumber() const { return com_number_; }
  void SetBaud(int32_t baud);
  int32_t Baud() const;
  void SetDataBits(int bits);
  int DataBits() const;
  void SetParity(TParity parity);
  TParity Parity() const;
  void SetStopBits(int bits);
  int StopBits() const;
  // Hardware flow: RTS follows our input, output waits for CTS.
  void SetHWFlowOptions(bool use_rts, bool require_cts);
  // XON/XOFF for our input and for our output.
  void SetSWFlowOptions(bool in, bool out);
  TLineSettings Settings() const;

  // Opens port ComNumber() through ResolvePort; throws EComPortError.  DTR and
  // RTS are raised.
  void Open();
  void OpenTarget(const TPortTarget& target);
  // Opens over a device made elsewhere (an adopted descriptor, a virtual modem).
  void OpenDevice(std::unique_ptr<TPortDevice> device);
  // Stops both threads and closes the device; unread input and unsent output
  // are dropped.  Never call it from a trigger handler.
  void Close();
  bool IsOpen() const;
  TPortBackend Backend() const;

  // Input (never waits).
  bool CharReady() const;
  int GetChar();                          // a byte, or -1 when none waits
  int PeekChar(size_t index = 0) const;   // the index-th waiting byte, or -1
  size_t GetBlock(void* buf, size_t max); // bytes taken
  // Drops the waiting bytes up to the first one not in `drop` (a prompt
  // that cannot take any of them lets a pasted flood go in one step).
  size_t DropWhile(const std::bitset<256>& drop);
  // Output.  Never dropped while the other side is there: a full ring makes
  // the writer wait until there is room.  Without carrier (a gone socket or
  // pty, or a device whose DCD is down while the ring is full) the bytes that
  // do not fit are dropped and ecNoCarrier is returned.
  int PutChar(uint8_t c);
  int PutBlock(const void* data, size_t n);
  int PutString(std::string_view s) { return PutBlock(s.data(), s.size()); }
  // Output a trigger handler writes goes to the line when the handler
  // returns; a handler about to wait for something else sends it now.
  void SendPendingOutput();
  // The session's thread is about to wait (for a key, a reply): what it
  // wrote and the port still gathers goes now.
  void SendGatheredOutput();
  // For a handler waiting on an answer to what it wrote (a block exchange):
  // on the dispatcher thread, sends the waiting output and waits up to
  // timeout_us for input, reading the line itself rather than through the
  // I/O thread.  The dispatcher keeps the line until the handler returns (or
  // waits on something else).  True when input waits.  Elsewhere it only
  // tells whether input waits.
  // The wait is on the port's clock: a clock a test steps ends it only when
  // stepped, and a Sync meanwhile returns once nothing waits to be read.
  bool AwaitLine(int timeout_us);
  // Ends a handler's wait in AwaitLine at once, or the next one should none
  // run (a cancel from another thread is seen without waiting it out).
  void InterruptLineWait();
  // How often a handler has waited in AwaitLine with no input waiting: the
  // round trips its exchanges took.
  uint64_t LineWaits() const { return line_waits_.load(); }
  // Bytes read from and written to the line since the port was made: the
  // sysop's RX and TX lamps light while they move.
  uint64_t BytesIn() const { return bytes_in_.load(); }
  uint64_t BytesOut() const { return bytes_out_.load(); }
  // Waits until the output ring is empty, the carrier is gone or timeout_ms
  // passed (real time); true when it is empty.
  bool WaitOutputEmpty(int timeout_ms);
  // Waits until `want` bytes (at most half the ring) are free in the output
  // ring, the carrier is gone or timeout_ms passed; true when they are.
  bool WaitOutputRoom(size_t want, int timeout_ms);

  size_t InBuffUsed() const;
  size_t InBuffFree() const;
  size_t OutBuffUsed() const;
  size_t OutBuffFree() const;
  // Drop what has arrived and not been read / what waits to be sent,
  // including what the kernel still holds.
  void FlushInBuffer();
  void FlushOutBuffer();

  // Modem lines.
  uint8_t ModemStatus() const; // msCTS | msDSR | msRI | msDCD
  bool CheckDCD() const { return (ModemStatus() & msDCD) != 0; }
  bool DTR() const;
  bool RTS() const;
  // Dropping DTR hangs up: a socket or pty line is closed, so the other side
  // sees the call end and the carrier goes.
  void SetDTR(bool on);
  void SetRTS(bool on);
  void SendBreak(int ms = 250);
  // A modem takes the modem command strings on this line (see TPortDevice).
  bool HasModem() const;
  // Binary transfers on a line that translates (telnet): every byte unchanged
  // both ways while on.  The other side answers in its own time: BinaryLine
  // tells when both ways pass bytes unchanged.
  void SetBinaryLine(bool on);
  bool BinaryLine();

  // Dispatcher: triggers.
  int AddTimerTrigger();                         // handle, or ecNoMoreTriggers
  int AddStatusTrigger(TStatusTriggerKind kind); // handle, or ecNoMoreTriggers
  int RemoveTrigger(uint16_t handle);
  int SetTimerTrigger(uint16_t handle, int32_t ticks, bool activate);
  int SetStatusTrigger(uint16_t handle, uint32_t value, bool activate);
  int32_t TimerTicksRemaining(uint16_t handle) const; // 0 when idle or run out

  // Dispatcher: handlers and the record each one keeps.
  void RegisterHandler(TTriggerHandler handler);
  void WithdrawHandler(TTriggerHandler handler);
  // Waits until no call of the handler runs on the dispatcher thread (at
  // once on that thread or on a closed port).  After WithdrawHandler, the
  // record the handler works on may then be freed.
  void WaitHandlerIdle(TTriggerHandler handler);
  void SetHandlerData(TTriggerHandler handler, void* data);
  void* HandlerData(TTriggerHandler handler) const;

  // Waits until the dispatcher has looked at every trigger at the clock's
  // present time and made the calls that were due, or the call that runs
  // waits in AwaitLine with nothing to read (for tests driving a fake
  // clock).  Returns at once on the dispatcher thread or a closed port.
  void Sync();
  // The same in two halves, for a test thread that has other work while it
  // waits (the messages of its main thread): Synced(RequestSync()) holds
  // once Sync would have returned.
  uint64_t RequestSync();
  bool Synced(uint64_t request) const;
  // Milliseconds of the port's clock until the dispatcher has something to
  // do of its own accord (a timer trigger runs out, a handler's wait on the
  // line ends); -1 when nothing waits on the clock.  A test stepping a fake
  // clock by less needs no Sync for the step.
  int64_t NextWakeMs() const;

  // A port one thread drives on its own (a fuzz target playing the other
  // side on that thread too): opened while this is on, it starts no I/O or
  // dispatcher thread, and Pump does their work on the calling thread.  The
  // handlers run as they would on the dispatcher; their wait in AwaitLine
  // only takes what the line already has (no one else could send more
  // meanwhile).  Set before the port is opened; a call never uses it.
  void SetPumped(bool on);
  // One round of a pumped port: reads what the line has, makes the calls
  // that are due at the clock's present time and sends what waits.  True
  // when it moved a byte or made a call.  Does nothing on a port with threads.
  // read_line false: the caller (the other side) knows nothing waits on the
  // line, so it is not asked.
  bool Pump(bool read_line = true);
  // Called on a pumped port, with nothing locked, when a writer finds the
  // ring and the line full: the other side (on this same thread) reads then.
  void SetLineFullHandler(std::function<void()> handler);

  // Trace log of the dispatcher: kept in memory while tracing is on.
  void SetTracing(bool on);
  bool Tracing() const;
  void AddTrace(std::string_view text);
  std::vector<std::string> TraceLines() const;

  // Input gathering (on by default): after a large read the next waits a
  // moment, so a stream is taken in gulps.  A protocol that must see every
  // byte as soon as it comes (recovering from errors) turns it off.
  void SetInputGathering(bool on) { gathering_on_.store(on); }

  // Called on the I/O thread whenever bytes arrive (for example to wake the
  // application's message loop).  It must be quick and must not call the port.
  void SetInputNotify(std::function<void()> notify);

private:
  struct Ring {
    std::vector<uint8_t> buf;
    size_t head = 0; // next byte to take
    size_t used = 0;
    explicit Ring(size_t size) : buf(size) {}
    size_t size() const { return buf.size(); }
    size_t free() const { return buf.size() - used; }
    size_t put(const uint8_t* p, size_t n);
    size_t take(uint8_t* p, size_t n);
    int peek(size_t index) const;
    void clear() { head = used = 0; }
  };
  struct Trigger {
    uint16_t handle = 0;
    bool timer = false;
    TStatusTriggerKind kind = TStatusTriggerKind::OutBuffFree;
    bool active = false;
    int64_t expiry = 0; // timer: tick at which it fires
    uint32_t value = 0; // status: threshold or line mask
    uint8_t armed_status = 0;
  };
  struct Event {
    uint16_t msg;
    uint16_t trigger;
  };

  void StartThreads();
  void StopThreads();
  void IoLoop();
  void DispatchLoop();
  // Runs fn on the I/O thread with the device and waits for it.
  void RunOnIo(std::function<void(TPortDevice&)> fn);
  void WakeIo();
  void WakeDeferredIo(); // mu_ held: the wake a handler's output put off
  void WakeLineWait();   // mu_ held: ends the poll of a handler in AwaitLine
  // mu_ held: the line given back, and what waits (put off by a handler or
  // gathered) goes now.
  void SendWaitingOutput();
  // mu_ held: while output is gathered, when it is to go; else the epoch.
  std::chrono::steady_clock::time_point OutGatherEnd(std::chrono::steady_clock::time_point now);
  // Held, released around the read; bytes.  direct: the dispatcher holds the line.
  size_t ReadAvailable(std::unique_lock<std::mutex>& lock, bool direct = false);
  // Released around the write; true when the line took no more.
  bool WriteAvailable(std::unique_lock<std::mutex>& lock, bool& wrote, bool direct = false);
  // mu_ held: output may go to the device from the writer's own thread; the
  // send of a piece (the bytes the line took), and of what the ring holds
  // (true when the line took it all).
  bool MayWriteDirect() const;
  size_t WriteDirect(const uint8_t* p, size_t n);
  bool SendRingDirect();
  void ReleaseLine();         // mu_ held: the I/O thread has the line again
  void MarkGone();            // mu_ held
  void RefreshStatus();       // mu_ held
  bool WriterMayWait() const; // mu_ held
  Trigger* FindTrigger(uint16_t handle);
  const Trigger* FindTrigger(uint16_t handle) const;
  int AddTrigger(bool timer, TStatusTriggerKind kind);
  void CollectEvents(std::vector<Event>& events); // mu_ held
  int64_t NextExpiryMs() const;                   // mu_ held; -1 none
  bool OutputTriggerDue() const;                  // mu_ held: an output trigger would fire
  // mu_ held: one round of the handlers due (the dispatcher's loop, a Pump);
  // true when a call was made.
  bool DispatchDue(std::unique_lock<std::mutex>& lock, std::vector<Event>& events);
  // mu_ held, pumped port: sends what the ring holds from this thread,
  // letting the other side read while the line is full, until the ring is
  // empty (or, with `room`, has that much free) or the line is gone.
  void PumpOutput(std::unique_lock<std::mutex>& lock, size_t room = 0);
  void PumpUntilQuiet(); // Sync on a pumped port

  const uint16_t handle_;
  TClock* clock_;
  int clock_listener_ = 0;
  int com_number_ = 1;

  mutable std::mutex mu_;
  std::condition_variable room_cv_; // writers waiting for room
  std::condition_variable disp_cv_; // the dispatcher waiting for work
  std::condition_variable sync_cv_; // Sync and RunOnIo callers
  TLineSettings settings_;
  std::unique_ptr<TPortDevice> device_;
  TPortBackend backend_ = TPortBackend::None;
  bool has_modem_ = false;
  bool open_ = false;
  bool stop_ = false;
  bool gone_ = false;     // the other side went: no more output
  bool read_eof_ = false; // nothing more will arrive
  bool dtr_ = false;
  bool rts_ = false;
  uint8_t status_ = 0;
  Ring in_{InBufferSize};
  // The input ring filled up: the I/O thread reads again once the reader
  // has taken half of it, so a caller who sends faster than the session
  // reads costs one wake-up and one read per half ring, not per key.
  bool in_held_ = false;
  Ring out_{OutBufferSize};
  bool io_wake_deferred_ = false; // output written by a handler, I/O thread not told yet
  // Output of the session's thread is gathered (see kOutGatherMax): the
  // time its first unsent byte came.
  bool out_gathering_ = false;
  std::chrono::steady_clock::time_point out_first_put_{};
  std::atomic<bool> gathering_on_{true};
  std::atomic<uint64_t> line_waits_{0};
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};
  uint64_t data_seq_ = 0;       // bumped on every arrival
  uint64_t data_delivered_ = 0; // last arrival told to the handlers
  std::vector<std::function<void(TPortDevice&)>> io_commands_;
  uint64_t io_commands_done_ = 0;
  uint64_t io_commands_queued_ = 0;
  std::function<void()> input_notify_;
  bool pumped_ = false;      // see SetPumped; fixed while the port is open
  bool pumped_open_ = false; // mu_: opened pumped (no threads run)
  std::function<void()> line_full_;
  std::vector<Event> pump_events_; // kept, so a pump allocates nothing
  bool line_dry_ = false;          // mu_: the pump found nothing more on the line

  std::vector<Trigger> triggers_;
  uint16_t next_trigger_ = 1;
  std::vector<TTriggerHandler> handlers_;
  std::map<TTriggerHandler, void*> handler_data_;
  TTriggerHandler running_handler_ = nullptr; // the dispatcher is inside it
  bool line_taken_ = false;                   // the dispatcher reads and writes the line itself
  bool io_in_call_ = false;                   // the I/O thread is in a read or write of the line
  bool disp_in_call_ = false;                 // the dispatcher is, on a line it holds
  std::condition_variable io_idle_cv_;        // either left its read or write
  uint64_t sync_requested_ = 0;
  uint64_t sync_done_ = 0;

  bool tracing_ = false;
  std::deque<std::string> trace_;

  int wake_fd_ = -1;
  int line_wake_fd_ = -1;        // wakes a handler waiting in AwaitLine
  bool line_waiting_ = false;    // mu_: a handler polls in AwaitLine
  int64_t line_deadline_us_ = 0; // mu_: until when, on the clock
  bool line_interrupt_ = false;  // mu_: see InterruptLineWait
  std::thread io_thread_;
  std::thread disp_thread_;
  std::thread::id disp_thread_id_;
};

} // namespace vel::plat
