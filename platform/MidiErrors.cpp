// MidiErrors.cpp
// The MIDI services' error codes and their texts, with the library's own words for the last failure.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/MidiBackend.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// The words of the last failure on this thread, added to the text of its code.
struct FailureDetail {
  MMRESULT code = MMSYSERR_NOERROR;
  std::string text;
};
// One slot per thread, so a failure on one thread never changes the words another thread reads.
thread_local FailureDetail t_lastFailure;

struct CodeText {
  MMRESULT code;
  const char* text;
};
const CodeText kErrorTexts[] = {
    {MMSYSERR_NOERROR, "No error."},
    {MMSYSERR_ERROR, "The MIDI service reported an error."},
    {MMSYSERR_BADDEVICEID, "There is no MIDI port with this device id."},
    {MMSYSERR_ALLOCATED, "The MIDI port is already in use."},
    {MMSYSERR_INVALHANDLE, "The MIDI port handle is not valid."},
    {MMSYSERR_NODRIVER, "The MIDI port is not available."},
    {MMSYSERR_NOMEM, "Not enough memory for the MIDI port."},
    {MMSYSERR_BADERRNUM, "Unknown MIDI error code."},
    {MMSYSERR_INVALFLAG, "The MIDI open flags are not valid."},
    {MMSYSERR_INVALPARAM, "A parameter of the MIDI call is not valid."},
    {MIDIERR_UNPREPARED, "The MIDI buffer header is not prepared."},
    {MIDIERR_STILLPLAYING, "The MIDI buffer is still in use."},
    {MIDIERR_NOTREADY, "The MIDI port is not ready."},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace midi_layer {

// Replaces the previous words even when `detail` is empty, so an older reason cannot turn up under
// a newer failure of the same code.
MMRESULT Fail(MMRESULT code, const std::string& detail) {
  t_lastFailure.code = code;
  t_lastFailure.text = detail;
  return code;
}

// The null and size tests come first, so no field is read from a header that is absent or too
// short. The code is returned without going through Fail.
MMRESULT CheckHeader(const MIDIHDR* header, UINT size) {
  if (header == nullptr || size < sizeof(MIDIHDR) || header->lpData == nullptr ||
      header->dwBufferLength == 0)
    return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

// Program change and channel pressure (0xC0 to 0xDF) take one data byte, so 0xC5 gives 2 and 0x90
// gives 3. Values not singled out here, among them 0xF0 and anything below 0x80, also give 3.
size_t ShortMessageLength(uint8_t status) {
  if ((status >= 0xC0 && status <= 0xDF) || status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF6 || status >= 0xF8) return 1;
  return 3;
}

// An unknown code still gets a text with its number in it, but the call then returns
// MMSYSERR_BADERRNUM.
MMRESULT ErrorText(MMRESULT error, char* text, UINT size) {
  if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
  const char* base = nullptr;
  for (const CodeText& entry : kErrorTexts)
    if (entry.code == error) base = entry.text;
  std::string full = base ? base : "Unknown MIDI error code " + std::to_string(error) + ".";
  // The recorded words are added only when they belong to the code asked about; a later failure
  // with another code has replaced them.
  if (base && error != MMSYSERR_NOERROR && t_lastFailure.code == error && !t_lastFailure.text.empty())
    full += " (" + t_lastFailure.text + ")";
  // Keeps one byte for the terminator: with a size of 10 at most 9 characters remain, and the copy
  // below adds the null.
  const size_t limit = std::min<size_t>(size, MAXERRORLENGTH) - 1;
  if (full.size() > limit) full.resize(limit);
  std::memcpy(text, full.c_str(), full.size() + 1);
  return base ? MMSYSERR_NOERROR : MMSYSERR_BADERRNUM;
}

}  // namespace midi_layer

