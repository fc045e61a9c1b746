// wirrow.cpp
// The application object. (Placeholder.)
#include "shell/wirrow.h"
#include "engine/MidiPorts.h"

MidiPorts midiPorts;

bool WirrowApp::OnInit() {
  wxFrame* frame = new wxFrame(nullptr, 10000, _("Wirrow"));
  frame->Show(true);
  SetTopWindow(frame);
  return true;
}

int WirrowApp::OnExit() { return 1; }
