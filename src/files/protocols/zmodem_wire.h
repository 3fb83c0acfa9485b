// PclZmodem's wire layer: the frame types and header layout, the escaping of
// the data, hex and binary headers, data subpackets with their CRCs, and the
// cancel and attention sequences.  The state machines of zmodem.h build on
// it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "files/protocols/protocol_state.h"

namespace vel {

struct TZmodemData;

// Wire constants.
constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
enum : uint8_t {
  ZRQINIT,
  ZRINIT,
  ZSINIT,
  ZACK,
  ZFILE,
  ZSKIP,
  ZNAK,
  ZABORT,
  ZFIN,
  ZRPOS,
  ZDATA,
  ZEOF,
  ZFERR,
  ZCRC,
  ZCHALLENGE,
  ZCOMPL,
  ZCAN,
  ZFREECNT,
  ZCOMMAND
};
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t ZRUB0 = 'l';
constexpr uint8_t ZRUB1 = 'm';
// Header byte indexes: as a position P0 is the low byte.
constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint8_t kZrinitFlags = 0x27; // full duplex, overlapped I/O, break, 32-bit CRC
constexpr size_t kZmodemMinOutBuf = 2078;
// The longest data subpacket a receiver takes (what 8 KB senders send).
constexpr int32_t kZmodemMaxSubpacket = 8192;
constexpr size_t kZmodemMinOutBuf8K = 16414;

// ---- wire layer ----
void SendZmodemChar(TProtocolState& P, uint8_t c);
void SendHexHeader(TProtocolState& P, uint8_t type);
void SendBinaryHeader(TProtocolState& P, uint8_t type);
void BuildDataSubpacket(TProtocolState& P, const uint8_t* data, int32_t len);
// Sends the work buffer; file data (not the file information) moves the
// file position and the byte counts.
void SendDataSubpacket(TProtocolState& P, bool file_data);
void ReceiveHeader(TProtocolState& P);
bool ReceiveDataSubpacket(TProtocolState& P, uint8_t* buffer);
void SendZmodemCancel(TProtocolState& P);
void SendAttention(TProtocolState& P);
void ParseReceiverInit(TProtocolState& P);
// The escape table for the escape-all setting.
void BuildEscapeTable(TZmodemData& Z);
// Escapes len bytes into out (room for 2 x len); returns the bytes written.
size_t EscapeInto(TZmodemData& Z, const uint8_t* data, size_t len, uint8_t* out);

} // namespace vel
