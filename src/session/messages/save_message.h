// MsgSave: stores a text file as a message in a message area, with the
// FidoNet control lines, tear and origin lines, and leaves the toss flags
// and the vel_mail node flag for the mail processor.  The message entry,
// QWK replies, scripts and the upgrade manager store through it.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/helpers/paths_and_files.h"

namespace vel {

// Save options (a bit set).
inline constexpr uint8_t soAreaByRecNo = 1; // into area AreaRecNo of the cache, not the current one
inline constexpr uint8_t soPrivate = 2;     // the private flag
inline constexpr uint8_t soUpgradeManager = 4; // the PID line names the upgrade manager
inline constexpr uint8_t soOwnAddress = 8;     // origin and destination are the area's USEADDRESS

// True only when the message was stored; then the toss flags and vel_mail
// follow.  The current area is the same afterwards.
bool SaveMessageFile(const std::string& FileName, int32_t AreaRecNo, const std::string& FromName,
                     uint8_t Options, const TFidoAddress& DestAddr, const TFidoAddress& OrigAddr,
                     const std::string& Subject, const std::string& ToName);

// Appends the toss line for the current area after a message was stored in
// its base at BasePath (with its trailing separator).
void WriteTossFlags(const std::string& BasePath);

// The serial of a MSGID line: 8 lower-case hexadecimal digits.  The first one
// a system gives is the CRC-32 of the time and date; each later one counts on
// from the last one any line gave ("msgid.vel" in PATH, under its lock), so
// serials never repeat, whatever the lines' clocks say.
std::string NextMsgIdSerial(const std::string& address_text);

} // namespace vel
