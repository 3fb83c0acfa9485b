// vScript: the commands of the language.
#pragma once
#include <string>

#include "session/scripts/script.h"

namespace vel {

// Runs the statement when its command word is a command; false otherwise.
bool RunScriptCommand(TScriptRun& run, const std::string& word, const std::string& statement);

} // namespace vel
