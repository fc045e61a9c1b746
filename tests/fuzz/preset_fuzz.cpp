// preset_fuzz.cpp
// Fuzz target: arbitrary bytes through the preset reader, whose result must keep to the file's rules,
// and what it read through the writer and back, which must give the same cables.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include <wx/debug.h>

#include "shell/ovPreset.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The field's bytes back, each character being one byte.
std::string Bytes(const wxString& field);
// A field as a cable line may hold it: not empty unless allowed, no separator, no line end.
void CheckField(const wxString& field);
// The value the C library gives the field, held to the range of an int.
int ReferenceValue(const std::string& field);
// The lines of the file worked out another way: every line end made an LF first.
std::vector<std::string> ReferenceLines(const char* data, size_t size);
// The first four fields of a line, by a stream split on blanks and tabs.
std::vector<std::string> ReferenceFields(const std::string& line);
bool IsNumberText(const std::string& field);

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

namespace {

std::string Bytes(const wxString& field) {
  std::string bytes;
  for (wxUniChar c : field) {
    FUZZ_CHECK(c.GetValue() <= 0xFF);
    bytes += static_cast<char>(c.GetValue());
  }
  return bytes;
}

void CheckField(const wxString& field) {
  for (char c : Bytes(field)) FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r' && c != '\n');
}

int ReferenceValue(const std::string& field) {
  const long long value = std::strtoll(field.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::vector<std::string> ReferenceLines(const char* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    text += data[i] == '\r' ? '\n' : data[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> ReferenceFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (fields.size() < 5) {
    const size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", begin), line.size());
    fields.push_back(line.substr(begin, end - begin));
    at = end;
  }
  fields.resize(5);
  return fields;
}

bool IsNumberText(const std::string& field) {
  const size_t digits = !field.empty() && (field[0] == '+' || field[0] == '-') ? 1 : 0;
  return field.find_first_not_of("0123456789", digits) == std::string::npos;
}

}  // namespace

// A failed assertion of the toolkit is a finding, not a line on the console.
void AbortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::fprintf(stderr, "wx assertion %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
               static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
               static_cast<const char*>(msg.utf8_str()));
  std::abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wxSetAssertHandler(AbortOnAssert);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const PresetContent content = ParsePreset(text, size);

  // The mode line: a mode word, in any case, with nothing but white space around it.
  std::string first;
  for (size_t i = 0; i < size && data[i] != '\n' && data[i] != '\r'; ++i) first += text[i];
  const size_t begin = first.find_first_not_of(" \t\v\f");
  const size_t end = first.find_last_not_of(" \t\v\f");
  std::string word = begin == std::string::npos ? std::string() : first.substr(begin, end - begin + 1);
  for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (word != "SERVER" && word != "CLIENT") {
    FUZZ_CHECK(content.end == PresetEnd::NotAPreset && content.cables.empty());
    return 0;
  }
  FUZZ_CHECK(content.end != PresetEnd::NotAPreset);
  FUZZ_CHECK(content.serverMode == (word == "SERVER"));

  // Cable by cable, the same lines and fields as another way of reading gives, and the same end.
  const std::vector<std::string> lines = ReferenceLines(text, size);
  FUZZ_CHECK(content.cables.size() + 1 <= lines.size());
  FUZZ_CHECK(content.cables.size() <= kPresetCableLimit);
  bool hostsPresent = true;
  for (size_t i = 0; i < content.cables.size(); ++i) {
    const PresetCable& cable = content.cables[i];
    const std::vector<std::string> fields = ReferenceFields(lines[i + 1]);
    FUZZ_CHECK(!lines[i + 1].empty());
    CheckField(cable.remoteHost);
    CheckField(cable.portText);
    FUZZ_CHECK(Bytes(cable.remoteHost) == fields[0] && Bytes(cable.portText) == fields[1]);
    FUZZ_CHECK(IsNumberText(fields[1]) && IsNumberText(fields[3]));
    FUZZ_CHECK(cable.port == ReferenceValue(fields[1]));
    FUZZ_CHECK(cable.midiIndex == ReferenceValue(fields[3]));
    std::string token = fields[2];
    for (char& c : token) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    FUZZ_CHECK(cable.midiIn == (token == "IN"));
    std::string protocol = fields[4];
    for (char& c : protocol) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    FUZZ_CHECK(cable.rtp == (protocol == "RTP"));
    hostsPresent = hostsPresent && !cable.remoteHost.empty();
  }
  const size_t next = content.cables.size() + 1;
  switch (content.end) {
    case PresetEnd::LastLine:
      FUZZ_CHECK(next == lines.size());
      break;
    case PresetEnd::EmptyLine:
      FUZZ_CHECK(next < lines.size() && lines[next].empty());
      break;
    case PresetEnd::BadPort:
      FUZZ_CHECK(next < lines.size() && !IsNumberText(ReferenceFields(lines[next])[1]));
      FUZZ_CHECK(Bytes(content.badPort) == ReferenceFields(lines[next])[1]);
      break;
    case PresetEnd::BadMidiPort:
      FUZZ_CHECK(next < lines.size() && IsNumberText(ReferenceFields(lines[next])[1]));
      FUZZ_CHECK(!IsNumberText(ReferenceFields(lines[next])[3]));
      break;
    case PresetEnd::TooManyCables:
      FUZZ_CHECK(content.cables.size() == kPresetCableLimit && next < lines.size() && !lines[next].empty());
      break;
    case PresetEnd::NotAPreset:
      FUZZ_CHECK(false);
  }
  FUZZ_CHECK(content.end == PresetEnd::BadPort || content.badPort.empty());

  // Written and read again, the same cables come back, with the direction of the mode, as long as
  // no host is empty (an empty host shifts the fields of its line).
  const std::string written = FormatPreset(content.serverMode, content.cables);
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\r') FUZZ_CHECK(i + 1 < written.size() && written[i + 1] == '\n');
    if (written[i] == '\n') FUZZ_CHECK(i > 0 && written[i - 1] == '\r');
  }
  FUZZ_CHECK(written.size() >= 2 && written.compare(written.size() - 2, 2, "\r\n") == 0);
  if (!hostsPresent) return 0;
  const PresetContent again = ParsePreset(written.data(), written.size());
  FUZZ_CHECK(again.end == PresetEnd::LastLine);
  FUZZ_CHECK(again.serverMode == content.serverMode);
  FUZZ_CHECK(again.cables.size() == content.cables.size());
  for (size_t i = 0; i < again.cables.size(); ++i) {
    const PresetCable& a = again.cables[i];
    const PresetCable& b = content.cables[i];
    FUZZ_CHECK(a.remoteHost == b.remoteHost);
    FUZZ_CHECK(a.port == b.port && a.portText == wxString::Format("%i", b.port));
    FUZZ_CHECK(a.midiIn == content.serverMode && a.midiIndex == b.midiIndex);
    FUZZ_CHECK(a.rtp == b.rtp);
  }
  return 0;
}
