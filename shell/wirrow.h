// wirrow.h
// The application object: start-up, shared settings, the tray icon and the help viewer.
#pragma once
#include <wx/wx.h>

class WirrowApp : public wxApp {
public:
  bool OnInit() override;
  int OnExit() override;
};

wxDECLARE_APP(WirrowApp);
