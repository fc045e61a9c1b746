// ovAllowedPeersDialog.h
// "Allowed peers...": the hosts server cables let in, edited by the user and kept as the setting.
#pragma once

class ovProgram;
class wxWindow;

// GUI thread. Asks for the list of allowed peers over `parent`, starting from the program's; a
// list with an entry that is no address, range or name is told, naming the entry, and offered
// again as it was typed, until it is mended or the dialog is cancelled. A changed list applies to
// every peer from then on and is kept as the setting. Returns once the dialog is closed.
void EditAllowedPeers(wxWindow* parent, ovProgram& program);
