// protevents: the main window's handlers of the protocol component's events.
// The batch and carrier work is done here; the accounting is the transfer
// driver's (it fills the procedure variables below), the drawing the
// transfer panel's (ProtocolPanelProc).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "foundation/helpers/procedure_variable.h"

namespace vel {

class TMainForm;

// The next file to send (false: the batch ends), whether an incoming file
// is accepted (false by default; it may rename the file), and a file's
// result.
extern TProcVar<bool(std::string& file_name)> TransferNextFileProc;
extern TProcVar<bool(std::string& file_name)> TransferAcceptProc;
extern TProcVar<void(uint16_t log_code)> TransferLogProc;

// A line of the transfer log on the "Protocol" page (Memo2).
void AddProtocolMemoLine(const std::string& text);
// The caption of the page's panel (ProtBox): the transfer's direction.
void SetProtocolBoxCaption(const std::string& caption);

void CmProtocolProtocolLog(TCmCustomProtocol& CP, uint16_t Log);
void CmProtocolProtocolNextFile(TCmCustomProtocol& CP, std::string& FName);
void CmProtocolProtocolAccept(TCmCustomProtocol& CP, bool& Accept, std::string& FName);
void CmProtocolProtocolStatus(TCmCustomProtocol& CP, uint16_t Options);

// Gives the form's component its design-time settings and binds the events.
void SetUpProtocolComponent(TMainForm& form);

} // namespace vel
