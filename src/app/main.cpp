// The veltrin executable: one process serves one line and one call.
#include "line/vel32.h"

int main(int argc, char** argv) { return vel::ProgramMain(argc, argv); }
