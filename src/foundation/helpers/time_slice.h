// TimeTask: the time slice.  Every wait loop of the system calls
// GiveTimeSlice so that the application keeps handling its window messages
// (input, drawing, the hidden message window) while the loop waits.
#pragma once
#include <functional>

namespace vel {

// Lets the application process all pending window messages once, then returns.
void GiveTimeSlice();

// By default GiveTimeSlice runs the application's ProcessMessages (on the main
// thread).  A handler set here runs in its place; an empty one restores the
// default.
void SetTimeSliceHandler(std::function<void()> handler);

} // namespace vel
