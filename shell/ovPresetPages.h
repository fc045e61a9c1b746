// ovPresetPages.h
// Presets and cable pages: a preset file read for the window (and what is wrong with it told), a
// page filled from a preset's cable, the window's pages written as a preset.
#pragma once
#include <wx/string.h>

#include "shell/ovPreset.h"

class ovConnectionPage;
class wxNotebook;

// GUI thread, all of them.
// Reads the preset file at `path` into `preset`. A file that cannot be opened, or whose first line
// is not a mode line, is told in a message box and false returned, so that the caller changes
// nothing; a file too large for a preset, or one that is no regular file, is read as holding no
// cables. Returns once any message has been dismissed.
bool ReadPresetForPages(const wxString& path, PresetContent* preset);
// Gives a page just built the settings of a preset's cable and shows them.
void FillPageFromPreset(ovConnectionPage& page, const PresetCable& cable);
// Tells how a preset's cable lines ended when they ended early (a bad port, a bad MIDI port, too
// many cables); nothing when the preset was read to its end.
void TellPresetEnd(const PresetContent& preset);
// Writes the cable pages of `book` (page 0, the logo page, left out) to `path` as a preset of
// that mode, replacing the file. Only the index of the mode's own direction is kept for each,
// whatever direction its page shows. The old file stays whole when the new one cannot be written;
// nothing is said either way.
void SavePagesAsPreset(const wxString& path, bool serverMode, const wxNotebook& book);
