// preset_fuzz.cpp
// Fuzz target: arbitrary bytes through the preset reader, whose result must keep to the file's rules,
// and what it read through the writer and back, which must give the same cables.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
int ReferenceValue(const wxString& field);
size_t CountLines(const uint8_t* data, size_t size);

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

int ReferenceValue(const wxString& field) {
  const std::string text = Bytes(field);
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

size_t CountLines(const uint8_t* data, size_t size) {
  size_t lines = 0;
  for (size_t i = 0; i < size; ++i)
    if (data[i] == '\n' || (data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n'))) ++lines;
  if (size > 0 && data[size - 1] != '\n' && data[size - 1] != '\r') ++lines;
  return lines;
}

}  // namespace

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
  FUZZ_CHECK(content.cables.size() + 1 <= CountLines(data, size));
  FUZZ_CHECK(content.end == PresetEnd::BadPort ? !content.badPort.IsNumber() : content.badPort.empty());
  CheckField(content.badPort);

  bool hostsPresent = true;
  for (const PresetCable& cable : content.cables) {
    CheckField(cable.remoteHost);
    CheckField(cable.portText);
    FUZZ_CHECK(cable.portText.IsNumber());
    FUZZ_CHECK(cable.port == ReferenceValue(cable.portText));
    hostsPresent = hostsPresent && !cable.remoteHost.empty();
  }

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
  }
  return 0;
}
