// MsgScan: the personal-mail scan (Scan_PrivMail and the logon's scan),
// the comment to the sysop and the text display (Type_File).  The scan and
// the comment are declared with the session's services in session_main.h.
#pragma once
#include <string>

namespace vel {

void TypeTextFile(const std::string& FileName);

} // namespace vel
