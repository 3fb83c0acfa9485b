// PclYmodem: Ymodem and Ymodem-G batches.  Each file is announced by a
// header block 0 (name, size, date) and its data moved by the Xmodem
// machines; an all-zero block 0 ends the batch.
#pragma once
#include "files/protocols/xmodem.h"

namespace vel {

int InitYmodem(TProtocolState& P, bool oneK, bool g);
void DoneYmodem(TProtocolState& P);
void PrepareYmodemTransmit(TProtocolState& P);
void PrepareYmodemReceive(TProtocolState& P);
int YmodemTransmit(uint16_t msg, uint16_t trigger, int32_t lparam);
int YmodemReceive(uint16_t msg, uint16_t trigger, int32_t lparam);
// Header block 0 for a file: the data bytes (128 or 1024 long).
std::vector<uint8_t> BuildYmodemHeader(std::string_view path, int64_t length, uint32_t unix_date,
                                       bool include_directory);

} // namespace vel
