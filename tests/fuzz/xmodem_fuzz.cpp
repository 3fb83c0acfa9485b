// Xmodem (checksum, CRC, 1K, 1K-G): the receiver reading a sender's blocks
// and the sender reading a receiver's answers (C, NAK, ACK, CAN).  Input: a
// byte that picks the variant and the direction, a byte of options (see
// fuzz::RunTransfer), then what the other side sends, in pieces.
#include "fuzz/protocol_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const uint8_t options = fuzz::TakeByte(data, size);
  static const vel::TProtocolType kinds[4] = {vel::ptXmodem, vel::ptXmodemCRC, vel::ptXmodem1K,
                                              vel::ptXmodem1KG};
  fuzz::TTransferSetup setup;
  setup.Type = kinds[(how >> 1) & 3];
  setup.Transmit = how & 1;
  setup.Options = options;
  fuzz::RunTransfer(setup, fuzz::SplitInput(data, size, 16));
  return 0;
}
