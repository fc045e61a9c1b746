// ovPreset.h
// Preset files: the mode and the set of cables as text, read and written byte for byte. Pure code
// over the toolkit's base library: no window is involved.
#pragma once
#include <string>
#include <vector>

#include <wx/string.h>

// One cable line of a preset.
struct PresetCable {
  wxString remoteHost;  // field 1, as read
  wxString portText;    // field 2, as read (a sign is kept)
  int port = 0;         // its value
  bool midiIn = false;  // field 3 upper-cased is "IN": the index is the MIDI input's, else the output's
  int midiIndex = 0;    // field 4's value
  bool rtp = false;     // field 5 upper-cased is "RTP": the cable speaks RTP-MIDI, else raw TCP
};

// How reading a preset ended.
enum class PresetEnd {
  LastLine,     // every line was read
  EmptyLine,    // an empty line ended the list of cables
  BadPort,      // field 2 of a cable line is not a number; PresetContent::badPort holds it
  BadMidiPort,  // field 4 of a cable line is not a number
  NotAPreset,   // the first line is not a mode line (an empty file included)
  TooManyCables,  // kPresetCableLimit cables were read and another cable line follows
};

// The most cables a preset builds: each is a page and, connected, a thread. A file of a million
// short lines would otherwise build half a million of them.
constexpr size_t kPresetCableLimit = 1024;
// What the window (in a box) and headless running (on standard error) say when a preset had more.
constexpr const char* kPresetCableLimitMessage = "This preset has more than 1024 cables; the rest were not loaded";

// What a preset file holds, up to where reading ended.
struct PresetContent {
  PresetEnd end = PresetEnd::NotAPreset;
  bool serverMode = false;  // meaningless for NotAPreset
  std::vector<PresetCable> cables;
  wxString badPort;
};

// Any thread, all of them.

// Reads a preset from the bytes of a file. Lines end at LF, CR LF or a lone CR, and a last line
// needs no line end. The first line, trimmed and upper-cased, must be "SERVER" or "CLIENT". Each
// further line, up to the first empty one (and kPresetCableLimit of them at most), is a cable:
// four fields separated by runs of blanks and
// tabs (missing fields are empty), then an optional fifth, "RTP" in any case, for a cable that
// speaks RTP-MIDI; any other fifth field and the fields after it are ignored. A port or index field is a
// number when it is at most one sign followed by decimal digits only (the empty field and a lone
// sign are numbers worth 0); a value beyond the range of an int reads as the nearest end of that
// range. Every byte becomes the character of the same code (ISO-8859-1), so nothing is converted
// and a byte-order mark is just three more characters of the first line.
PresetContent ParsePreset(const char* data, size_t size);

// The bytes of a preset: "Server" or "Client", then one line per cable, "host port IN index" in
// server mode or "host port OUT index" in client mode, taking each cable's remoteHost, port and
// midiIndex (portText and midiIn are not consulted), and " RTP" after them for a cable that speaks
// RTP-MIDI only: a file without such cables is what it always was. Every line ends with CR LF. Characters are
// written as ISO-8859-1 bytes; one that has no such byte is written as "?".
std::string FormatPreset(bool serverMode, const std::vector<PresetCable>& cables);

// The most a preset file may hold. Presets are small; a larger file was picked by mistake, and
// reading it whole would grow the program by as much.
constexpr size_t kPresetReadLimit = 1024 * 1024;

// How reading a preset file went.
enum class PresetFileRead {
  Read,        // the bytes are the file's
  CannotOpen,  // it is missing, a folder, not readable, or a read failed; `why` says which
  NotAPreset,  // it is no regular file (a FIFO, a device) or holds more than kPresetReadLimit bytes
};

// Reads the whole of a preset file, with no message of its own. The file's type is looked at
// before it is opened, so that a FIFO or a device is never read (a FIFO would block, a device may
// never end). `why` is the system's reason when the file cannot be opened or read.
PresetFileRead ReadPresetFile(const wxString& path, std::string* bytes, wxString* why);

// Replaces the file at `path` (or makes it) with `bytes`: writes a new file beside it, flushes it to
// the disk and moves it into place, so that a write that fails leaves the old file as it was and no
// new file behind. A replaced file keeps its permissions. False, with no message, on any failure.
bool ReplaceFile(const wxString& path, const std::string& bytes);
