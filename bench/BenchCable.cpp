// BenchCable.cpp
// A cable of the engine for the benchmarks: its two pages and its start and end.
#include "BenchCable.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/event.h>

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

constexpr std::chrono::milliseconds kSetUpLimit{10000};
// The page's own limits: a writer waits while this much text is pending, at most kWriterWait,
// and the box keeps its most recent kBoxLimit characters.
constexpr size_t kPendingLimit = 256 * 1024;
constexpr auto kWriterWait = std::chrono::seconds(1);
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
  wxString text;
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    text.swap(m_pending);
  }
  m_taken.notify_all();
  if (text.empty()) return;
  m_box += text;
  if (m_box.length() > kBoxLimit) m_box.erase(0, m_box.length() - kBoxLimit);
}

uint64_t BenchPage::HeldBack() const {
  std::lock_guard<std::mutex> guard(m_queueLock);
  return m_heldBack;
}

void BenchPage::WriteSystemMessage(wxString line) {
  {
    std::unique_lock<std::mutex> guard(m_queueLock);
    if (m_pending.length() >= kPendingLimit) {
      ++m_heldBack;
      m_taken.wait_for(guard, kWriterWait, [&] { return m_pending.length() < kPendingLimit; });
    }
    m_pending += line + "\n";
  }
  FakePage::WriteSystemMessage(line);
}

template <class Thread>
Thread* CablePair::StartEnd(BenchPage& page, bool server, bool sysex) {
  auto* thread = new Thread(server);
  if (thread->Create() != wxTHREAD_NO_ERROR) {
    delete thread;
    return nullptr;
  }
  thread->m_page = &page;
  thread->SetConnectionParameters();
  thread->m_sysexEnabled = sysex;
  if (thread->Run() != wxTHREAD_NO_ERROR) {
    delete thread;
    return nullptr;
  }
  return thread;
}

bool CablePair::Start(int midiIn, int midiOut, bool sysex, std::string* why) {
  const int port = FreePort();
  m_forwardPage.port = port;
  m_forwardPage.midiIn = midiIn;
  m_receivePage.port = port;
  m_receivePage.midiOut = midiOut;
  forward = StartEnd<MidiThreadForward>(m_forwardPage, true, sysex);
  if (!forward || !m_forwardPage.WaitForLineContaining("Listening on server socket", kSetUpLimit)) {
    *why = "the forwarding end did not listen: " + m_forwardPage.Transcript();
    return false;
  }
  receive = StartEnd<MidiThreadReceive>(m_receivePage, false, sysex);
  if (!receive ||
      !m_receivePage.WaitForLineContaining("Receiving end of MIDI virtual cable now connected", kSetUpLimit) ||
      !m_forwardPage.WaitForLineContaining("Forwarding end of MIDI virtual cable now connected", kSetUpLimit)) {
    *why = "the cable did not connect: " + m_forwardPage.Transcript() + " / " +
           m_receivePage.Transcript();
    return false;
  }
  return true;
}

void CablePair::Stop() {
  // The user's disconnect on the forwarding side; the receiving end then sees the end of the
  // stream and ends by itself.
  if (forward) forward->Disconnect(true);
  if (receive && !m_receivePage.WaitForExit(kSetUpLimit)) receive->Disconnect(true);
  for (auto end : {std::make_pair(static_cast<MidiThread*>(forward), &m_forwardPage),
                   std::make_pair(static_cast<MidiThread*>(receive), &m_receivePage)}) {
    if (!end.first) continue;
    if (!end.second->WaitForExit(kSetUpLimit)) {
      std::fprintf(stderr, "a cable end did not end: %s\n", end.second->Transcript().c_str());
      end.first->Disconnect(true);
      end.second->WaitForExit(kSetUpLimit);
    }
    end.first->Wait();
    delete end.first;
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
