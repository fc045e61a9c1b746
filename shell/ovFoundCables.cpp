// ovFoundCables.cpp
// The cables found on the local network, for every client page.
#include "shell/ovFoundCables.h"

#include <algorithm>

#include "engine/CableSettings.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

wxString ovFoundCable::Label() const {
  // An IPv6 address has colons of its own, so brackets set it apart from the port: 2001:db8::5
  // with port 13949 reads [2001:db8::5]:13949, while an IPv4 address stays bare.
  const bool six = address.Contains(":");
  return wxString::Format("%s (%s%s%s:%d)", name, six ? "[" : "", address, six ? "]" : "", port);
}

ovFoundCables::ovFoundCables(BrowserMaker maker) : m_maker(std::move(maker)) {
  if (!m_maker)
    m_maker = [](ServiceBrowserListener& listener) { return MakeServiceBrowser(kCableServiceType, listener); };
}

ovFoundCables::~ovFoundCables() {
  // The browser's thread ends here; what it queued already goes with this handler.
  m_browser.reset();
}

// The first watcher starts the browser and later ones share it; adding the same watcher twice
// changes nothing. The watcher is not called from here, so it has to read the current list itself.
void ovFoundCables::Watch(Watcher* watcher) {
  if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end()) return;
  m_watchers.push_back(watcher);
  if (!m_browser) {
    // Raised before the browser is made, so that whatever it reports, even while being made,
    // carries the new run number.
    ++m_run;
    m_available = true;
    m_why.clear();
    m_browser = m_maker(*this);
  }
}

void ovFoundCables::Unwatch(Watcher* watcher) {
  m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), watcher), m_watchers.end());
  if (!m_watchers.empty() || !m_browser) return;
  // Nobody shows the list: browsing stops, and a later page starts it afresh.
  m_browser.reset();
  // Changed only once the browser is gone, as its callbacks read the number. Calls still queued
  // from the old run no longer match it and are dropped.
  ++m_run;
  m_entries.clear();
  m_cables.clear();
}

// Takes the run number at the time of the report and leaves the work to the event loop, so the
// maps and the watchers are touched only there.
void ovFoundCables::ServiceFound(const FoundService& service) {
  const unsigned run = m_run;
  CallAfter([this, run, service] { Found(run, service); });
}

void ovFoundCables::ServiceGone(const std::string& key) {
  const unsigned run = m_run;
  CallAfter([this, run, key] { Gone(run, key); });
}

void ovFoundCables::BrowsingState(bool available, const std::string& why) {
  const unsigned run = m_run;
  const wxString text = wxString::FromUTF8(why);
  CallAfter([this, run, available, text] { State(run, available, text); });
}

void ovFoundCables::Found(unsigned run, const FoundService& service) {
  if (run != m_run || !m_browser) return;
  // A service reported again under the same key overwrites its entry.
  Entry& e = m_entries[service.key];
  e.cable.name = wxString::FromUTF8(service.name);
  e.cable.address = wxString::FromUTF8(service.address);
  e.cable.port = service.port;
  e.ipv6 = service.ipv6;
  Rebuild();
}

void ovFoundCables::Gone(unsigned run, const std::string& key) {
  if (run != m_run || !m_browser) return;
  if (m_entries.erase(key)) Rebuild();
}

void ovFoundCables::State(unsigned run, bool available, const wxString& why) {
  if (run != m_run || !m_browser) return;
  if (available == m_available && why == m_why) return;
  m_available = available;
  m_why = available ? wxString() : why;
  Tell();
}

void ovFoundCables::Rebuild() {
  // One line per name: the same cable seen on two interfaces or over both families is one cable.
  std::map<wxString, const Entry*> best;
  for (const auto& [key, e] : m_entries) {
    const Entry*& b = best[e.cable.name];
    // A new name starts with a null pointer and takes the first entry; an IPv4 entry later
    // replaces an IPv6 one, never the reverse.
    if (!b || (b->ipv6 && !e.ipv6)) b = &e;
  }
  std::vector<ovFoundCable> cables;
  for (const auto& [name, e] : best) cables.push_back(e->cable);
  // Both lists are in name order, coming from the map, so comparing place by place is enough. An
  // unchanged list tells nobody.
  const bool same = cables.size() == m_cables.size() &&
                    std::equal(cables.begin(), cables.end(), m_cables.begin(), [](const auto& a, const auto& b) {
                      return a.name == b.name && a.address == b.address && a.port == b.port;
                    });
  if (same) return;
  m_cables = std::move(cables);
  Tell();
}

void ovFoundCables::Tell() {
  // A watcher may unwatch while told.
  const std::vector<Watcher*> watchers = m_watchers;
  // Walks the copy but checks the live list, skipping a watcher removed by an earlier call.
  for (Watcher* w : watchers)
    if (std::find(m_watchers.begin(), m_watchers.end(), w) != m_watchers.end()) w->FoundCablesChanged();
}
