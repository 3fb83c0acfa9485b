// MsgPost: the caller writes a new message or a reply: the write right,
// recipient, address and subject, quoting, the private question, the text
// through an editor or an upload, then storing it with SaveMessageFile.
#pragma once
#include <string>
#include <vector>

namespace vel {

// True when a message was stored.  CurMsgBase must be open on the current
// area; afterwards the caller's previous area is current again and
// CurMsgBase is open on it at the same message.
// `unverified`: the caller has not given the password of the name typed at
// the logon, so the message is private, written with the board's own
// editors (no upload, no outside editor), and its sender says so.
bool EnterMessage(bool Reply, const std::string& ToName, const std::string& ToAddrText,
                  const std::string& Subject, bool unverified = false);

// The sender of a message from a caller who has not logged on: the name
// typed, marked so (within the 36 characters of a sender).
std::string UnverifiedSender(const std::string& typed_name);

// The line editor's command prompt for the message entry.
int PostCommandPrompt(std::string& work_line);

// Receives the message body as an upload into the work file (a bare
// receive into the drop-file directory); true when the work file is there.
bool ReceiveMessageUpload(const std::string& work_file);

// One line of the message answered as quoted pieces of at most 70
// characters; `initials` (up to 4 letters of the recipient's name) lead
// each piece when MSGQUOTE_PREFIX is on.
std::vector<std::string> QuoteMsgLine(const std::string& line, const std::string& initials);
std::string QuoteInitials(const std::string& name);

// The work files of an entry: "msgtmp." and "msginf." in DOORINFODIR.
std::string MsgWorkFile();
std::string MsgInfoFile();

} // namespace vel
