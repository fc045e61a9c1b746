// MidiThread.cpp
// The cable threads. (Placeholder.)
#include "engine/MidiPageLink.h"

const wxEventType EVT_SIGNALTHREADEXIT = wxNewEventType();
