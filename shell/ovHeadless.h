// ovHeadless.h
// The cables of a preset run with no display at all: each line a cable writes goes to standard
// output under the cable's title, and SIGTERM or SIGINT stops every cable.
#pragma once
#include "shell/ovCommandLine.h"

// Main thread, once, instead of the toolkit's GUI entry (GTK is never started). Starts the
// toolkit's base library only, reads the preset, starts every cable and waits. Returns the exit
// status: 0 when SIGTERM or SIGINT stopped the cables; 1 when every cable ended by itself, or the
// cables did not end in time after a stop; 2, with the reason on standard error, when there is no
// preset, it cannot be read, it is not a preset or has a bad line or no cable, or -connect is
// missing.
int RunHeadless(int argc, char** argv, const StartRequest& request);
