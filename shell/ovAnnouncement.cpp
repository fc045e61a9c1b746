// ovAnnouncement.cpp
// What a server cable is announced as on the local network.
#include "shell/ovAnnouncement.h"

#include <wx/utils.h>

#include "engine/MidiPorts.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// A TXT string holds 255 bytes at most.
constexpr size_t kMaxTxtBytes = 255;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string CutUtf8(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character that did not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

std::string CableServiceName(const wxString& title, const wxString& hostName) {
  return CutUtf8((title + " on " + hostName).utf8_string(), kMaxServiceNameBytes);
}

wxString ShortHostName() {
  // wxGetHostName gives the name up to its first dot already; cut here too for a full one.
  return wxGetHostName().BeforeFirst('.');
}

std::vector<std::string> CableServiceTxt(const wxString& version, const wxString& title, bool forward, int midiId,
                                         const MidiPorts& ports) {
  std::vector<std::string> txt = {CutUtf8("version=" + version.utf8_string(), kMaxTxtBytes)};
  std::string port;
  if (midiId == -1) {
    port = (title + (forward ? " in" : " out")).utf8_string();
  } else if (midiId >= 0) {
    const size_t id = static_cast<size_t>(midiId);
    if (forward && id < ports.NumInPorts()) port = ports.InPortName(id);
    if (!forward && id < ports.NumOutPorts()) port = ports.OutPortName(id);
  }
  if (!port.empty()) txt.push_back(CutUtf8((forward ? "midi-in=" : "midi-out=") + port, kMaxTxtBytes));
  return txt;
}
