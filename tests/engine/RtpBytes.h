// RtpBytes.h
// Readable bytes for the network MIDI tests: "FF FF 'IN' 00 00 00 02" and back.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using RtpTestBytes = std::vector<uint8_t>;

// Hex pairs and 'quoted text' (its characters as bytes), with any spaces or | between them.
inline RtpTestBytes Hex(const std::string& text) {
  RtpTestBytes out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '|') { ++i; continue; }
    if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("unclosed quote in " + text);
      out.insert(out.end(), text.begin() + i + 1, text.begin() + close);
      i = close + 1;
      continue;
    }
    if (i + 1 >= text.size() || !isxdigit(static_cast<unsigned char>(c)) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1])))
      throw std::invalid_argument("not a hex pair at " + text.substr(i));
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string ToHex(const RtpTestBytes& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", v);
    s += b;
  }
  return s;
}
