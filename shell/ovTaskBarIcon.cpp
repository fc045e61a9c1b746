// ovTaskBarIcon.cpp
// The program's icon in the notification area: the way back to the hidden main window and out.
#include "shell/ovTaskBarIcon.h"

#include <wx/menu.h>

#include "shell/ovTopFrame.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(ovTaskBarIcon, wxTaskBarIcon)
  EVT_MENU(ovTaskBarIcon::ID_PU_EXIT, ovTaskBarIcon::OnPUExit)
  EVT_MENU(ovTaskBarIcon::ID_PU_RESTORE, ovTaskBarIcon::OnPURestore)
  EVT_TASKBAR_LEFT_DCLICK(ovTaskBarIcon::OnLeftDblClick)
wxEND_EVENT_TABLE()

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

wxMenu* ovTaskBarIcon::CreatePopupMenu() {
  wxMenu* menu = new wxMenu;
  menu->Append(ID_PU_RESTORE, _("&Restore"));
  menu->Append(ID_PU_EXIT, _("E&xit"));
  return menu;
}

void ovTaskBarIcon::Restore() {
  if (!m_frame) return;
  m_frame->Show(true);
  // Showing a hidden window that was minimised maps it minimised again on GTK: leave that
  // state explicitly, then bring the window to the front.
  m_frame->Iconize(false);
  m_frame->Maximize(false);
  m_frame->Raise();
}

bool ovTaskBarIcon::IsInTray() const { return IsAvailable() && IsIconInstalled(); }

void ovTaskBarIcon::OnPURestore(wxCommandEvent& /*event*/) { Restore(); }

void ovTaskBarIcon::OnLeftDblClick(wxTaskBarIconEvent& /*event*/) { Restore(); }

// The close handler removes this icon while this handler, and the toolkit's menu code around
// it, are still running: it does so with delayed destruction (WirrowApp::DestroyTaskBarIcon).
void ovTaskBarIcon::OnPUExit(wxCommandEvent& /*event*/) {
  if (m_frame) m_frame->Close(false);
}
