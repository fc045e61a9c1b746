// FindCablesTest.cpp
// Cables announced and found on a network of the test's own: a namespace with a D-Bus system bus
// and an Avahi daemon of its own (tests/support/with-avahi-namespace.sh runs this program inside
// it). A headless copy of the program announces its server cables; the daemon's own browser reads
// them back, and a client page of the real window lists one, picks it, connects and carries notes.
#include "GuiTest.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "JackProbe.h"
#include "NetNamespace.h"
#include "engine/CableSettings.h"
#include "shell/ovAnnouncement.h"
#include "tests/e2e/Copies.h"
#include "tests/engine/Loopback.h"

using namespace std::chrono_literals;

namespace {

// One entry as `avahi-browse -rtp` resolves it.
struct Browsed {
  std::string interface;   // the interface's name
  std::string name;
  std::string address;
  int port = 0;
  std::vector<std::string> txt;
};

// The name as avahi-browse writes it: "\032" (decimal) for a blank, "\." for a dot.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && isdigit(static_cast<unsigned char>(text[i + 1])) &&
        isdigit(static_cast<unsigned char>(text[i + 2])) && isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// What the namespace's daemon holds of `type` now, resolved.
std::vector<Browsed> Browse(const std::string& type = kCableServiceType) {
  std::vector<Browsed> found;
  FILE* p = popen(("avahi-browse -rtp " + type + " 2>/dev/null").c_str(), "r");
  if (!p) return found;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (l.empty() || l[0] != '=') continue;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string part; std::getline(in, part, ';');) f.push_back(part);
    if (f.size() < 9) continue;
    Browsed b;
    b.interface = f[1];
    b.name = Unescape(f[3]);
    b.address = f[7];
    b.port = std::atoi(f[8].c_str());
    // The TXT strings, each in double quotes, blank-separated (and may hold ';': rejoined).
    std::string txt;
    for (size_t i = 9; i < f.size(); ++i) txt += (i > 9 ? ";" : "") + f[i];
    for (size_t at = txt.find('"'); at != std::string::npos;) {
      const size_t end = txt.find('"', at + 1);
      if (end == std::string::npos) break;
      b.txt.push_back(txt.substr(at + 1, end - at - 1));
      at = txt.find('"', end + 1);
    }
    found.push_back(b);
  }
  pclose(p);
  return found;
}

const Browsed* Named(const std::vector<Browsed>& all, const std::string& name) {
  for (const Browsed& b : all)
    if (b.name == name) return &b;
  return nullptr;
}

// Asks the daemon again until `done` holds for what it lists, or the deadline passes.
bool BrowseUntil(const std::function<bool(const std::vector<Browsed>&)>& done, std::vector<Browsed>* last,
                 std::chrono::seconds deadline = 20s, const std::string& type = kCableServiceType) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    *last = Browse(type);
    if (done(*last)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

std::string Listed(const std::vector<Browsed>& all) {
  std::string text;
  for (const Browsed& b : all) text += "\n  " + b.name + " " + b.address + ":" + std::to_string(b.port);
  return text.empty() ? " nothing" : text;
}

// Every test here needs the namespace: without it (not root), it skips saying why; where CI runs
// as root it fails instead.
class FindCables : public copies::CopiesTest {
protected:
  void SetUp() override {
    if (const char* why = std::getenv("WIRROW_AVAHI_MISSING")) {
      if (NetNamespace::Required()) FAIL() << "CI runs as root but: " << why;
      GTEST_SKIP() << why;
    }
    copies::CopiesTest::SetUp();
  }
  void TearDown() override {
    if (!m_dir.empty()) copies::CopiesTest::TearDown();
  }
  const std::string m_host = ShortHostName().utf8_string();
};

// A headless copy with -announce: each listening server cable is on the network under its name,
// port and TXT record; a cable whose peer came no longer is (its listener is closed), and is again
// once it listens again; the copy's stop takes everything away.
TEST_F(FindCables, ListeningServerCablesAreAnnouncedWithdrawnWhenTakenAndAnnouncedAgain) {
  probe::Source keys("keys");
  ASSERT_TRUE(keys.Ok());
  const int keysId = copies::InputId(keys.FullName());
  ASSERT_GE(keysId, 0);
  const int port1 = copies::FreeLoopbackPort(), port2 = port1 + 1;
  copies::WriteFile(m_dir + "/server.preset", "Server\r\nlocalhost " + std::to_string(port1) + " IN " +
                                                  std::to_string(keysId) + "\r\nlocalhost " + std::to_string(port2) +
                                                  " IN -1\r\n");
  copies::Copy server("server", {"-headless", "-f", m_dir + "/server.preset", "-connect", "-announce", "-reconnect"},
                      m_dir);
  ASSERT_TRUE(server.Started());

  const std::string cable1 = "Cable 1 on " + m_host, cable2 = "Cable 2 on " + m_host;
  std::vector<Browsed> seen;
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return Named(all, cable1) && Named(all, cable2); }, &seen))
      << "listed:" << Listed(seen) << "\n" << server.Output();
  const Browsed* one = Named(seen, cable1);
  EXPECT_EQ(port1, one->port);
  EXPECT_EQ(std::getenv("WIRROW_AVAHI_ADDRESS"), one->address);
  EXPECT_EQ((std::vector<std::string>{"version=" WIRROW_VERSION, "midi-in=" + keys.FullName()}), one->txt);
  const Browsed* two = Named(seen, cable2);
  EXPECT_EQ(port2, two->port);
  // The cable's own port, named as the cable names it.
  EXPECT_EQ((std::vector<std::string>{"version=" WIRROW_VERSION, "midi-in=Cable 2 in"}), two->txt);
  EXPECT_NE(std::string::npos, server.Output().find("Cable 1: Announced on the network as \"" + cable1 + "\""))
      << server.Output();

  {
    // A peer takes cable 1: it listens no more, so it is offered no more; cable 2 still is.
    loopback::Socket peer(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port1));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(peer.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_TRUE(BrowseUntil([&](const auto& all) { return !Named(all, cable1) && Named(all, cable2); }, &seen))
        << "listed:" << Listed(seen) << "\n" << server.Output();
  }
  // The peer left: with -reconnect the cable listens again, and is announced again.
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return Named(all, cable1) && Named(all, cable2); }, &seen))
      << "listed:" << Listed(seen) << "\n" << server.Output();
  // One line about it, the first time.
  const std::string out = server.Output();
  size_t lines = 0;
  for (size_t at = out.find("Cable 1: Announced"); at != std::string::npos; at = out.find("Cable 1: Announced", at + 1))
    ++lines;
  EXPECT_EQ(1u, lines) << out;

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForExit(copies::kDeadline)) << server.Output();
  EXPECT_TRUE(server.EndedNormally()) << server.HowItEnded();
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return all.empty(); }, &seen)) << "listed:" << Listed(seen);
}

// A network MIDI server cable is announced as other computers' network MIDI looks for sessions:
// _apple-midi._udp under its session's name (the cable's title) on its control port, and a TCP
// cable beside it only as _wirrow._tcp. Bound to the address of the namespace's link, both are
// announced on that link's interface only. The copy's stop takes both away.
TEST_F(FindCables, ANetworkMidiServerCableIsAnnouncedAsASessionAndATcpCableOnlyAsACable) {
  const std::string address = std::getenv("WIRROW_AVAHI_ADDRESS");
  // The namespace is the copy's own: the ports are free there.
  const int rtpPort = 5004, tcpPort = 13949;
  copies::WriteFile(m_dir + "/server.preset", "Server\r\nlocalhost " + std::to_string(rtpPort) +
                                                  " IN -1 RTP\r\nlocalhost " + std::to_string(tcpPort) + " IN -1\r\n");
  copies::Copy server("server", {"-headless", "-f", m_dir + "/server.preset", "-connect", "-announce", "-bind", address},
                      m_dir);
  ASSERT_TRUE(server.Started());

  const std::string tcpName = "Cable 2 on " + m_host;
  std::vector<Browsed> sessions, cables;
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return Named(all, "Cable 1") != nullptr; }, &sessions, 20s,
                          kRtpServiceType))
      << "listed:" << Listed(sessions) << "\n" << server.Output();
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return Named(all, tcpName) != nullptr; }, &cables))
      << "listed:" << Listed(cables) << "\n" << server.Output();
  sessions = Browse(kRtpServiceType);
  ASSERT_EQ(1u, sessions.size()) << "listed:" << Listed(sessions);
  EXPECT_EQ(rtpPort, sessions[0].port);
  EXPECT_EQ(address, sessions[0].address);
  EXPECT_TRUE(sessions[0].txt.empty());
  ASSERT_EQ(1u, cables.size()) << "listed:" << Listed(cables);
  EXPECT_EQ(tcpPort, cables[0].port);
  // Only on the link whose address the cables are bound to (the daemon serves that one alone, so
  // what this shows is that an interface named by its index is one the daemon announces on).
  EXPECT_EQ(cables[0].interface, sessions[0].interface);
  EXPECT_NE(std::string::npos, server.Output().find("Cable 1: Announced on the network as \"Cable 1\""))
      << server.Output();

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForExit(copies::kDeadline)) << server.Output();
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return all.empty(); }, &sessions, 20s, kRtpServiceType))
      << "listed:" << Listed(sessions);
  ASSERT_TRUE(BrowseUntil([&](const auto& all) { return all.empty(); }, &cables)) << "listed:" << Listed(cables);
}

// Without -announce nothing goes on the network, however long the cable listens.
TEST_F(FindCables, WithoutTheSwitchNothingIsAnnounced) {
  const int port = copies::FreeLoopbackPort();
  copies::WriteFile(m_dir + "/server.preset", "Server\r\nlocalhost " + std::to_string(port) + " IN -1\r\n");
  copies::Copy server("server", {"-headless", "-f", m_dir + "/server.preset", "-connect"}, m_dir);
  ASSERT_TRUE(copies::WaitFor([&] { return copies::Listening(port) || !server.Running(); }, copies::kStartDeadline));
  ASSERT_TRUE(server.Running()) << server.Output();
  // avahi-browse -t answers once the daemon has asked the link and heard everything.
  EXPECT_TRUE(Browse().empty());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(Browse().empty());
  EXPECT_EQ(std::string::npos, server.Output().find("nnounce")) << server.Output();
}

// A client page lists the cable a copy announces, as "Cable 1 on HOST (ADDRESS:PORT)"; picked, it
// fills the host and the port with the address and port found; connected, it carries notes.
TEST_F(FindCables, AClientPageListsPicksConnectsAndCarriesNotes) {
  probe::Source keys("keys");
  probe::Sink synth("synth");
  ASSERT_TRUE(keys.Ok() && synth.Ok());
  int keysId = -1, synthId = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    midi_test::UseFreshMidiLayer();
    keysId = copies::InputId(keys.FullName());
    synthId = copies::OutputId(synth.FullName());
  } while ((keysId < 0 || synthId < 0) && std::chrono::steady_clock::now() < deadline);
  ASSERT_GE(keysId, 0);
  ASSERT_GE(synthId, 0);
  const int port = copies::FreeLoopbackPort();
  copies::WriteFile(m_dir + "/server.preset",
                    "Server\r\nlocalhost " + std::to_string(port) + " IN " + std::to_string(keysId) + "\r\n");
  copies::Copy server("server", {"-headless", "-f", m_dir + "/server.preset", "-connect", "-announce"}, m_dir);
  ASSERT_TRUE(server.Started());

  ResetAppSettings();
  WirrowApp& app = wxGetApp();
  // A list of its own, browsing through the namespace's daemon.
  app.DestroyFoundCables();
  app.SetBrowserMaker(ovFoundCables::BrowserMaker());
  wxWeakRef<ovTopFrame> frame = MakeTopFrame();
  frame->Show();
  SendCommand(frame, ovTopFrame::ID_MENUITEM_NEW);
  auto* page = dynamic_cast<ovConnectionPage*>(frame->GetNotebook()->GetPage(1));
  ASSERT_NE(nullptr, page);
  auto* hosts = wxDynamicCast(page->FindWindow(ovConnectionPage::ID_CBREMOTEHOST), wxComboBox);
  ASSERT_NE(nullptr, hosts);

  const wxString address = wxString::FromUTF8(std::getenv("WIRROW_AVAHI_ADDRESS"));
  const wxString label = wxString::Format("Cable 1 on %s (%s:%d)", wxString::FromUTF8(m_host), address, port);
  ASSERT_TRUE(PumpUntil([&] { return hosts->FindString(label, true) != wxNOT_FOUND; }, 30s))
      << "the list holds " << hosts->GetCount() << " items; the first: "
      << (hosts->GetCount() ? hosts->GetString(0).utf8_string() : std::string()) << "\n" << server.Output();
  EXPECT_EQ(nullptr, hosts->GetToolTip());
  EXPECT_EQ("localhost", page->GetRemoteHost().utf8_string());

  // Picked as the toolkit picks it: the item selected, then its event.
  const int item = hosts->FindString(label, true);
  hosts->SetSelection(item);
  wxCommandEvent picked(wxEVT_COMBOBOX, ovConnectionPage::ID_CBREMOTEHOST);
  picked.SetEventObject(hosts);
  picked.SetInt(item);
  picked.SetString(label);
  hosts->GetEventHandler()->ProcessEvent(picked);
  PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(address, page->GetRemoteHost());
  EXPECT_EQ(address, hosts->GetValue());
  EXPECT_EQ(port, page->GetNPort());
  EXPECT_EQ(wxString::Format("%d", port), page->GetPort());

  page->SetMidiOut(synthId);
  wxCommandEvent click(wxEVT_BUTTON, ovConnectionPage::ID_BTNCONNECT);
  click.SetEventObject(page);
  page->ProcessWindowEvent(click);
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& l : PageLines(page))
      if (l == "Receiving end of MIDI virtual cable now connected") return true;
    return false;
  }, 30s)) << server.Output();
  ASSERT_TRUE(keys.WaitConnected(probe::Millis(30000))) << server.Output();

  // The server's port is connected before its cable takes MIDI in (it starts its input once the
  // connection is made): a marker played until one comes through tells that the whole way stands.
  // Markers still on their way are left out of what is compared.
  const probe::Bytes kMarker = {0x8F, 0x00, 0x00};
  const auto withoutMarkers = [&](std::vector<probe::Bytes> messages) {
    messages.erase(std::remove(messages.begin(), messages.end(), kMarker), messages.end());
    return messages;
  };
  auto nextMarker = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] {
    if (std::chrono::steady_clock::now() >= nextMarker) {
      keys.Play(kMarker);
      nextMarker = std::chrono::steady_clock::now() + 100ms;
    }
    const std::vector<probe::Bytes> seen = synth.Messages();
    return std::find(seen.begin(), seen.end(), kMarker) != seen.end();
  }, 30s)) << server.Output();

  const probe::Bytes kOn = {0x90, 0x3C, 0x64}, kOff = {0x80, 0x3C, 0x00};
  std::vector<probe::Bytes> got;
  ASSERT_TRUE(probe::RunUntilDelivered(xruns, 5, [&] {
    synth.Clear();
    keys.Play(kOn);
    keys.Play(kOff);
    PumpUntil([&] { return withoutMarkers(synth.Messages()).size() >= 2; }, 10s);
    got = withoutMarkers(synth.Messages());
  }, [&] { return probe::CheckDelivery(got, {kOn, kOff}); })) << server.Output();
  EXPECT_EQ((std::vector<probe::Bytes>{kOn, kOff}), got);

  frame->StopAllConnections();
  frame->Destroy();
  DeletePendingWindows();
  app.DestroyFoundCables();
  ResetAppSettings();
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitForExit(copies::kDeadline));
}

}  // namespace
