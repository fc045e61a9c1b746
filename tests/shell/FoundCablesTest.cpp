// FoundCablesTest.cpp
// The Remote Host list of a client page and the cables found on the network: with a stand-in
// browser that reports from a thread of its own (as the daemon's browser does), and with the
// daemon's real browser where there is no daemon to ask.
#include "GuiTest.h"

#include "shell/ovAnnouncement.h"

#include <wx/tooltip.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace {

// Stands in for the daemon's browser: hands the test the listener it reports to, and says
// whether it is still there.
struct StandInBrowsers {
  ServiceBrowserListener* listener = nullptr;
  int made = 0;
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);

  ovFoundCables::BrowserMaker Maker() {
    return [this](ServiceBrowserListener& l) -> std::unique_ptr<ServiceBrowser> {
      struct Browser : ServiceBrowser {
        explicit Browser(std::shared_ptr<std::atomic<int>> a) : alive(std::move(a)) { ++*alive; }
        ~Browser() override { --*alive; }
        std::shared_ptr<std::atomic<int>> alive;
      };
      listener = &l;
      ++made;
      return std::make_unique<Browser>(alive);
    };
  }
  // Reports from a thread of its own, as the daemon's browser does from its poll's thread.
  void FromAnotherThread(const std::function<void(ServiceBrowserListener&)>& report) {
    ServiceBrowserListener* l = listener;
    std::thread([&] { report(*l); }).join();
  }
};

FoundService Service(const std::string& key, const std::string& name, const std::string& address, int port) {
  FoundService s;
  s.key = key;
  s.name = name;
  s.address = address;
  s.port = port;
  s.ipv6 = address.find(':') != std::string::npos;
  return s;
}

class FoundCablesTest : public FrameTest {
protected:
  void SetUp() override {
    wxGetApp().DestroyFoundCables();
    wxGetApp().SetBrowserMaker(m_browsers.Maker());
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    wxGetApp().DestroyFoundCables();
    wxGetApp().SetBrowserMaker(ovFoundCables::BrowserMaker());
  }
  ovConnectionPage* NewPage(bool serverMode) {
    wxGetApp().SetServerMode(serverMode);
    SendCommand(m_frame, ovTopFrame::ID_MENUITEM_NEW);
    wxNotebook* book = m_frame->GetNotebook();
    return dynamic_cast<ovConnectionPage*>(book->GetPage(book->GetSelection()));
  }
  static wxComboBox* Hosts(ovConnectionPage* page) {
    return wxDynamicCast(page->FindWindow(ovConnectionPage::ID_CBREMOTEHOST), wxComboBox);
  }
  static std::vector<std::string> Items(wxComboBox* box) {
    std::vector<std::string> items;
    for (unsigned i = 0; i < box->GetCount(); ++i) items.push_back(box->GetString(i).utf8_string());
    return items;
  }
  // Picks an item as the toolkit does: selected, then its event.
  static void Pick(wxComboBox* box, int item) {
    box->SetSelection(item);
    wxCommandEvent event(wxEVT_COMBOBOX, ovConnectionPage::ID_CBREMOTEHOST);
    event.SetEventObject(box);
    event.SetInt(item);
    event.SetString(box->GetString(item));
    box->GetEventHandler()->ProcessEvent(event);
  }
  StandInBrowsers m_browsers;
};

TEST_F(FoundCablesTest, TheListFollowsWhatIsFoundAndAPickFillsHostAndPort) {
  ovConnectionPage* page = NewPage(false);
  wxComboBox* hosts = Hosts(page);
  ASSERT_EQ(1, m_browsers.made);
  EXPECT_TRUE(Items(hosts).empty());

  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) {
    l.BrowsingState(true, "");
    l.ServiceFound(Service("2/ipv4/studio", "Cable 3 on studio", "192.168.1.20", 13951));
    // The same cable over IPv6 too: one line, with its IPv4 address.
    l.ServiceFound(Service("2/ipv6/studio", "Cable 3 on studio", "fe80::1%eth0", 13951));
    l.ServiceFound(Service("2/ipv6/attic", "Cable 1 on attic", "2001:db8::5", 13949));
  });
  const std::vector<std::string> both = {"Cable 1 on attic ([2001:db8::5]:13949)",
                                         "Cable 3 on studio (192.168.1.20:13951)"};
  ASSERT_TRUE(PumpUntil([&] { return Items(hosts) == both; })) << Items(hosts).size();
  EXPECT_EQ(nullptr, hosts->GetToolTip());

  // Typing goes on as before, and a change of the list leaves what is typed alone.
  hosts->ChangeValue("my-ho");
  wxCommandEvent typed(wxEVT_TEXT, ovConnectionPage::ID_CBREMOTEHOST);
  typed.SetEventObject(hosts);
  typed.SetString("my-ho");
  hosts->GetEventHandler()->ProcessEvent(typed);
  EXPECT_EQ("my-ho", page->GetRemoteHost());
  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) { l.ServiceGone("2/ipv6/attic"); });
  ASSERT_TRUE(PumpUntil([&] { return Items(hosts).size() == 1; }));
  EXPECT_EQ("Cable 3 on studio (192.168.1.20:13951)", Items(hosts)[0]);
  EXPECT_EQ("my-ho", hosts->GetValue());
  EXPECT_EQ("my-ho", page->GetRemoteHost());

  // A pick fills the host with the address and the port with the port, as typed values.
  Pick(hosts, 0);
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ("192.168.1.20", page->GetRemoteHost());
  EXPECT_EQ("192.168.1.20", hosts->GetValue());
  EXPECT_EQ(13951, page->GetNPort());
  EXPECT_EQ("13951", page->GetPort());
  CableSettings settings;
  page->SetConnectionParameters(settings);
  EXPECT_EQ("192.168.1.20", settings.host);
  EXPECT_EQ(13951, settings.port);

  // The IPv4 entry goes: the cable is still there over IPv6.
  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) { l.ServiceGone("2/ipv4/studio"); });
  ASSERT_TRUE(PumpUntil([&] { return Items(hosts) == std::vector<std::string>{"Cable 3 on studio ([fe80::1%eth0]:13951)"}; }));
  Pick(hosts, 0);
  EXPECT_EQ("fe80::1%eth0", page->GetRemoteHost());
  // The pick stays what it was: nothing else changed.
  EXPECT_EQ(13951, page->GetNPort());
}

TEST_F(FoundCablesTest, OnlyClientPagesBrowseAndBrowsingStopsWithTheLastOne) {
  ovConnectionPage* server = NewPage(true);
  EXPECT_EQ(0, m_browsers.made);
  EXPECT_TRUE(Items(Hosts(server)).empty());
  m_frame->CloseAllConnections();

  NewPage(false);
  NewPage(false);
  EXPECT_EQ(1, m_browsers.made);
  EXPECT_EQ(1, m_browsers.alive->load());
  m_frame->CloseConnection(2);
  EXPECT_EQ(1, m_browsers.alive->load());
  m_frame->CloseConnection(1);
  DeletePendingWindows();
  EXPECT_EQ(0, m_browsers.alive->load());
  // A later client page browses afresh.
  NewPage(false);
  EXPECT_EQ(2, m_browsers.made);
  EXPECT_EQ(1, m_browsers.alive->load());
}

TEST_F(FoundCablesTest, ADaemonThatCannotBeAskedLeavesTheListEmptyAndTheTooltipSaysWhy) {
  ovConnectionPage* page = NewPage(false);
  wxComboBox* hosts = Hosts(page);
  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) {
    l.BrowsingState(true, "");
    l.ServiceFound(Service("k", "Cable 1 on studio", "192.168.1.20", 13949));
  });
  ASSERT_TRUE(PumpUntil([&] { return Items(hosts).size() == 1; }));
  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) {
    l.ServiceGone("k");
    l.BrowsingState(false, "the Avahi daemon is not running");
  });
  ASSERT_TRUE(PumpUntil([&] { return hosts->GetToolTip() != nullptr; }));
  EXPECT_EQ("No cables can be found on the network: the Avahi daemon is not running",
            hosts->GetToolTip()->GetTip().utf8_string());
  EXPECT_TRUE(Items(hosts).empty());
  // It comes back: the tooltip goes.
  m_browsers.FromAnotherThread([](ServiceBrowserListener& l) { l.BrowsingState(true, ""); });
  ASSERT_TRUE(PumpUntil([&] { return hosts->GetToolTip() == nullptr; }));
}

// The daemon's real browser with no daemon to ask: no system bus at all, or a bus without the
// daemon. No box (the hook fails the test on one), no line on the page or on standard error, no
// found cable; the tooltip says why.
TEST(FoundCablesWithoutADaemon, NoBoxNoLineAndTheTooltipSaysWhy) {
  char dir[] = "/tmp/wirrow-nodaemon-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string bus = std::string(dir) + "/bus";
  // A bus of the test's own, on which no daemon ever registers.
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=unix:path=" + bus};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t busPid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const bool haveBus = posix_spawnp(&busPid, "dbus-daemon", &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; haveBus && i < 100 && access(bus.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);

  struct Case {
    const char* what;
    std::string address;
    const char* why;
  };
  const Case cases[] = {
      {"no system bus", "unix:path=" + std::string(dir) + "/none", "No cables can be found on the network: "},
      {"a bus without the daemon", "unix:path=" + bus,
       "No cables can be found on the network: the Avahi daemon is not running"},
  };
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string savedBus = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.address == "unix:path=" + bus && !haveBus) {
      ADD_FAILURE() << "dbus-daemon could not be started";
      continue;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
    // Standard error goes to a file while the page looks for cables.
    const std::string errPath = std::string(dir) + "/stderr";
    fflush(stderr);
    const int savedErr = dup(2);
    const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(errFile, 2);
    close(errFile);

    ResetAppSettings();
    wxGetApp().DestroyFoundCables();
    wxGetApp().SetBrowserMaker(ovFoundCables::BrowserMaker());
    wxWeakRef<ovTopFrame> frame = MakeTopFrame();
    frame->Show();
    SendCommand(frame, ovTopFrame::ID_MENUITEM_NEW);
    auto* page = dynamic_cast<ovConnectionPage*>(frame->GetNotebook()->GetPage(1));
    auto* hosts = wxDynamicCast(page->FindWindow(ovConnectionPage::ID_CBREMOTEHOST), wxComboBox);
    const bool told = PumpUntil([&] { return hosts->GetToolTip() != nullptr; }, 10s);
    const std::string tip = told ? hosts->GetToolTip()->GetTip().utf8_string() : std::string();
    const unsigned items = hosts->GetCount();
    const std::vector<std::string> lines = PageLines(page);
    frame->Destroy();
    DeletePendingWindows();
    wxGetApp().DestroyFoundCables();

    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    std::ifstream errIn(errPath);
    std::stringstream written;
    written << errIn.rdbuf();
    std::remove(errPath.c_str());

    ASSERT_TRUE(told);
    EXPECT_EQ(0u, tip.find(c.why)) << tip;
    EXPECT_GT(tip.size(), std::string("No cables can be found on the network: ").size()) << tip;
    EXPECT_EQ(0u, items);
    EXPECT_TRUE(lines.empty()) << lines.size();
    EXPECT_EQ("", written.str());
  }
  if (saved)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ResetAppSettings();
  if (haveBus) {
    kill(busPid, SIGTERM);
    waitpid(busPid, nullptr, 0);
  }
  std::remove(bus.c_str());
  rmdir(dir);
}

// A server page's cable takes how it is announced from the program while announcing is on: its
// title and the computer's name, the version and the name of the port it forwards from.
TEST_F(FoundCablesTest, AServerCableIsAnnouncedUnderItsTitleWithItsPortWhileAnnouncingIsOn) {
  struct NoAnnouncer : ServiceAnnouncer {
    Handle Publish(const std::string&, const std::string&, int, const std::vector<std::string>&, int,
                   std::string*) override {
      return kNoHandle;
    }
    void Withdraw(Handle) override {}
  };
  auto announcer = std::make_shared<NoAnnouncer>();
  WirrowApp& app = wxGetApp();
  app.SetAnnouncer(announcer);
  FakeCatalogue catalogue({"Synth A", "Synth B"}, {"Keys A", "Keys B"});
  ovConnectionPage* page = NewPage(true);
  page->SetMidiIn(1);
  CableSettings settings;
  page->SetConnectionParameters(settings);
  EXPECT_EQ(nullptr, settings.announce.announcer) << "announcing is off";

  app.SetAnnounce(true);
  page->SetConnectionParameters(settings);
  EXPECT_EQ(announcer, settings.announce.announcer);
  EXPECT_EQ("Cable 1 on " + ShortHostName().utf8_string(), settings.announce.name);
  EXPECT_EQ((std::vector<std::string>{"version=" + app.GetVersion().utf8_string(), "midi-in=Keys B"}),
            settings.announce.txt);
  app.SetAnnouncer(nullptr);
}

TEST(CableServiceName, IsCutToWhatTheNetworkTakesAtACharactersEdge) {
  EXPECT_EQ("Cable 3 on studio", CableServiceName("Cable 3", "studio"));
  // 63 bytes at most; a two-byte character that would straddle the limit is left out whole.
  const std::string longName = CableServiceName("Cable 3", wxString::FromUTF8(std::string(52, 'a') + "\xc3\xa9"));
  EXPECT_EQ("Cable 3 on " + std::string(52, 'a'), longName);
  EXPECT_EQ(63u, CableServiceName("Cable 3", wxString(std::string(80, 'b'))).size());
}

}  // namespace
