// MidiRetryLines.cpp
// What a cable that keeps trying writes about its failed tries: a run of the same failure once, then a count now and then.
#include "engine/MidiRetryLines.h"

#include <cctype>

#include <arpa/inet.h>
#include <wx/intl.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// A name's limits: 63 characters a label, 253 in all.
constexpr size_t kLabelLength = 63;
constexpr size_t kNameLength = 253;

bool WellFormedLabel(const std::string& label) {
  if (label.empty() || label.size() > kLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    // Underscores are not allowed by the rules for host names, but local networks use them and
    // the system looks them up: no reason to give up on them.
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

bool RetryMayHeal(const std::string& host, int port) {
  if (port < 1 || port > 65535) return false;
  if (host.empty()) return true;
  std::string name = host;
  if (name.back() == '.') name.pop_back();   // a fully qualified name's root
  if (name.empty() || name.size() > kNameLength) return false;
  // Digits and dots only: an address, or nothing the system would ever find.
  if (name.find_first_not_of("0123456789.") == std::string::npos) {
    in_addr address;
    return inet_aton(name.c_str(), &address) != 0;
  }
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    if (!WellFormedLabel(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
      return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

MidiRetryLines::Verdict MidiRetryLines::Failed(const wxString& failure, std::chrono::steady_clock::time_point now,
                                               const wxString& clockText, const wxString& target,
                                               std::chrono::milliseconds nextWait) {
  if (!m_inRun || failure != m_failure) {
    m_inRun = true;
    m_failure = failure;
    m_since = clockText;
    m_tries = 1;
    m_lastLine = now;
    return Verdict::InFull;
  }
  ++m_tries;
  if (now - m_lastLine < kSummaryInterval) return Verdict::Quiet;
  m_lastLine = now;
  m_summary = wxString::Format(_("Still cannot connect to %s (%d tries since %s); trying again in %s s"), target,
                               m_tries, m_since, wxString::Format("%g", nextWait.count() / 1000.0));
  return Verdict::Summary;
}

void MidiRetryLines::Succeeded() { m_inRun = false; }
