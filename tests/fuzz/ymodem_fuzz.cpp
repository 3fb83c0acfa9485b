// Ymodem and Ymodem-G: the receiver reading a sender's file blocks (name,
// length, date), data blocks and end, and the sender reading a receiver's
// answers.  Input: a byte that picks the variant and the direction, a byte
// of options (see fuzz::RunTransfer), then what the other side sends, in
// pieces.
#include "fuzz/protocol_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const uint8_t options = fuzz::TakeByte(data, size);
  fuzz::TTransferSetup setup;
  setup.Type = how & 2 ? vel::ptYmodemG : vel::ptYmodem;
  setup.Transmit = how & 1;
  setup.Options = options;
  fuzz::RunTransfer(setup, fuzz::SplitInput(data, size, 16));
  return 0;
}
