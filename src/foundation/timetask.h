// TimeTask: the time slice.  Every wait loop of the system calls
// GiveTimeSlice so that the application keeps handling its window messages
// (input, drawing, the hidden message window) while the loop waits.
#pragma once
#include <functional>

namespace vel {

// Lets the application process all pending window messages once, then returns.
void GiveTimeSlice();

// What GiveTimeSlice runs: the application's ProcessMessages, installed by
// start-up.  Until then (tools, tests) it only yields the processor briefly.
// Assigning an empty function restores that default.
void SetTimeSliceHandler(std::function<void()> handler);

} // namespace vel
