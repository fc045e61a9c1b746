// BenchCable.cpp
// A cable of the engine for the benchmarks: its two pages and its start and end.
#include "BenchCable.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

constexpr std::chrono::milliseconds kSetUpLimit{10000};
// The page's own limit: the box keeps its most recent kBoxLimit characters.
constexpr size_t kBoxLimit = 1000 * 1000;
// How often the stand-in window takes the pending lines: a window busy laying out text.
constexpr auto kWindowLag = std::chrono::milliseconds(20);

// The stand-in for the program's main loop: every kWindowLag it takes every page's pending lines.
class Window {
public:
  static Window& Get() {
    static Window* window = new Window();   // lives as long as the process
    return *window;
  }
  void Add(bench::BenchPage* page) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pages.push_back(page);
  }
  void Remove(bench::BenchPage* page) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pages.erase(std::remove(m_pages.begin(), m_pages.end(), page), m_pages.end());
  }

private:
  Window() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kWindowLag);
        std::lock_guard<std::mutex> guard(m_lock);
        for (bench::BenchPage* page : m_pages) page->Flush();
      }
    }).detach();
  }
  std::mutex m_lock;
  std::vector<bench::BenchPage*> m_pages;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------
namespace bench {

BenchPage::BenchPage() {
  keptLines = 64;   // the set-up lines, or why the end failed
  Window::Get().Add(this);
}

BenchPage::~BenchPage() { Window::Get().Remove(this); }

void BenchPage::Flush() {
  const std::string text = m_queue.Take();
  if (text.empty()) return;
  m_box += text;
  if (m_box.length() > kBoxLimit) m_box.erase(0, m_box.length() - kBoxLimit);
}

uint64_t BenchPage::HeldBack() const { return m_queue.WritersHeld(); }

void BenchPage::WriteLine(wxString line) {
  // The page converts each line for its queue too.
  m_queue.Push((line + "\n").utf8_string());
  FakePage::WriteLine(line);
}

namespace {

// An even UDP port on loopback whose successor was free too a moment ago: an RTP-MIDI session's
// control and data ports.
int FreeUdpPair() {
  for (int tries = 0; tries < 100; ++tries) {
    const int c = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (c >= 0 && bind(c, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(c, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    bool pair = false;
    if (port > 0 && port % 2 == 0 && port < 65535) {
      const int d = socket(AF_INET, SOCK_DGRAM, 0);
      address.sin_port = htons(static_cast<uint16_t>(port + 1));
      pair = d >= 0 && bind(d, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (d >= 0) close(d);
    }
    if (c >= 0) close(c);
    if (pair) return port;
  }
  return 0;
}

}  // namespace

bool CablePair::Start(int midiIn, int midiOut, bool sysex, std::string* why, bool rtp) {
  CableSettings settings;
  settings.host = "127.0.0.1";
  settings.port = rtp ? FreeUdpPair() : FreePort();
  settings.rtp = rtp;
  settings.sysex = sysex;
  settings.title = "Cable 7";
  settings.server = true;
  settings.forward = true;
  settings.midiIn = midiIn;
  if (!m_forward.Start(settings, m_forwardPage) ||
      !m_forwardPage.WaitForLineContaining(rtp ? "Waiting for an RTP-MIDI session" : "Listening on server socket",
                                           kSetUpLimit)) {
    *why = "the forwarding end did not listen: " + m_forwardPage.Transcript();
    return false;
  }
  forward = static_cast<MidiThreadForward*>(m_forward.Thread());
  settings.server = false;
  settings.forward = false;
  settings.midiIn = 0;
  settings.midiOut = midiOut;
  if (!m_receive.Start(settings, m_receivePage) ||
      !m_receivePage.WaitForLineContaining("Receiving end of MIDI virtual cable now connected", kSetUpLimit) ||
      !m_forwardPage.WaitForLineContaining("Forwarding end of MIDI virtual cable now connected", kSetUpLimit)) {
    *why = "the cable did not connect: " + m_forwardPage.Transcript() + " / " +
           m_receivePage.Transcript();
    return false;
  }
  receive = static_cast<MidiThreadReceive*>(m_receive.Thread());
  return true;
}

void CablePair::Stop() {
  // The user's disconnect on the forwarding side; the receiving end then sees the end of the
  // stream and ends by itself.
  m_forward.Stop(true);
  if (m_receive.Running() && !m_receivePage.WaitForExit(kSetUpLimit)) m_receive.Stop(true);
  for (auto end : {std::make_pair(&m_forward, &m_forwardPage), std::make_pair(&m_receive, &m_receivePage)}) {
    if (!end.first->Running()) continue;
    if (!end.second->WaitForExit(kSetUpLimit)) {
      std::fprintf(stderr, "a cable end did not end: %s\n", end.second->Transcript().c_str());
      end.first->Stop(true);
      end.second->WaitForExit(kSetUpLimit);
    }
    end.first->Ended();
  }
  forward = nullptr;
  receive = nullptr;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) close(s);
  return port;
}

}  // namespace bench
