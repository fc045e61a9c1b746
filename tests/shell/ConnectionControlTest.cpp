// ConnectionControlTest.cpp
// Starting and stopping cables: the page's button and states, the exit event, the "Maple" rule, the
// main window's six commands and their rules, what happens to commands that arrive while an
// operation waits, and closing the window with cables up. Real cable threads on loopback TCP, real
// MIDI ports on the test's JACK server.
#include "GuiTest.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <wx/config.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/weakref.h>

#include "JackProbe.h"
#include "tests/support/MidiTestHelpers.h"
#include "engine/Loopback.h"
#include "engine/MidiThread.h"
#include "shell/ovConnectionPage.h"
#include "shell/ovFiguresText.h"

// ---------------------------------------------------------------------------------------------------
// A system that cannot make a thread: while armed, the next pthread_create called on the GUI thread
// fails as it does when the system is out of threads. Every other call goes to the C library.
// ---------------------------------------------------------------------------------------------------
namespace {
std::atomic<bool> g_failNextThread{false};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_failNextThread && wxThread::IsMain() && g_failNextThread.exchange(false)) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace {

using namespace std::chrono_literals;
using Page = ovConnectionPage;
using loopback::Socket;

const char kDisconnected[] = "Virtual MIDI cable now disconnected";
const char kListening[] = "*** Listening on server socket ***";
const int kSettings[] = {Page::ID_CBREMOTEHOST, Page::ID_CBNETPORT, Page::ID_RBMIDIRECEIVE,
                         Page::ID_RBMIDIFORWARD, Page::ID_CBMIDIOUT, Page::ID_CBMIDIIN};

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// The last `n` lines (all of them when there are fewer).
std::vector<std::string> Last(const std::vector<std::string>& lines, size_t n) {
  return std::vector<std::string>(lines.end() - std::min(n, lines.size()), lines.end());
}

// Waits for `done` while the GUI thread handles no event, so that the pages do nothing meanwhile.
bool WaitWithoutPumping(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Has(Page* page, const std::string& line) { return Count(PageLines(page), line) > 0; }

// The page's messages, for the message of a failed check.
std::string Shown(Page* page) {
  std::string text;
  for (const std::string& line : PageLines(page)) text += "\n  | " + line;
  return text;
}

std::string Label(Page* page) { return page->FindWindow(Page::ID_BTNCONNECT)->GetLabel().utf8_string(); }

// What the button sends when clicked.
wxCommandEvent* ButtonEvent(Page* page) {
  wxWindow* button = page->FindWindow(Page::ID_BTNCONNECT);
  auto* event = new wxCommandEvent(wxEVT_BUTTON, Page::ID_BTNCONNECT);
  event->SetEventObject(button);
  return event;
}

void Click(Page* page) {
  std::unique_ptr<wxCommandEvent> event(ButtonEvent(page));
  page->FindWindow(Page::ID_BTNCONNECT)->HandleWindowEvent(*event);
}

// What picking an item of a list sends.
void Pick(Page* page, int listId, int index) {
  wxComboBox* list = wxDynamicCast(page->FindWindow(listId), wxComboBox);
  list->SetSelection(index);
  wxCommandEvent event(wxEVT_COMBOBOX, listId);
  event.SetEventObject(list);
  event.SetInt(index);
  event.SetString(list->GetString(index));
  list->HandleWindowEvent(event);
}

// What choosing a direction sends.
void ChooseForward(Page* page, bool forward) {
  wxRadioButton* button =
      wxDynamicCast(page->FindWindow(forward ? Page::ID_RBMIDIFORWARD : Page::ID_RBMIDIRECEIVE), wxRadioButton);
  button->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
  event.SetEventObject(button);
  event.SetInt(1);
  button->HandleWindowEvent(event);
}

// The exit event as a page queues it when its cable has ended.
void PostExitEvent(Page* page) { wxQueueEvent(page, new wxCommandEvent(EVT_SIGNALTHREADEXIT, 1234)); }

// Whether a TCP port of this machine is free to listen on again.
bool PortIsFree(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  const int reuse = 1;
  setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in a = loopback::Address(port);
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Threads of this process named after a cable: the cable threads, which name themselves "cable " and
// their port, and the threads they started, which inherit the name.
int CableThreads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* task = tasks ? readdir(tasks) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("cable ", 0) == 0) ++count;
  }
  if (tasks) closedir(tasks);
  return count;
}

// The test's end of a cable's connection, behaving as the program's own ends do: it reads until the
// cable closes its side, then closes its own. Answers whether the cable closed within the deadline.
std::future<bool> ServePeer(Socket peer) {
  return std::async(std::launch::async, [peer = std::move(peer)]() mutable {
    const auto end = std::chrono::steady_clock::now() + 20s;
    char buffer[256];
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) {
      pollfd p{peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
      closed = n == 0 || (n < 0 && errno == ECONNRESET);
    }
    peer.Close();
    return closed;
  });
}

// A main window with the settings start-up leaves. Every test ends with every cable stopped.
class ControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAppSettings();
    m_frame = MakeTopFrame();
    m_frame->Show();
    m_startSize = m_frame->GetSize();
  }
  void TearDown() override {
    if (m_frame) {
      m_frame->StopAllConnections();
      m_frame->Destroy();
    }
    DeletePendingWindows();
    ResetAppSettings();
  }

  // "New Connection" in the mode given; the page it made.
  Page* NewCable(bool serverMode) {
    wxGetApp().SetServerMode(serverMode);
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
    wxNotebook* notebook = m_frame->GetNotebook();
    return dynamic_cast<Page*>(notebook->GetPage(notebook->GetSelection()));
  }
  // A server cable on a free port of this machine.
  Page* NewServerCable() {
    Page* page = NewCable(true);
    SetPort(page, loopback::FreePort());
    return page;
  }
  // A client cable to 127.0.0.1 at that port.
  Page* NewClientCable(int port) {
    Page* page = NewCable(false);
    page->SetRemoteHost("127.0.0.1");
    SetPort(page, port);
    return page;
  }
  static void SetPort(Page* page, int port) {
    page->SetNPort(port);
    page->SetPort(wxString::Format("%i", port));
    page->TransferDataToUI();
  }
  // Connects the page in the mode given (the mode is read when a cable connects).
  static void Connect(Page* page, bool serverMode) {
    wxGetApp().SetServerMode(serverMode);
    Click(page);
  }
  // A server cable that is listening for its peer.
  Page* ListeningCable() {
    Page* page = NewServerCable();
    Connect(page, true);
    EXPECT_TRUE(PumpUntil([&] { return Has(page, kListening); })) << "the cable never listened";
    return page;
  }
  static bool WaitIdle(Page* page) { return PumpUntil([&] { return !page->IsConnected() && !page->GetThread(); }); }
  bool UpdateAndIsEnabled(int id) { return ::UpdateAndIsEnabled(m_frame, id); }
  void Select(int index) { m_frame->GetNotebook()->SetSelection(index); }
  size_t Pages() const { return m_frame->GetNotebook()->GetPageCount(); }

  wxWeakRef<ovTopFrame> m_frame;
  wxSize m_startSize;
};

// ---------------------------------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------------------------------

TEST_F(ControlTest, ConnectLocksTheSettingsAtOnceAndDisconnectReturnsToIdle) {
  // A peer whose queue of connections is full does not answer: a client cable stays connecting.
  Socket deaf = loopback::Listen(0);
  Socket queued = loopback::Connect(loopback::PortOf(deaf.fd()));
  const struct {
    const char* what;
    bool serverMode;
  } kCases[] = {{"a connecting client cable", false}, {"a listening server cable", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Page* page = c.serverMode ? NewServerCable() : NewClientCable(loopback::PortOf(deaf.fd()));
    Connect(page, c.serverMode);
    // Before any event has been handled, let alone a connection made.
    EXPECT_EQ("Disconnect", Label(page));
    EXPECT_TRUE(page->IsConnected());
    EXPECT_NE(nullptr, page->GetThread());
    for (int id : kSettings) EXPECT_FALSE(page->FindWindow(id)->IsEnabled()) << id;

    // Disconnect leaves the page running until the thread has ended.
    Click(page);
    EXPECT_EQ("Disconnect", Label(page));
    EXPECT_TRUE(page->IsConnected());
    ASSERT_TRUE(WaitIdle(page));
    EXPECT_EQ("Connect", Label(page));
    EXPECT_EQ(kDisconnected, PageLines(page).back());
    EXPECT_EQ(!c.serverMode, page->FindWindow(Page::ID_CBREMOTEHOST)->IsEnabled());
    for (int id : {Page::ID_CBNETPORT, Page::ID_RBMIDIRECEIVE, Page::ID_RBMIDIFORWARD})
      EXPECT_TRUE(page->FindWindow(id)->IsEnabled()) << id;
    EXPECT_EQ(!c.serverMode, page->FindWindow(Page::ID_CBMIDIOUT)->IsEnabled());
    EXPECT_EQ(c.serverMode, page->FindWindow(Page::ID_CBMIDIIN)->IsEnabled());
  }
}

TEST_F(ControlTest, CableWhoseConnectionFailsReturnsToConnectByItself) {
  Socket taken = loopback::Listen();
  const int takenPort = loopback::PortOf(taken.fd());
  const int freePort = loopback::FreePort();
  const struct {
    const char* what;
    bool serverMode;
    int port;
    std::string failure;
  } kCases[] = {
      {"nobody listens", false, freePort,
       "Cannot connect to port " + std::to_string(freePort) + " on 127.0.0.1 (127.0.0.1)"},
      {"the port is taken", true, takenPort, "Cannot bind to port " + std::to_string(takenPort)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Page* page = c.serverMode ? NewCable(true) : NewClientCable(c.port);
    SetPort(page, c.port);
    Connect(page, c.serverMode);
    ASSERT_TRUE(WaitIdle(page));
    EXPECT_EQ("Connect", Label(page));
    const std::vector<std::string> lines = PageLines(page);
    EXPECT_EQ(1u, Count(lines, c.failure));
    EXPECT_EQ(1u, Count(lines, kDisconnected));
    // The thread's last message ends in a line end of its own: a blank line follows it.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"Goodbye....", "", kDisconnected}),
              std::vector<std::string>(lines.end() - 3, lines.end()))
        << "every line of the thread comes first";

    // An exit event that reaches the idle page changes nothing.
    PostExitEvent(page);
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(lines, PageLines(page));
    EXPECT_EQ("Connect", Label(page));
    EXPECT_FALSE(page->IsConnected());
  }
}

TEST_F(ControlTest, WithReconnectOnAFailingClientStaysUpAndEveryWayOfStoppingEndsItsWait) {
  const int freePort = loopback::FreePort();
  const struct {
    const char* what;
    std::function<void(ovTopFrame*, Page*)> stop;
    bool pageGoes;
  } kCases[] = {
      {"Disconnect", [](ovTopFrame*, Page* page) { Click(page); }, false},
      {"Stop Connection", [](ovTopFrame* frame, Page*) { SendCommand(frame, ovTopFrame::ID_MENUITEM_STOPCONNECTION); }, false},
      {"Stop all connections", [](ovTopFrame* frame, Page*) { SendCommand(frame, ovTopFrame::ID_MENUITEM_STOPALL); }, false},
      {"Close Connection", [](ovTopFrame* frame, Page*) { SendCommand(frame, ovTopFrame::ID_MENUITEM_CLOSE); }, true},
      {"Close all connections", [](ovTopFrame* frame, Page*) { SendCommand(frame, ovTopFrame::ID_MENUITEM_CLOSEALL); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    wxGetApp().SetReconnect(true);
    Page* page = NewClientCable(freePort);
    wxWeakRef<Page> alive = page;
    Connect(page, false);
    // Refused, it says how long it waits, and stays up meanwhile.
    ASSERT_TRUE(PumpUntil([&] { return Has(page, "Trying again in 0.5 s"); })) << Shown(page);
    wxGetApp().SetReconnect(false);
    EXPECT_EQ("Disconnect", Label(page));
    EXPECT_TRUE(page->IsConnected());
    c.stop(m_frame, page);
    if (c.pageGoes) {
      EXPECT_TRUE(PumpUntil([&] { return !alive; }));
    } else {
      ASSERT_TRUE(WaitIdle(page));
      const std::vector<std::string> lines = PageLines(page);
      EXPECT_EQ("Connect", Label(page));
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ((std::vector<std::string>{"Goodbye....", "", kDisconnected}),
                std::vector<std::string>(lines.end() - 3, lines.end()));
      EXPECT_EQ(1u, Count(lines, "Unable to connect receiving end of MIDI virtual cable"));
      SendCommand(m_frame, ovTopFrame::ID_MENUITEM_CLOSE);
    }
    ASSERT_EQ(1u, Pages());
  }
}

TEST_F(ControlTest, ExitEventOnAPageThatNeverRanChangesNothing) {
  Page* page = NewCable(false);
  std::vector<bool> enabled;
  for (int id : kSettings) enabled.push_back(page->FindWindow(id)->IsEnabled());
  PostExitEvent(page);
  wxTheApp->ProcessPendingEvents();
  EXPECT_TRUE(PageLines(page).empty());
  EXPECT_EQ("Connect", Label(page));
  EXPECT_FALSE(page->IsConnected());
  for (size_t i = 0; i < std::size(kSettings); ++i) EXPECT_EQ(enabled[i], page->FindWindow(kSettings[i])->IsEnabled());
}

TEST_F(ControlTest, TheFiguresShowAPlayedClockOnALineOfItsOwnAndNothingOnceItStops) {
  CableFigures figures;
  figures.clock = MidiClockReading{true, 120.0, 0.3};
  EXPECT_EQ("Idle\nReceived 0 messages (0 bytes)\nClock 120.0 BPM, steady within 0.3 ms",
            CableFiguresText(figures).utf8_string());
  figures.clock.running = false;
  EXPECT_EQ("Idle\nReceived 0 messages (0 bytes)", CableFiguresText(figures).utf8_string());
}

TEST_F(ControlTest, AnIdlePagesFiguresFollowItsDirection) {
  const std::string forwarded = "Idle\nForwarded 0 messages (0 bytes), dropped 0";
  const std::string received = "Idle\nReceived 0 messages (0 bytes)";
  // A page of server mode forwards, one of client mode receives, before any cable has run.
  EXPECT_EQ(forwarded, NewCable(true)->GetFiguresText().utf8_string());
  Page* page = NewCable(false);
  EXPECT_EQ(received, page->GetFiguresText().utf8_string());
  ChooseForward(page, true);
  EXPECT_EQ(forwarded, page->GetFiguresText().utf8_string());
  ChooseForward(page, false);
  EXPECT_EQ(received, page->GetFiguresText().utf8_string());
}

TEST(FiguresText, AReceivingRtpCableAddsThePacketsItLostAndHowManyTheJournalPutRight) {
  const struct {
    uint64_t lost, recovered;
    const char* line;
  } kCases[] = {
      {0, 0, "Received 5 messages (15 bytes)"},
      {3, 3, "Received 5 messages (15 bytes), lost 3 packets, recovered from the journal"},
      {3, 1, "Received 5 messages (15 bytes), lost 3 packets, 1 recovered from the journal"},
      {1200, 0, "Received 5 messages (15 bytes), lost 1,200 packets"},
  };
  for (const auto& c : kCases) {
    CableFigures f;
    f.messages = 5;
    f.bytes = 15;
    f.lostPackets = c.lost;
    f.recoveredPackets = c.recovered;
    EXPECT_EQ(c.line, CableSummaryLine(f).utf8_string());
  }
}

TEST_F(ControlTest, RepeatedDisconnectsAreHarmless) {
  Page* page = ListeningCable();
  MidiThread* thread = page->GetThread();
  Click(page);
  Click(page);
  // The thread has ended, but the page has not yet handled its exit event.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (thread->IsAlive() && std::chrono::steady_clock::now() < deadline) wxMilliSleep(5);
  ASSERT_FALSE(thread->IsAlive());
  EXPECT_EQ(thread, page->GetThread());
  Click(page);
  page->Disconnect();
  ASSERT_TRUE(WaitIdle(page));
  const std::vector<std::string> lines = PageLines(page);
  EXPECT_EQ(1u, Count(lines, kDisconnected));
  EXPECT_EQ(1u, Count(lines, "Goodbye...."));
  EXPECT_EQ(0u, Count(lines, "Cannot accept client connection now"));
  // And the cable can be connected again.
  Connect(page, true);
  EXPECT_TRUE(PumpUntil([&] { return Count(PageLines(page), kListening) == 2; }));
}

TEST_F(ControlTest, ThreadThatCannotBeMadeLeavesThePageIdle) {
  Page* page = NewServerCable();
  g_failNextThread = true;
  Connect(page, true);
  EXPECT_FALSE(g_failNextThread) << "no thread was asked for";
  EXPECT_EQ((std::vector<std::string>{"Could not create connection thread"}), PageLines(page));
  EXPECT_EQ("Connect", Label(page));
  EXPECT_FALSE(page->IsConnected());
  EXPECT_EQ(nullptr, page->GetThread());
  EXPECT_TRUE(page->FindWindow(Page::ID_CBNETPORT)->IsEnabled());
  // The page is still usable.
  Connect(page, true);
  EXPECT_TRUE(PumpUntil([&] { return Has(page, kListening); }));
}

TEST_F(ControlTest, PortsNamedMapleGetNoSystemExclusiveData) {
  FakeCatalogue ports({"Synth A", "maple synth", "Maple Out"}, {"Keys In", "Maple Keys"});
  const struct {
    const char* what;
    bool forward;
    int pickOut, pickIn;  // -1: not picked by hand
    int setOut;           // the out index as a preset sets it, without a name
    bool sysex;
  } kCases[] = {
      {"out port picked by hand", false, 2, -1, 0, false},
      {"the word in lower case", false, 1, -1, 0, true},
      {"never picked, though the port is one", false, -1, -1, 2, true},
      {"in port picked by hand", true, -1, 1, 0, false},
      {"the other direction's port does not count", true, 2, 0, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Page* page = NewServerCable();
    if (c.setOut) {
      page->SetMidiOut(c.setOut);
      page->TransferDataToUI();
    }
    if (c.pickOut >= 0) Pick(page, Page::ID_CBMIDIOUT, c.pickOut);
    ChooseForward(page, c.forward);
    if (c.pickIn >= 0) Pick(page, Page::ID_CBMIDIIN, c.pickIn);
    Connect(page, true);
    ASSERT_NE(nullptr, page->GetThread());
    EXPECT_EQ(c.sysex, page->GetThread()->Settings().sysex);
    Click(page);
    ASSERT_TRUE(WaitIdle(page));
  }
}

// ---------------------------------------------------------------------------------------------------
// The main window's commands
// ---------------------------------------------------------------------------------------------------

TEST_F(ControlTest, CommandsAreEnabledByTheirRules) {
  using F = ovTopFrame;
  const int kCommands[] = {F::ID_MENUITEM_STARTCONNECTION, F::ID_MENUITEM_STOPCONNECTION, F::ID_MENUITEM_CLOSE,
                           F::ID_MENUITEM_STARTALL,        F::ID_MENUITEM_STOPALL,        F::ID_MENUITEM_CLOSEALL};
  const struct {
    const char* what;
    std::vector<bool> running;  // one per cable
    int selected;
    std::vector<bool> enabled;  // in the order of kCommands
  } kCases[] = {
      {"logo page only", {}, 0, {false, false, false, false, false, false}},
      {"logo page selected", {true, false}, 0, {false, false, false, true, true, true}},
      {"running cable selected", {true, false}, 1, {false, true, true, true, true, true}},
      {"idle cable selected", {true, false}, 2, {true, false, true, true, true, true}},
      {"every cable idle", {false, false}, 1, {true, false, true, true, false, true}},
      {"every cable running", {true, true}, 2, {false, true, true, false, true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (bool running : c.running) {
      Page* page = running ? ListeningCable() : NewServerCable();
      ASSERT_EQ(running, page->IsConnected());
    }
    Select(c.selected);
    for (size_t i = 0; i < std::size(kCommands); ++i)
      EXPECT_EQ(c.enabled[i], UpdateAndIsEnabled(kCommands[i])) << kCommands[i];
    m_frame->CloseAllConnections();
  }
}

TEST_F(ControlTest, SingleCableCommandsOnTheLogoPageDoNothing) {
  Page* running = ListeningCable();
  Page* idle = NewServerCable();
  MidiThread* thread = running->GetThread();
  Select(0);
  for (int id : {ovTopFrame::ID_MENUITEM_STARTCONNECTION, ovTopFrame::ID_MENUITEM_STOPCONNECTION,
                 ovTopFrame::ID_MENUITEM_CLOSE}) {
    SCOPED_TRACE(id);
    SendCommand(m_frame, id);
    EXPECT_EQ(3u, Pages());
    EXPECT_EQ(thread, running->GetThread());
    EXPECT_FALSE(idle->IsConnected());
  }
}

TEST_F(ControlTest, StartAndStopActOnTheSelectedCableOnly) {
  Page* first = NewServerCable();
  Page* second = NewServerCable();
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STARTCONNECTION);
  // The start has shown the cable's first lines by the time it returns.
  EXPECT_TRUE(Has(second, kListening));
  EXPECT_FALSE(first->IsConnected());
  // Starting it again makes no second thread.
  MidiThread* thread = second->GetThread();
  m_frame->StartConnection(2);
  EXPECT_EQ(thread, second->GetThread());
  EXPECT_EQ(1u, Count(PageLines(second), "Setting up connection"));

  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STOPCONNECTION);
  // Back only once the thread has ended and its exit event has been handled.
  EXPECT_FALSE(second->IsConnected());
  EXPECT_EQ(nullptr, second->GetThread());
  EXPECT_EQ(kDisconnected, PageLines(second).back());
  m_frame->StopConnection(2);  // idle: returns at once
  EXPECT_EQ(1u, Count(PageLines(second), kDisconnected));
}

TEST_F(ControlTest, StartAllStartsOnlyTheIdleCables) {
  Page* pages[] = {NewServerCable(), NewServerCable(), NewServerCable()};
  Connect(pages[0], true);
  Connect(pages[2], true);
  MidiThread* threads[] = {pages[0]->GetThread(), pages[2]->GetThread()};
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STARTALL);
  EXPECT_EQ(threads[0], pages[0]->GetThread());
  EXPECT_EQ(threads[1], pages[2]->GetThread());
  EXPECT_TRUE(pages[1]->IsConnected());
  for (Page* page : pages) EXPECT_EQ(1u, Count(PageLines(page), "Setting up connection"));

  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STOPALL);
  for (Page* page : pages) {
    EXPECT_FALSE(page->IsConnected());
    EXPECT_EQ(kDisconnected, PageLines(page).back());
  }
}

// Commands that arrive while an operation waits on a cable are ignored, and a close request waits
// for the operation to return.
TEST_F(ControlTest, CommandsArrivingWhileAStopWaitsAreIgnoredAndCloseWaits) {
  Page* idle = NewServerCable();
  Page* running = ListeningCable();
  wxWeakRef<wxWindow> idleRef = idle, runningRef = running;
  Select(2);

  // Queued before the stop: the toolkit delivers them while the stop waits.
  using F = ovTopFrame;
  const int kCommands[] = {F::ID_MENUITEM_STARTCONNECTION, F::ID_MENUITEM_STOPCONNECTION, F::ID_MENUITEM_CLOSE,
                           F::ID_MENUITEM_STARTALL,        F::ID_MENUITEM_STOPALL,        F::ID_MENUITEM_CLOSEALL};
  bool busy = false;
  std::vector<bool> enabled;
  m_frame->CallAfter([&] {
    busy = m_frame->IsBusy();
    for (int id : kCommands) enabled.push_back(UpdateAndIsEnabled(id));
  });
  for (int id : {F::ID_MENUITEM_CLOSE, F::ID_MENUITEM_CLOSEALL, F::ID_MENUITEM_STARTALL, F::ID_MENUITEM_LOAD}) {
    auto* command = new wxCommandEvent(wxEVT_MENU, id);
    command->SetEventObject(m_frame);
    wxQueueEvent(m_frame, command);
  }
  wxQueueEvent(idle->FindWindow(Page::ID_BTNCONNECT), ButtonEvent(idle));
  m_frame->CallAfter([&] { m_frame->Close(false); });

  SendCommand(m_frame, F::ID_MENUITEM_STOPCONNECTION);

  EXPECT_TRUE(busy);
  EXPECT_EQ(std::vector<bool>(std::size(kCommands), false), enabled);
  ASSERT_TRUE(m_frame && m_frame->GetNotebook()) << "closed under the stop";
  ASSERT_TRUE(idleRef && runningRef) << "a page was deleted under the stop";
  EXPECT_EQ(3u, Pages());
  EXPECT_FALSE(running->IsConnected());
  EXPECT_FALSE(idle->IsConnected()) << "Connect was taken while busy";
  EXPECT_TRUE(PageLines(idle).empty());
  EXPECT_FALSE(m_frame->IsBusy());

  // The close that was asked for follows.
  EXPECT_TRUE(PumpUntil([&] {
    DeletePendingWindows();
    return !m_frame;
  }));
  EXPECT_FALSE(idleRef);
  EXPECT_FALSE(runningRef);
}

// ---------------------------------------------------------------------------------------------------
// With MIDI ports: real cables that carry notes
// ---------------------------------------------------------------------------------------------------

// Two MIDI ports of the test on the JACK server, in the MIDI layer's catalogue.
class JackControlTest : public ControlTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_xruns.Ok()) << "needs a JACK server: source scripts/services.sh; wirrow_start_jack 1024";
    ASSERT_TRUE(m_source.Ok() && m_sink.Ok());
    // A new layer, whose catalogue lists the test's ports; made again until both are listed: a
    // JACK client of the MIDI layer can fail to open while another of the same name is closing,
    // and then lists nothing for a read.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      midi_test::UseFreshMidiLayer();
      m_in = midi_test::InputId(m_source.FullName());
      m_out = midi_test::OutputId(m_sink.FullName());
    } while ((m_in < 0 || m_out < 0) && std::chrono::steady_clock::now() < deadline);
    ASSERT_GE(m_in, 0);
    ASSERT_GE(m_out, 0);
    ControlTest::SetUp();
  }
  // Whether the program has let go of the sink within the deadline.
  bool SinkReleased() {
    return PumpUntil([&] { return !m_sink.WaitConnected(0ms); }, 5s);
  }

  // A receiving client cable to the peer, playing on the sink, with its MIDI port open.
  Page* RunningClientCable(const Socket& peer) {
    Page* page = NewClientCable(loopback::PortOf(peer.fd()));
    page->SetMidiOut(m_out);
    Connect(page, false);
    EXPECT_TRUE(PumpUntil([&] { return Has(page, "Receiving end of MIDI virtual cable now connected"); }));
    return page;
  }

  probe::XrunCounter m_xruns;
  probe::Source m_source{"keys"};
  probe::Sink m_sink{"synth"};
  int m_in = -1, m_out = -1;
};

TEST_F(JackControlTest, NoteGoesThroughAForwardingAndAReceivingCable) {
  // Cable 1 forwards the source to whoever connects; cable 2 connects to it and plays on the sink.
  Page* forward = NewServerCable();
  forward->SetMidiIn(m_in);
  EXPECT_EQ(Page::LIGHT_NOT_UP, forward->GetLight());
  Connect(forward, true);
  ASSERT_TRUE(PumpUntil([&] { return Has(forward, kListening); }));
  Page* receive = NewClientCable(forward->GetNPort());
  receive->SetMidiOut(m_out);
  Connect(receive, false);
  ASSERT_TRUE(PumpUntil([&] {
    return Has(forward, "Forwarding end of MIDI virtual cable now connected") &&
           Has(receive, "Receiving end of MIDI virtual cable now connected");
  })) << "forwarding cable:" << Shown(forward) << "\nreceiving cable:" << Shown(receive);
  // Reaching the connected state told each page, which lit its light for it.
  ASSERT_TRUE(PumpUntil([&] {
    return forward->GetLight() == Page::LIGHT_CONNECTED && receive->GetLight() == Page::LIGHT_CONNECTED;
  }));
  EXPECT_EQ(0u, forward->GetFiguresText().find("Connected to 127.0.0.1:")) << forward->GetFiguresText();
  // The tab shows the page's light.
  wxNotebook* book = m_frame->GetNotebook();
  EXPECT_EQ(Page::LIGHT_CONNECTED, book->GetPageImage(book->FindPage(forward)));
  EXPECT_EQ(wxString::Format("Connected to 127.0.0.1:%d since ", forward->GetNPort()),
            receive->GetFiguresText().Left(receive->GetFiguresText().find("since ") + 6));

  const probe::Bytes kOn = {0x90, 0x3C, 0x64}, kOff = {0x80, 0x3C, 0x00};
  std::vector<probe::Bytes> got;
  int runs = 0;
  ASSERT_TRUE(probe::RunUntilDelivered(m_xruns, 5, [&] {
    ++runs;
    m_sink.Clear();
    m_source.Play(kOn);
    m_source.Play(kOff);
    got = m_sink.WaitForMessages(2, 10s);
    // The counters are read without the GUI loop, so the pages' own refreshes come later.
    for (Page* page : {forward, receive})
      EXPECT_TRUE(WaitWithoutPumping([&] { return page->GetThread()->Figures().messages == 2u * runs; }));
  }, [&] { return probe::CheckDelivery(got, {kOn, kOff}); }));
  EXPECT_EQ((std::vector<probe::Bytes>{kOn, kOff}), got);

  // The page's refresh lights each cable for its direction while traffic moved, starts one look
  // more, and the look that finds nothing new puts the light back to connected.
  forward->RefreshFigures();
  receive->RefreshFigures();
  EXPECT_EQ(Page::LIGHT_FORWARDED, forward->GetLight());
  EXPECT_EQ(Page::LIGHT_RECEIVED, receive->GetLight());
  EXPECT_EQ(Page::LIGHT_FORWARDED, book->GetPageImage(book->FindPage(forward)));
  EXPECT_EQ(Page::LIGHT_RECEIVED, book->GetPageImage(book->FindPage(receive)));
  EXPECT_TRUE(forward->FiguresTimerRunning());
  forward->RefreshFigures();
  receive->RefreshFigures();
  EXPECT_EQ(Page::LIGHT_CONNECTED, forward->GetLight());
  EXPECT_EQ(Page::LIGHT_CONNECTED, receive->GetLight());
  const wxString forwarded = wxString::Format("Forwarded %d messages (%d bytes), dropped 0", 2 * runs, 6 * runs);
  const wxString received = wxString::Format("Received %d messages (%d bytes)", 2 * runs, 6 * runs);
  EXPECT_NE(wxNOT_FOUND, forward->GetFiguresText().Find("\n" + forwarded + ", last ")) << forward->GetFiguresText();
  EXPECT_NE(wxNOT_FOUND, receive->GetFiguresText().Find("\n" + received + ", last ")) << receive->GetFiguresText();

  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STOPALL);
  for (Page* page : {forward, receive}) {
    EXPECT_FALSE(page->IsConnected());
    EXPECT_EQ(Page::LIGHT_NOT_UP, page->GetLight());
    EXPECT_EQ(Page::LIGHT_NOT_UP, book->GetPageImage(book->FindPage(page)));
    EXPECT_EQ(0u, page->GetFiguresText().find("Idle\n"));
  }
  // The summary comes after the usual lines.
  EXPECT_EQ((std::vector<std::string>{kDisconnected, forwarded.utf8_string()}), Last(PageLines(forward), 2));
  EXPECT_EQ((std::vector<std::string>{kDisconnected, received.utf8_string()}), Last(PageLines(receive), 2));
  EXPECT_EQ(1u, Count(PageLines(forward), "Server forwarding thread shutting down"));
  EXPECT_EQ(1u, Count(PageLines(receive), "Client receiving thread shutting down"));
}

// Closing a running cable's page takes everything of the page with it: its thread ends, its MIDI
// port and connection close, and lines other threads queued for it just before are dropped with
// the page instead of reaching a page that is gone.
TEST_F(JackControlTest, ClosingARunningCableTakesItsThreadPortAndQueuedLinesWithIt) {
  Socket listener = loopback::Listen();
  Page* page = RunningClientCable(listener);
  Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  std::future<bool> peerSawClose = ServePeer(std::move(accepted));
  ASSERT_EQ(2u, Pages());
  ASSERT_GE(CableThreads(), 1);
  ASSERT_TRUE(m_sink.WaitConnected(5s));
  const wxWeakRef<wxWindow> pageRef(page);
  // Lines from another thread, waiting in the page's queue for a flush that runs after the close.
  std::thread([page] {
    for (int i = 0; i < 100; ++i) page->WriteSystemMessage("late");
  }).join();

  Select(1);
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_CLOSE);
  wxTheApp->ProcessPendingEvents();

  EXPECT_FALSE(pageRef) << "the page is still there";
  EXPECT_EQ(1u, Pages());
  EXPECT_EQ(0, CableThreads()) << "the cable's thread is still running";
  EXPECT_TRUE(SinkReleased()) << "the MIDI port is still open";
  EXPECT_TRUE(peerSawClose.get()) << "the connection was not closed";
}

TEST_F(JackControlTest, SixtyFourIdleConnectedCablesRefreshNothingOverAQuietSecond) {
  const size_t kCables = 64;
  loopback::Socket listener = loopback::Listen(static_cast<int>(kCables));
  std::vector<Page*> pages;
  for (size_t i = 0; i < kCables; ++i) {
    // Past the leash of "New Connection": the window's own way of adding a page.
    Page* page = m_frame->AddCablePage();
    page->SetRemoteHost("127.0.0.1");
    SetPort(page, loopback::PortOf(listener.fd()));
    page->SetMidiOut(m_out);
    Connect(page, false);
    pages.push_back(page);
  }
  std::vector<loopback::Socket> peers;
  for (size_t i = 0; i < kCables; ++i) peers.push_back(loopback::Accept(listener));
  ASSERT_TRUE(PumpUntil([&] {
    for (Page* page : pages)
      if (page->GetLight() != Page::LIGHT_CONNECTED || page->FiguresTimerRunning()) return false;
    return true;
  }));
  // Whatever was still on its way when the last light came on is handled first.
  PumpUntil([] { return false; }, 200ms);
  auto refreshes = [&] {
    unsigned long sum = 0;
    for (Page* page : pages) sum += page->FigureRefreshes();
    return sum;
  };
  const unsigned long before = refreshes();
  // Checks an absence: nothing may happen during a quiet second, so the second is waited out.
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(before, refreshes());
  for (Page* page : pages) EXPECT_FALSE(page->FiguresTimerRunning());
  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_STOPALL);
  for (Page* page : pages) EXPECT_FALSE(page->IsConnected());
}

TEST_F(JackControlTest, CloseAllStopsRunningAndListeningCablesAndShrinksTheWindow) {
  Socket listener = loopback::Listen();
  Page* listening = ListeningCable();
  const int listeningPort = listening->GetNPort();
  RunningClientCable(listener);
  Socket accepted(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  std::future<bool> peerSawClose = ServePeer(std::move(accepted));
  NewServerCable();  // idle
  ASSERT_EQ(4u, Pages());
  ASSERT_GE(CableThreads(), 2);
  ASSERT_NE(m_startSize, m_frame->GetSize());

  SendCommand(m_frame, ovTopFrame::ID_MENUITEM_CLOSEALL);

  EXPECT_EQ(1u, Pages());
  EXPECT_EQ(0, m_frame->GetNotebook()->GetSelection());
  EXPECT_EQ(m_startSize, m_frame->GetSize());
  EXPECT_EQ(0, CableThreads());
  EXPECT_TRUE(peerSawClose.get());
  EXPECT_TRUE(PortIsFree(listeningPort));
  EXPECT_TRUE(SinkReleased()) << "the MIDI port is still open";
}

TEST_F(JackControlTest, ClosingTheWindowStopsEveryCable) {
  const struct {
    const char* what;
    std::function<void(ovTopFrame*)> close;
  } kCases[] = {
      {"the close box", [](ovTopFrame* frame) { frame->Close(false); }},
      {"Exit", [](ovTopFrame* frame) { SendCommand(frame, ovTopFrame::ID_MENUITEM_EXIT); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!m_frame) ControlTest::SetUp();
    Socket listener = loopback::Listen();
    Page* listening = ListeningCable();
    const int listeningPort = listening->GetNPort();
    RunningClientCable(listener);
    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    std::future<bool> peerSawClose = ServePeer(std::move(accepted));
    // A peer whose queue of connections is full does not answer: this cable stays connecting.
    Socket deaf = loopback::Listen(0);
    Socket queued = loopback::Connect(loopback::PortOf(deaf.fd()));
    Page* connecting = NewClientCable(loopback::PortOf(deaf.fd()));
    Connect(connecting, false);
    ASSERT_TRUE(PumpUntil([&] { return Has(connecting, "Setting up connection"); }));
    ASSERT_TRUE(connecting->IsConnected());
    std::vector<wxWeakRef<wxWindow>> pages;
    for (size_t i = 1; i < Pages(); ++i) pages.emplace_back(m_frame->GetNotebook()->GetPage(i));
    ASSERT_GE(CableThreads(), 3);

    c.close(m_frame);

    // Every cable has stopped by the time the close handler returns.
    for (const auto& page : pages) EXPECT_FALSE(page);
    EXPECT_EQ(0, CableThreads());
    EXPECT_TRUE(PortIsFree(listeningPort));
    EXPECT_TRUE(peerSawClose.get());
    EXPECT_TRUE(SinkReleased());
    EXPECT_TRUE(PumpUntil([&] {
      DeletePendingWindows();
      return !m_frame;
    }));
  }
}

// --- who may connect --------------------------------------------------------------------------------

// The refusals the page's lines count: one each, and the "(and N more)" that a line adds.
long RefusalsShown(Page* page) {
  const std::string refused = "Refused connection from ";
  long count = 0;
  for (const std::string& l : PageLines(page)) {
    if (l.compare(0, refused.size(), refused) != 0) continue;
    ++count;
    const size_t more = l.find(" (and ");
    if (more != std::string::npos) count += std::stol(l.substr(more + 6));
  }
  return count;
}

// A text entry dialog, answered with this text and this button.
class ExpectText : public wxExpectModalBase<wxTextEntryDialog, ExpectText> {
public:
  ExpectText(std::string text, int button) : m_text(std::move(text)), m_button(button) {}

protected:
  int OnInvoked(wxTextEntryDialog* dialog) const override {
    dialog->SetValue(wxString::FromUTF8(m_text));
    return m_button;
  }
  wxString GetDefaultDescription() const override { return "the text entry \"" + m_text + "\""; }

private:
  std::string m_text;
  int m_button;
};

TEST_F(ControlTest, TheAllowedPeersDialogSetsTheListThatCablesStartedAfterwardsUse) {
  // The list is entered as a user types it, and kept among the settings. Its name is one the
  // hosts file answers (127.0.0.1), so that its look-up never leaves the machine.
  wxTEST_DIALOG(SendCommand(m_frame, ovTopFrame::ID_MENUITEM_ALLOWEDPEERS),
                ExpectText(" 127.0.0.2, localhost ", wxID_OK));
  EXPECT_EQ("127.0.0.2, localhost", wxGetApp().GetAllowedPeers().utf8_string());
  EXPECT_EQ("127.0.0.2, localhost", wxConfigBase::Get()->Read("/Connection/AllowedPeers").utf8_string());
  // Cancel changes nothing.
  wxTEST_DIALOG(SendCommand(m_frame, ovTopFrame::ID_MENUITEM_ALLOWEDPEERS),
                ExpectText("10.0.0.1", wxID_CANCEL));
  EXPECT_EQ("127.0.0.2, localhost", wxGetApp().GetAllowedPeers().utf8_string());

  Page* page = ListeningCable();
  Socket stranger = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", page->GetNPort());
  ASSERT_TRUE(stranger.valid());
  EXPECT_TRUE(PumpUntil([&] { return Has(page, "Refused connection from 127.0.0.3"); })) << Shown(page);
  Socket friendly = loopback::ConnectFrom("127.0.0.2", "127.0.0.1", page->GetNPort());
  ASSERT_TRUE(friendly.valid());
  EXPECT_TRUE(PumpUntil([&] {
    for (const std::string& l : PageLines(page))
      if (l.rfind("Accepted connection from 127.0.0.2 on port ", 0) == 0) return true;
    return false;
  })) << Shown(page);
  Click(page);
  ASSERT_TRUE(WaitIdle(page));
}

// An entry that is no address, range or name is refused where it is typed, naming it, and the
// dialog comes back with the text as typed; the list in use stays as it was.
TEST_F(ControlTest, TheAllowedPeersDialogRefusesAnEntryThatIsNoPeerAndOffersTheTextAgain) {
  wxTEST_DIALOG(SendCommand(m_frame, ovTopFrame::ID_MENUITEM_ALLOWEDPEERS),
                ExpectText("127.0.0.2, 192.168.1.*", wxID_OK),
                ExpectMessage("\"192.168.1.*\" is not an allowed peer: write an address (192.168.1.20, 2001:db8::5), "
                              "a range (192.168.1.0/24, 2001:db8::/32) or a host name"),
                ExpectText("127.0.0.2, 192.168.1.0/24", wxID_OK));
  EXPECT_EQ("127.0.0.2, 192.168.1.0/24", wxGetApp().GetAllowedPeers().utf8_string());
  wxTEST_DIALOG(SendCommand(m_frame, ovTopFrame::ID_MENUITEM_ALLOWEDPEERS),
                ExpectText("10.1", wxID_OK), ExpectMessage("\"10.1\" is not an allowed peer: write an address "
                                                            "(192.168.1.20, 2001:db8::5), a range (192.168.1.0/24, "
                                                            "2001:db8::/32) or a host name"),
                ExpectText("10.1", wxID_CANCEL));
  EXPECT_EQ("127.0.0.2, 192.168.1.0/24", wxGetApp().GetAllowedPeers().utf8_string());
}

// A cable that is already listening takes a list changed meanwhile at its next peer.
TEST_F(ControlTest, AListeningCableTakesTheListAsItIsWhenAPeerComes) {
  wxGetApp().SetAllowedPeers("127.0.0.2");
  Page* page = ListeningCable();
  Socket first = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", page->GetNPort());
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(PumpUntil([&] { return Has(page, "Refused connection from 127.0.0.3"); })) << Shown(page);
  wxGetApp().SetAllowedPeers("127.0.0.3");
  Socket second = loopback::ConnectFrom("127.0.0.3", "127.0.0.1", page->GetNPort());
  ASSERT_TRUE(second.valid());
  EXPECT_TRUE(PumpUntil([&] {
    for (const std::string& l : PageLines(page))
      if (l.rfind("Accepted connection from 127.0.0.3 on port ", 0) == 0) return true;
    return false;
  })) << Shown(page);
  Click(page);
  ASSERT_TRUE(WaitIdle(page));
}

// The window goes on handling its events during a flood of refused peers: the cable writes a line
// a second at most, so its writes never wait for the page, and a stop is handled at once.
TEST_F(ControlTest, AFloodOfRefusedPeersNeitherFloodsThePageNorHoldsItUp) {
  wxGetApp().SetAllowedPeers("127.0.0.2");
  Page* page = ListeningCable();
  const int port = page->GetNPort();
  const long kFlood = 1000;
  std::atomic<bool> flooded{false};
  std::thread flood([&] {
    for (long i = 0; i < kFlood; ++i) loopback::ConnectFrom("127.0.0.1", "127.0.0.1", port);
    flooded = true;
  });
  // The event loop runs all along: a queued call is handled while the flood is on.
  std::atomic<int> handled{0};
  const bool done = PumpUntil([&] {
    wxTheApp->CallAfter([&handled] { ++handled; });
    return flooded && RefusalsShown(page) == kFlood;
  });
  flood.join();
  EXPECT_TRUE(done) << RefusalsShown(page) << "\n" << Shown(page);
  EXPECT_GT(handled.load(), 0);
  const std::vector<std::string> lines = PageLines(page);
  const long refusalLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Refused connection from 127.0.0.1", 0) == 0;
  });
  EXPECT_LE(refusalLines, 30) << "one line a second at most";
  EXPECT_EQ(0u, page->WritersHeldBack());

  // Still listening: the allowed peer gets in.
  Socket friendly = loopback::ConnectFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(friendly.valid());
  EXPECT_TRUE(PumpUntil([&] {
    for (const std::string& l : PageLines(page))
      if (l.rfind("Accepted connection from 127.0.0.2 on port ", 0) == 0) return true;
    return false;
  })) << Shown(page);
  Click(page);
  ASSERT_TRUE(WaitIdle(page));
  EXPECT_EQ(1u, Count(PageLines(page), kDisconnected));
}

}  // namespace
