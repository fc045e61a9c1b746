// ovPortLists.h
// A page's two lists of MIDI ports: filled from the catalogue, an item picked by device id, a list
// item read back as a device id.
#pragma once
class MidiPorts;
class wxComboBox;

// GUI thread, all of them.
// Appends the names of the catalogue's output ports to `outs` and of its input ports to `ins`, in
// device-id order, and last in each list the cable's own port (device id -1), so that item i is
// device id i; then sizes each list to its names.
void FillPortLists(const MidiPorts& ports, wxComboBox* outs, wxComboBox* ins);
// The device id of a list item: item i is device id i for the ports of the catalogue, and the last
// item, the cable's own port, is -1 (MIDI_OWN_PORT once it reaches the MIDI layer).
int DeviceOfItem(wxComboBox* list, int item);
// Selects the item of device id `index` of a list, or nothing when the list has no such item; the
// tooltip shows the whole name of the item selected, which a narrow list may cut.
void SelectListItem(wxComboBox* list, int index);
