// Runs another program to the end, its output appended to a log file, and
// gives its exit status (-1 when it did not exit normally).
#pragma once
#include <string>
#include <vector>

namespace veltest {

int RunProgram(const std::vector<std::string>& args, const std::string& log);

} // namespace veltest
