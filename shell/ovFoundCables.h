// ovFoundCables.h
// The cables found on the local network, as every client page's Remote Host list offers them: one
// browser for the whole program, running while some page shows what it finds.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/string.h>

#include "platform/NetServices.h"

// One cable found, as a page shows and picks it.
struct ovFoundCable {
  wxString name;     // as announced: "Cable 3 on studio"
  wxString address;  // what the Remote Host box takes: "192.168.1.20", "fe80::1%eth0"
  int port = 0;
  // "Cable 3 on studio (192.168.1.20:13949)"; an IPv6 address in brackets.
  wxString Label() const;
};

class ovFoundCables : public wxEvtHandler, private ServiceBrowserListener {
public:
  // Makes the browser that reports to the listener (the daemon's by default; a test's stand-in).
  using BrowserMaker = std::function<std::unique_ptr<ServiceBrowser>(ServiceBrowserListener&)>;

  // What a page hears. GUI thread.
  class Watcher {
  public:
    // The list or the browsing state changed.
    virtual void FoundCablesChanged() = 0;

  protected:
    ~Watcher() = default;
  };

  // GUI thread, all of it.
  explicit ovFoundCables(BrowserMaker maker = BrowserMaker());
  // Stops the browser first: nothing it reported afterwards reaches this object.
  ~ovFoundCables() override;

  // The first watcher starts browsing; the last one to go stops it, and the list empties.
  void Watch(Watcher* watcher);
  void Unwatch(Watcher* watcher);
  // Each cable once by name (found on several interfaces or families, the IPv4 address first),
  // in name order.
  const std::vector<ovFoundCable>& Cables() const { return m_cables; }
  // Whether the daemon can be asked; when not, why, as a sentence for the box's tooltip.
  bool Available() const { return m_available; }
  wxString Why() const { return m_why; }

private:
  struct Entry {
    ovFoundCable cable;
    bool ipv6 = false;
  };
  // The browser's thread: each report goes to the GUI thread as it came, tagged with the browser
  // it came from, so that a browser already stopped changes nothing.
  void ServiceFound(const FoundService& service) override;
  void ServiceGone(const std::string& key) override;
  void BrowsingState(bool available, const std::string& why) override;
  // GUI thread.
  void Found(unsigned run, const FoundService& service);
  void Gone(unsigned run, const std::string& key);
  void State(unsigned run, bool available, const wxString& why);
  void Rebuild();
  void Tell();

  BrowserMaker m_maker;
  std::unique_ptr<ServiceBrowser> m_browser;
  // Counts the browsers made; read by the browser's thread as it tags a report.
  std::atomic<unsigned> m_run{0};
  std::vector<Watcher*> m_watchers;
  std::map<std::string, Entry> m_entries;  // by the browser's key
  std::vector<ovFoundCable> m_cables;
  bool m_available = true;
  wxString m_why;
};
