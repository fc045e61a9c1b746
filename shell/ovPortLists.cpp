// ovPortLists.cpp
// A page's two lists of MIDI ports: filled from the catalogue, an item picked by device id, a list
// item read back as a device id.
#include "shell/ovPortLists.h"

#include <algorithm>

#include <wx/combobox.h>
#include <wx/intl.h>

#include "engine/MidiPorts.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// A port name of the catalogue. Names are UTF-8 as a rule; any other bytes are read as Latin-1.
wxString PortName(const char* name) {
  wxString text = wxString::FromUTF8(name);
  if (text.empty() && name[0] != '\0') text = wxString(name, wxConvISO8859_1);
  return text;
}

// Port names as long as this many characters fit a list whole; JACK names ("client:port") are often
// 40 or more. A longer one is cut in the closed list but shows whole in its drop-down and tooltip;
// with two lists side by side, a wider list would push the window past a small screen.
constexpr int kListNameChars = 44;

// Sizes a list to its longest name, up to kListNameChars characters, plus its button and borders.
void FitListToNames(wxComboBox* list);

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

void FillPortLists(const MidiPorts& ports, wxComboBox* outs, wxComboBox* ins) {
  for (size_t i = 0; i < ports.NumOutPorts(); ++i) outs->Append(PortName(ports.OutPortName(i).c_str()));
  for (size_t i = 0; i < ports.NumInPorts(); ++i) ins->Append(PortName(ports.InPortName(i).c_str()));
  // Last, so that item i stays device id i for every port of the catalogue.
  outs->Append(_("This cable's own port (out)"));
  ins->Append(_("This cable's own port (in)"));
  FitListToNames(outs);
  FitListToNames(ins);
}

int DeviceOfItem(wxComboBox* list, int item) {
  return item != wxNOT_FOUND && static_cast<unsigned>(item) + 1 == list->GetCount() ? -1 : item;
}

void SelectListItem(wxComboBox* list, int index) {
  if (index == -1 && list->GetCount() > 0)
    list->SetSelection(static_cast<int>(list->GetCount()) - 1);
  else if (index >= 0 && static_cast<unsigned>(index) + 1 < list->GetCount())
    list->SetSelection(index);
  else
    list->SetSelection(wxNOT_FOUND);
  list->SetToolTip(list->GetSelection() == wxNOT_FOUND ? wxString() : list->GetStringSelection());
}

namespace {

void FitListToNames(wxComboBox* list) {
  int widest = 0;
  for (const wxString& name : list->GetStrings()) widest = std::max(widest, list->GetTextExtent(name).x);
  const int limit = list->GetTextExtent(wxString('x', kListNameChars)).x;
  // About four lines high is what the drop-down button, the borders and the text margins take.
  const int frame = 4 * list->GetCharHeight();
  list->SetMinSize(wxSize(std::max(std::min(widest, limit) + frame, list->GetTextExtent(wxString('x', 12)).x + frame),
                          list->GetBestSize().y));
}

}  // namespace
