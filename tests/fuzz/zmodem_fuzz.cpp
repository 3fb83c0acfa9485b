// Zmodem: the receiver reading a sender's headers, subpackets and escapes,
// and the sender reading a receiver's answers (ZRINIT, ZRPOS, ZSKIP, ...).
// Input: a byte of options (bit 0 the direction, the rest as
// fuzz::RunTransfer reads them), then what the other side sends, in pieces.
#include "fuzz/protocol_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t how = fuzz::TakeByte(data, size);
  const uint8_t options = fuzz::TakeByte(data, size);
  fuzz::TTransferSetup setup;
  setup.Type = vel::ptZmodem;
  setup.Transmit = how & 1;
  setup.Options = options;
  fuzz::RunTransfer(setup, fuzz::SplitInput(data, size, 16));
  return 0;
}
