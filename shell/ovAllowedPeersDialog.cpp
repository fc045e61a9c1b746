// ovAllowedPeersDialog.cpp
// "Allowed peers...": the hosts server cables let in, edited by the user and kept as the setting.
#include "shell/ovAllowedPeersDialog.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "shell/ovProgram.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

void EditAllowedPeers(wxWindow* parent, ovProgram& app) {
  wxString message = _("Server cables accept a peer only from these hosts:\naddresses, ranges (10.0.0.0/24) or "
                       "names, separated by commas. Empty: every peer.\nApplies to every peer from now on.");
  if (app.AllowedPeersFromCommandLine())
    message += _("\nThis run started with -allow; what you enter here replaces it and is kept.");
  // A list with an entry that is no address, range or name is told, naming the entry, and offered
  // again as it was typed, until it is mended or the dialog is cancelled.
  wxString value = app.GetAllowedPeers();
  for (;;) {
    wxTextEntryDialog dialog(parent, message, _("Allowed peers"), value);
    if (dialog.ShowModal() != wxID_OK) break;
    value = dialog.GetValue().Strip(wxString::both);
    const wxArrayString problems = app.ProblemsOfAllowedPeers(value);
    if (!problems.empty()) {
      wxMessageBox(wxJoin(problems, '\n', 0));
      continue;
    }
    // Only a change is kept: OK on the list -allow gave leaves the stored setting as it was.
    if (value != app.GetAllowedPeers()) app.SetAllowedPeers(value);
    break;
  }
}
