// vzmodem: runs the Zmodem sender or receiver over standard input and output,
// so that tests and benchmarks can cross-connect it with other programs.
//
//   vzmodem send [options] FILE...
//   vzmodem receive [options] DIRECTORY
//
// Options: -8 8 KB blocks, -r recovery, -o N file option (with override),
// -s skip files missing locally, -u upper-case received names, -c CRC-16,
// -w TICKS handshake wait, -t TICKS transmit timeout, -i honour directories,
// -p x|xc|x1k|x1kg|y|yg another protocol: Xmodem (checksum, CRC, 1K, 1K-G) or
// Ymodem (-G); an Xmodem receive takes the FILE to write in place of DIR;
// -b TICKS the Xmodem/Ymodem block wait; -l N a Zmodem receiver that takes
// subpackets of at most N bytes (an older, smaller receiver).
// Reports on standard error: one "log CODE NAME BYTES INITIAL" line per log
// event, "blocks MIN LAST" (the smallest block sent and the block length at
// the end), "finish CODE".
// Exit status 0 when the transfer finished without error.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "files/protocols/zmodem.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"

using namespace vel;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vzmodem send|receive [options] FILE...|DIR\n");
    return 2;
  }
  const bool send = std::strcmp(argv[1], "send") == 0;
  bool big = false, recover = false, skip = false, upcase = false, crc16 = false, honor = false;
  int option = -1, wait = 0, xmit = 0, block_wait = 0, rx_limit = 0;
  std::string proto_name;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-8")
      big = true;
    else if (a == "-r")
      recover = true;
    else if (a == "-s")
      skip = true;
    else if (a == "-u")
      upcase = true;
    else if (a == "-c")
      crc16 = true;
    else if (a == "-i")
      honor = true;
    else if (a == "-o" && i + 1 < argc)
      option = std::atoi(argv[++i]);
    else if (a == "-l" && i + 1 < argc)
      rx_limit = std::atoi(argv[++i]);
    else if (a == "-b" && i + 1 < argc)
      block_wait = std::atoi(argv[++i]);
    else if (a == "-p" && i + 1 < argc)
      proto_name = argv[++i];
    else if (a == "-w" && i + 1 < argc)
      wait = std::atoi(argv[++i]);
    else if (a == "-t" && i + 1 < argc)
      xmit = std::atoi(argv[++i]);
    else
      args.push_back(a);
  }
  if (isatty(0)) {
    struct termios t {};
    if (tcgetattr(0, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(0, TCSANOW, &t);
    }
  }

  plat::Application().Initialize();
  plat::TCmComPort port;
  port.SetBaud(115200);
  port.OpenDevice(plat::AdoptDescriptor(0, port.Settings()));

  TCmProtocol proto(&port);
  proto.SetZmodemRecover(recover);
  proto.SetZmodemSkipNoFile(skip);
  proto.SetZmodem8K(big);
  if (option >= 0) {
    proto.SetZmodemOptionOverride(true);
    proto.SetZmodemFileOption(TZmodemFileOptions(option));
  }
  TProtocolType type = big ? ptZmodem8K : ptZmodem;
  if (proto_name == "x")
    type = ptXmodem;
  else if (proto_name == "xc")
    type = ptXmodemCRC;
  else if (proto_name == "x1k")
    type = ptXmodem1K;
  else if (proto_name == "x1kg")
    type = ptXmodem1KG;
  else if (proto_name == "y")
    type = ptYmodem;
  else if (proto_name == "yg")
    type = ptYmodemG;
  const bool xmodem = type >= ptXmodem && type <= ptXmodem1KG;
  if (block_wait > 0)
    proto.SetXYmodemBlockWait(block_wait);
  proto.SetProtocolType(type);
  if (rx_limit > 0 && proto.State().Zm)
    proto.State().Zm->RxMaxBlock = std::min(rx_limit, int(kZmodemMaxSubpacket));
  proto.SetUpcaseFileNames(upcase);
  proto.SetHonorDirectory(honor);
  proto.SetAbortNoCarrier(true);
  proto.SetStatusInterval(30);
  proto.SetTransmitTimeout(xmit > 0 ? xmit : 1800);
  if (wait > 0)
    proto.SetHandshakeWait(wait);
  if (crc16)
    proto.SetBlockCheckMethod(bcmCrc16);

  size_t next = 0;
  int min_block = 0, max_block = 0;
  bool done = false;
  int result = 0;
  proto.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
    name = next < args.size() ? args[next++] : std::string();
  };
  proto.OnProtocolLog = [&](TCmCustomProtocol& cp, uint16_t code) {
    std::fprintf(stderr, "log %u %s %lld %lld\n", code, cp.GetFileName().c_str(),
                 (long long)cp.GetBytesTransferred(), (long long)cp.GetInitialPosition());
  };
  proto.OnProtocolFinish = [&](TCmCustomProtocol& cp, int code) {
    min_block = cp.State().Zm ? cp.State().Zm->MinBlockLen : cp.State().BlockLen;
    max_block = cp.State().BlockLen;
    result = code;
    done = true;
  };

  if (send) {
    proto.StartTransmit();
  } else {
    std::string dest = args.empty() ? "." : args[0];
    if (xmodem) {
      size_t cut = dest.find_last_of('/');
      proto.SetDestinationDirectory(cut == std::string::npos ? "." : dest.substr(0, cut));
      proto.SetFileName(cut == std::string::npos ? dest : dest.substr(cut + 1));
    } else {
      proto.SetDestinationDirectory(dest);
    }
    proto.StartReceive();
  }
  while (!done)
    plat::Application().HandleMessage();
  port.WaitOutputEmpty(5000);
  if (type >= ptXmodem && type <= ptYmodemG) {
    // The peer's last reply (an ACK of the end) still has a line to go to:
    // the line stays until the peer leaves it, or for 300 ms.
    for (int i = 0; i < 150 && port.CheckDCD(); ++i) {
      char sink[256];
      port.GetBlock(sink, sizeof sink);
      usleep(2000);
    }
  }
  port.Close();
  if (send)
    std::fprintf(stderr, "blocks %d %d\n", min_block, max_block);
  std::fprintf(stderr, "finish %d\n", result);
  return result == 0 ? 0 : 1;
}
