// ovPreset.cpp
// Preset files: the reader over a file's bytes, the writer, and the file access that replaces a file
// whole or not at all.
#include "shell/ovPreset.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// One line of the file: its bytes, without the line end.
struct Line {
  const char* data;
  size_t size;
};

std::vector<Line> SplitLines(const char* data, size_t size);
// Each byte as the character of the same code.
wxString Latin1Text(const char* data, size_t size);
bool IsFieldSeparator(char c);
// The first five fields of a cable line; fields the line does not have are empty.
void SplitFields(const Line& line, wxString fields[5]);
// The mode word of a first line: trimmed of white space at both ends and upper-cased.
std::string ModeWord(const Line& line);
wxString AsciiUpper(const wxString& text);
// The value of a field that passed the number rule, held to the range of an int.
int NumberValue(const wxString& field);

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

namespace {

std::vector<Line> SplitLines(const char* data, size_t size) {
  std::vector<Line> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < size) {
    const char c = data[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    lines.push_back(Line{data + start, i - start});
    // CR LF is one line end; a CR on its own is one too.
    i += (c == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < size) lines.push_back(Line{data + start, size - start});
  return lines;
}

wxString Latin1Text(const char* data, size_t size) {
  wxString text;
  text.reserve(size);
  // From a number, not from a char: a char would be decoded in the locale's encoding.
  for (size_t i = 0; i < size; ++i) text += wxUniChar(static_cast<wxUint32>(static_cast<unsigned char>(data[i])));
  return text;
}

bool IsFieldSeparator(char c) { return c == ' ' || c == '\t'; }

void SplitFields(const Line& line, wxString fields[5]) {
  size_t i = 0;
  for (int f = 0; f < 5; ++f) {
    while (i < line.size && IsFieldSeparator(line.data[i])) ++i;
    const size_t start = i;
    while (i < line.size && !IsFieldSeparator(line.data[i])) ++i;
    fields[f] = Latin1Text(line.data + start, i - start);
  }
}

std::string ModeWord(const Line& line) {
  // The white space of the C locale, whatever locale the program runs in.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  size_t begin = 0, end = line.size;
  while (begin < end && isSpace(line.data[begin])) ++begin;
  while (end > begin && isSpace(line.data[end - 1])) --end;
  std::string word(line.data + begin, end - begin);
  // Only ASCII letters change: no other byte upper-cases to one of them, in any locale.
  for (char& c : word)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return word;
}

wxString AsciiUpper(const wxString& text) {
  wxString upper;
  upper.reserve(text.length());
  for (wxUniChar c : text) upper += (c >= 'a' && c <= 'z') ? wxUniChar(c.GetValue() - 'a' + 'A') : c;
  return upper;
}

int NumberValue(const wxString& field) {
  // A sign and decimal digits only, or nothing: the empty field and a lone sign are worth 0. Beyond
  // the range the value stays at its end, as the C library's conversion does for its own type.
  long long value = 0;
  bool negative = false;
  for (wxUniChar c : field) {
    if (c == '-') {
      negative = true;
      continue;
    }
    if (c == '+') continue;
    value = value * 10 + (c.GetValue() - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

PresetContent ParsePreset(const char* data, size_t size) {
  PresetContent content;
  const std::vector<Line> lines = SplitLines(data, size);

  // A file without any line has an empty first line.
  const std::string mode = lines.empty() ? std::string() : ModeWord(lines[0]);
  if (mode != "SERVER" && mode != "CLIENT") {
    content.end = PresetEnd::NotAPreset;
    return content;
  }
  content.serverMode = mode == "SERVER";

  content.end = PresetEnd::LastLine;
  for (size_t n = 1; n < lines.size(); ++n) {
    if (lines[n].size == 0) {
      content.end = PresetEnd::EmptyLine;
      break;
    }
    if (content.cables.size() == kPresetCableLimit) {
      content.end = PresetEnd::TooManyCables;
      break;
    }
    wxString fields[5];
    SplitFields(lines[n], fields);
    if (!fields[1].IsNumber()) {
      content.end = PresetEnd::BadPort;
      content.badPort = fields[1];
      break;
    }
    if (!fields[3].IsNumber()) {
      content.end = PresetEnd::BadMidiPort;
      break;
    }
    PresetCable cable;
    cable.remoteHost = fields[0];
    cable.portText = fields[1];
    cable.port = NumberValue(fields[1]);
    cable.midiIn = AsciiUpper(fields[2]) == "IN";
    cable.midiIndex = NumberValue(fields[3]);
    cable.rtp = AsciiUpper(fields[4]) == "RTP";
    content.cables.push_back(cable);
  }
  return content;
}

std::string FormatPreset(bool serverMode, const std::vector<PresetCable>& cables) {
  std::string bytes = serverMode ? "Server\r\n" : "Client\r\n";
  for (const PresetCable& cable : cables) {
    for (wxUniChar c : cable.remoteHost) {
      const wxUniChar::value_type code = c.GetValue();
      bytes += code <= 0xFF ? static_cast<char>(code) : '?';
    }
    bytes += ' ';
    bytes += std::to_string(cable.port);
    bytes += serverMode ? " IN " : " OUT ";
    bytes += std::to_string(cable.midiIndex);
    if (cable.rtp) bytes += " RTP";
    bytes += "\r\n";
  }
  return bytes;
}

PresetFileRead ReadPresetFile(const wxString& path, std::string* bytes, wxString* why) {
  // The toolkit's own reports of a failure are not shown: the caller says what is to be said.
  wxLogNull quiet;
  wxStructStat status;
  if (wxStat(path, &status) != 0) {
    *why = wxSysErrorMsgStr(wxSysErrorCode());
    return PresetFileRead::CannotOpen;
  }
  if (S_ISDIR(status.st_mode)) {
    *why = wxSysErrorMsgStr(EISDIR);
    return PresetFileRead::CannotOpen;
  }
  if (!S_ISREG(status.st_mode)) return PresetFileRead::NotAPreset;
  // Too large to be a preset before anything is read.
  if (static_cast<unsigned long long>(status.st_size) > kPresetReadLimit) return PresetFileRead::NotAPreset;

  wxFile file;
  if (!file.Open(path, wxFile::read)) {
    *why = wxSysErrorMsgStr(wxSysErrorCode());
    return PresetFileRead::CannotOpen;
  }
  // The file may have grown since it was looked at: one byte beyond the limit tells.
  std::string read;
  char buffer[4096];
  for (;;) {
    const ssize_t got = file.Read(buffer, sizeof buffer);
    if (got == wxInvalidOffset) {
      *why = wxSysErrorMsgStr(wxSysErrorCode());
      return PresetFileRead::CannotOpen;
    }
    if (got == 0) break;
    read.append(buffer, static_cast<size_t>(got));
    if (read.size() > kPresetReadLimit) return PresetFileRead::NotAPreset;
  }
  *bytes = std::move(read);
  return PresetFileRead::Read;
}

bool ReplaceFile(const wxString& path, const std::string& bytes) {
  wxLogNull quiet;
  if (wxDirExists(path)) return false;

  // A new file beside the old one, so that moving it into place is a rename within one file system.
  // It is made with the permissions of a new file (the process's umask applies), never over an
  // existing one.
  wxFile file;
  wxString temp;
  for (int n = 0;; ++n) {
    temp = wxString::Format("%s.%lu-%d.tmp", path, static_cast<unsigned long>(wxGetProcessId()), n);
    if (!wxFileName::Exists(temp, wxFILE_EXISTS_ANY)) break;
    if (n == 100) return false;
  }
  if (!file.Create(temp, false, wxS_DEFAULT)) return false;

  bool ok = file.Write(bytes.data(), bytes.size()) == bytes.size();
  ok = ok && file.Flush();
  ok = file.Close() && ok;
  // A file that is replaced keeps who may read and write it.
  wxStructStat old;
  if (ok && wxStat(path, &old) == 0) ok = wxFileName(temp).SetPermissions(old.st_mode & 07777);
  // The system's rename replaces the old file in one step; the toolkit's would fall back to copying
  // over it.
  ok = ok && wxRename(temp, path) == 0;
  if (!ok) wxRemoveFile(temp);
  return ok;
}
