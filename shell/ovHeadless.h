// ovHeadless.h
// The cables of a preset run with no display at all: each line a cable writes goes to standard
// output under the cable's title (through a bounded buffer: an output nobody reads holds up no
// cable), and SIGTERM, SIGHUP or SIGINT stops every cable.
#pragma once
#include "shell/ovCommandLine.h"

// Main thread, once, instead of the toolkit's GUI entry (GTK is never started). Starts the
// toolkit's base library only, reads the preset, starts every cable and waits. Returns the exit
// status: 0 when SIGTERM, SIGHUP or SIGINT stopped the cables (a second SIGTERM or SIGINT ends the
// process at once, with 0, once the held notes are released); 1 when every cable ended by itself,
// or the cables did not end in time after a stop; 2, with the reason on standard error, when a
// switch has no value or a bad one, the stored allowed peers hold an entry that is no peer, there
// is no preset, it cannot be read, it is not a preset or has a bad line or no cable, or -connect
// is missing. A preset of more than 1024 cables runs its first 1024, saying so on standard error.
int RunHeadless(int argc, char** argv, const StartRequest& request);
