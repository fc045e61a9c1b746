// ovPresetPages.cpp
// Presets and cable pages: a preset file read for the window (and what is wrong with it told), a
// page filled from a preset's cable, the window's pages written as a preset.
#include "shell/ovPresetPages.h"

#include <vector>

#include <wx/msgdlg.h>
#include <wx/notebook.h>

#include "shell/ovConnectionPage.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

bool ReadPresetForPages(const wxString& path, PresetContent* preset) {
  std::string bytes;
  wxString why;
  const PresetFileRead read = ReadPresetFile(path, &bytes, &why);
  if (read == PresetFileRead::CannotOpen) {
    // Said once, here: a typo after -f or a file without read permission would otherwise pass
    // unnoticed, and the toolkit's own reports are kept quiet.
    wxMessageBox(_("Cannot open preset file ") + path + ": " + why);
    return false;
  }
  // A file too large for a preset, or one that is no regular file, is not read at all.
  *preset = read == PresetFileRead::Read ? ParsePreset(bytes.data(), bytes.size()) : PresetContent();
  if (preset->end == PresetEnd::NotAPreset) {
    // Looked at before anything is closed: a file picked by mistake must not cost the user the
    // cables, the mode or the next port.
    wxMessageBox(_("File does not appear to be a Wirrow preset"));
    return false;
  }
  return true;
}

void FillPageFromPreset(ovConnectionPage& page, const PresetCable& cable) {
  page.SetRemoteHost(cable.remoteHost);
  page.SetNPort(cable.port);
  page.SetPort(cable.portText);
  if (cable.midiIn)
    page.SetMidiIn(cable.midiIndex);
  else
    page.SetMidiOut(cable.midiIndex);
  page.SetRtp(cable.rtp);
  page.TransferDataToUI();
}

void TellPresetEnd(const PresetContent& preset) {
  // The cables before the offending line stay.
  if (preset.end == PresetEnd::BadPort)
    wxMessageBox(_("Invalid service port parameter: ") + preset.badPort);
  else if (preset.end == PresetEnd::BadMidiPort)
    wxMessageBox(_("Invalid midi port parameter"));
  else if (preset.end == PresetEnd::TooManyCables)
    wxMessageBox(wxGetTranslation(kPresetCableLimitMessage));
}

void SavePagesAsPreset(const wxString& path, bool serverMode, const wxNotebook& book) {
  std::vector<PresetCable> cables;
  const size_t count = book.GetPageCount();
  for (size_t i = 1; i < count; ++i) {
    const ovConnectionPage* page = static_cast<ovConnectionPage*>(book.GetPage(i));
    PresetCable cable;
    cable.remoteHost = page->GetRemoteHost();
    cable.port = page->GetNPort();
    // Only the index of the mode's own direction is kept, whatever direction the page shows.
    cable.midiIndex = serverMode ? page->GetMidiIn() : page->GetMidiOut();
    cable.rtp = page->GetRtp();
    cables.push_back(cable);
  }
  // The old file stays whole when the new one cannot be written; nothing is said either way.
  ReplaceFile(path, FormatPreset(serverMode, cables));
}
