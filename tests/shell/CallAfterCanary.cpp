// CallAfterCanary.cpp
// A race of our own between a worker thread and a CallAfter handler that the GLib main loop runs,
// made on purpose: ThreadSanitizer must report it with tests/tsan-gui.supp in force.
//
// That file ignores the calls GLib, GIO, GObject, GDK and GTK make into the C library, and the GUI
// thread runs every handler of ours from inside those libraries' frames. This program shows that
// our own accesses there stay checked. It passes when the report names CanaryHandler.
#include <wx/app.h>

#include <cstdio>
#include <thread>

// ---------------------------------------------------------------- declarations

namespace {
int g_shared = 0;  // written by the worker and by the handler without a lock: the race
}  // namespace

// Outside the unnamed namespace: the application macro declares wxGetApp() for it.
class CanaryApp : public wxApp {
public:
  bool OnInit() override;
  int OnExit() override;

private:
  // GUI thread, from the main loop.
  void CanaryHandler();

  std::thread m_worker;
};

wxIMPLEMENT_APP(CanaryApp);

// ---------------------------------------------------------------- implementation

bool CanaryApp::OnInit() {
  m_worker = std::thread([this] {
    CallAfter(&CanaryApp::CanaryHandler);
    // After the hand-over, so that the queue's lock orders nothing between the two writes.
    g_shared = 1;
  });
  return true;
}

void CanaryApp::CanaryHandler() {
  g_shared = 2;
  ExitMainLoop();
}

int CanaryApp::OnExit() {
  if (m_worker.joinable()) m_worker.join();
  std::printf("last write: %d\n", g_shared);  // read, so that neither write can be left out
  return wxApp::OnExit();
}
