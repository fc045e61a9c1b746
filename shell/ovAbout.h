// ovAbout.h
// The About box: the logo above the program's name, version, description and notice.
#pragma once
#include <wx/dialog.h>

class wxStaticText;

// GUI thread only. Built, shown modally and destroyed by ovAbout::ShowModalOver; a left click
// anywhere in it, or its close box, closes it.
class ovAbout : public wxDialog {
  wxDECLARE_DYNAMIC_CLASS(ovAbout);
  wxDECLARE_EVENT_TABLE();

public:
  enum { ID_OVABOUT = 10016 };

  ovAbout();
  // `version` is the program's version as the box names it.
  ovAbout(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
          const wxSize& size, long style, const wxString& version = wxString());

  // Always true. The size passed in is replaced by the size of the content.
  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
              const wxSize& size, long style, const wxString& version = wxString());
  // Shows the box "Wirrow About" modally over `parent`, naming `version`.
  static void ShowModalOver(wxWindow* parent, const wxString& version);
  void CreateControls();

  // "BMP_WIRROW_LOGO" gives the logo; any other name the null bitmap.
  wxBitmap GetBitmapResource(const wxString& name);
  // The null icon, whatever the name.
  wxIcon GetIconResource(const wxString& name);
  static bool ShowToolTips();

  // The four lines of text under the logo; null until CreateControls has run.
  wxStaticText* GetTextControl() const { return m_text; }

  void OnLeftUp(wxMouseEvent& event);

private:
  wxStaticText* m_text = nullptr;  // owned by the dialog's window tree
  wxString m_version;
};
