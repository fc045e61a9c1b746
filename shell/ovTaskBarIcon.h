// ovTaskBarIcon.h
// The program's icon in the notification area: the way back to the hidden main window and out.
#pragma once
#include <wx/taskbar.h>

class ovTopFrame;

// GUI thread only. Owned by WirrowApp, which creates it at start-up and has it destroyed (with
// the toolkit's delayed destruction) by the main window's close handler.
class ovTaskBarIcon : public wxTaskBarIcon {
  wxDECLARE_EVENT_TABLE();

public:
  enum { ID_PU_RESTORE = 20000, ID_PU_EXIT = 20002 };

  ovTaskBarIcon() = default;
  ~ovTaskBarIcon() override = default;

  // The main window, not owned; set by the application right after creating the icon.
  void SetFrame(ovTopFrame* frame) { m_frame = frame; }
  ovTopFrame* GetFrame() const { return m_frame; }

  // A fresh menu, "&Restore" then "E&xit"; whoever asked for it deletes it.
  wxMenu* CreatePopupMenu() override;

  // Shows the main window, brings it out of the minimised state and raises it.
  void Restore();

  // True while a notification area shows the icon: only then may the main window hide itself
  // on minimising, or the user would have no way back to it.
  bool IsInTray() const;

  void OnPURestore(wxCommandEvent& event);
  void OnPUExit(wxCommandEvent& event);
  void OnLeftDblClick(wxTaskBarIconEvent& event);

private:
  ovTopFrame* m_frame = nullptr;
};
