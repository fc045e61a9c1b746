// ovAbout.cpp
// The About box: the logo above the program's name, version, description and notice.
#include "shell/ovAbout.h"

#include <wx/app.h>
#include <wx/fontenum.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "shell/ovResources.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The face the text asks for; where the machine lacks it, the toolkit's Swiss family stands in.
const char kAboutFace[] = "Microsoft Sans Serif";

wxFont AboutFont() {
  const wxString face = wxFontEnumerator::IsValidFacename(kAboutFace) ? wxString(kAboutFace)
                                                                      : wxString();
  return wxFont(14, wxFONTFAMILY_SWISS, wxFONTSTYLE_ITALIC, wxFONTWEIGHT_NORMAL, false, face,
                wxFONTENCODING_DEFAULT);
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ovAbout, wxDialog);

wxBEGIN_EVENT_TABLE(ovAbout, wxDialog)
  EVT_LEFT_UP(ovAbout::OnLeftUp)
wxEND_EVENT_TABLE()

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

ovAbout::ovAbout() = default;

ovAbout::ovAbout(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                 const wxSize& size, long style, const wxString& version) {
  Create(parent, id, caption, pos, size, style, version);
}

bool ovAbout::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                     const wxPoint& pos, const wxSize& size, long style, const wxString& version) {
  m_text = nullptr;
  m_version = version;
  // Command events of the controls stop here instead of reaching the main window.
  SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
  wxDialog::Create(parent, id, caption, pos, size, style);
  CreateControls();
  if (GetSizer()) {
    GetSizer()->Fit(this);
    GetSizer()->SetSizeHints(this);
  }
  Centre(wxBOTH);
  return true;
}

void ovAbout::CreateControls() {
  wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(sizer);

  wxStaticBitmap* picture =
      new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource("BMP_WIRROW_LOGO"),
                         wxDefaultPosition, ConvertDialogToPixels(wxSize(280, 184)), 0);
  sizer->Add(picture, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  m_text = new wxStaticText(this, wxID_STATIC,
                            _("Virtual MIDI cables over TCP/IP\n"
                              "Copyright (C) 2025-2026 the Wirrow developers"),
                            wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
  m_text->SetFont(AboutFont());
  sizer->Add(m_text, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  m_text->SetLabel(wxTheApp->GetAppName() + _("\nversion ") + m_version + "\n" +
                   m_text->GetLabel());

  // On GTK the picture and the text take the button release themselves, so it would never
  // reach the dialog: hand it on, and a click anywhere closes the box.
  picture->Bind(wxEVT_LEFT_UP, &ovAbout::OnLeftUp, this);
  m_text->Bind(wxEVT_LEFT_UP, &ovAbout::OnLeftUp, this);
}

void ovAbout::ShowModalOver(wxWindow* parent, const wxString& version) {
  ovAbout about(parent, ID_OVABOUT, _("Wirrow About"), wxDefaultPosition, wxSize(400, 300), wxDEFAULT_DIALOG_STYLE,
                version);
  about.ShowModal();
}

wxBitmap ovAbout::GetBitmapResource(const wxString& name) {
  return name == "BMP_WIRROW_LOGO" ? LoadResourceBitmap(name) : wxNullBitmap;
}

wxIcon ovAbout::GetIconResource(const wxString& /*name*/) { return wxNullIcon; }

bool ovAbout::ShowToolTips() { return true; }

void ovAbout::OnLeftUp(wxMouseEvent& event) {
  Close(false);
  event.Skip();
}
