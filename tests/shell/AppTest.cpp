// AppTest.cpp
// The application object: start-up, the command line, finding the program's directory, the help book.
#include "GuiTest.h"
#include "CommandLineCases.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/html/helpctrl.h>
#include <wx/html/helpfrm.h>

namespace {

// The settings are checked in g_startUp and not in the application object, because other tests
// here change the object through ParseCommandLine and ResetAppSettings.
TEST(StartUp, LeavesClientModeLeashedPortsFrom13949AndNoPreset) {
  EXPECT_EQ(13949, g_startUp.nextPort);
  EXPECT_FALSE(g_startUp.serverMode);
  EXPECT_TRUE(g_startUp.leashed);
  EXPECT_FALSE(g_startUp.connectOnLoad);
  EXPECT_EQ("", g_startUp.loadFile);
  EXPECT_EQ("", g_startUp.bindAddress) << "every interface";
  EXPECT_EQ("", g_startUp.allowedPeers) << "every peer";
  EXPECT_EQ("Wirrow", wxTheApp->GetAppName().utf8_string());
  EXPECT_EQ("0.7.1", wxGetApp().GetVersion().utf8_string());
  EXPECT_NE(nullptr, wxGetApp().GetHelpController());
  // FindHandler returns null for a type that has no registered handler, so this fails for each of
  // the four formats that start-up leaves unregistered.
  for (wxBitmapType type : {wxBITMAP_TYPE_XPM, wxBITMAP_TYPE_PNG, wxBITMAP_TYPE_JPEG, wxBITMAP_TYPE_GIF})
    EXPECT_NE(nullptr, wxImage::FindHandler(type)) << "image type " << type;
}

TEST(StartUp, ShowsTheMainWindowFixedInSizeAndCentred) {
  // wxDynamicCast gives null both when there is no top window and when it is of another class, so
  // the assertion after it has to come before the first use of frame.
  ovTopFrame* frame = wxDynamicCast(wxTheApp->GetTopWindow(), ovTopFrame);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(10000, frame->GetId());
  EXPECT_EQ("Orvale", frame->GetTitle().utf8_string());
  EXPECT_TRUE(frame->IsShown());
  EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
  EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
  EXPECT_TRUE(frame->HasFlag(wxMINIMIZE_BOX) && frame->HasFlag(wxCLOSE_BOX) && frame->HasFlag(wxCAPTION));
  // Fitted to the logo page, and no smaller size allowed.
  EXPECT_EQ(frame->GetMinSize(), frame->GetSize());
  // Page 0 is the logo page. Its width is checked as a lower bound, since the fitted size may come
  // out larger.
  EXPECT_GE(frame->GetNotebook()->GetPage(0)->GetSize().x, 420);
  // Both centres are computed with integer halves, which is why one pixel of difference is
  // allowed. On a screen 1366 wide, a window 421 wide placed at 472 has its centre at 472 + 210 =
  // 682, while the screen's is 683.
  const wxRect screen = wxGetClientDisplayRect();
  const wxRect window = frame->GetRect();
  EXPECT_NEAR(screen.x + screen.width / 2, window.x + window.width / 2, 1);
  EXPECT_NEAR(screen.y + screen.height / 2, window.y + window.height / 2, 1);
  EXPECT_TRUE(frame->GetIcon().IsOk());
}

// Start-up with arguments, run by their own ctest entries (tests/shell/CMakeLists.txt), which
// start the program with WIRROW_TEST_APP_ARGS; the ordinary run leaves them out.
TEST(DISABLED_StartUpWithArguments, UnleashedAFileThatIsNoPresetIsToldAndConnectNeedsNoCable) {
  // -ul -f <a picture> -connect: the box was shown (see the program's main), no cable came of it.
  EXPECT_FALSE(g_startUp.leashed);
  // The flag records that -connect was given after the file name, even though the file turned out
  // to be no preset. That nothing was built from it shows in the page count below, where the logo
  // page stands alone.
  EXPECT_TRUE(g_startUp.connectOnLoad);
  EXPECT_FALSE(g_startUp.loadFile.empty());
  ovTopFrame* frame = wxDynamicCast(wxTheApp->GetTopWindow(), ovTopFrame);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(1u, frame->GetNotebook()->GetPageCount());
  // -ul was applied: "New Connection" goes on past the eight cables of a leashed program.
  for (int i = 0; i < 9; ++i) SendCommand(frame, ovTopFrame::ID_MENUITEM_NEW);
  // The logo page and nine cables make 10. With the leash still on, the ninth command would add
  // nothing and the count would stay at 9.
  EXPECT_EQ(10u, frame->GetNotebook()->GetPageCount());
  frame->CloseAllConnections();
}

TEST(DISABLED_StartUpWithArguments, APresetWithoutCablesSetsTheModeAndConnectStartsNothing) {
  // -f <a preset of its mode line alone> -connect
  EXPECT_TRUE(g_startUp.leashed);
  EXPECT_TRUE(g_startUp.connectOnLoad);
  // No switch in this command line sets the mode, so a true value here can only come from the
  // preset's mode line. The menu check at the end shows that the window took the mode over as
  // well.
  EXPECT_TRUE(g_startUp.serverMode);
  ovTopFrame* frame = wxDynamicCast(wxTheApp->GetTopWindow(), ovTopFrame);
  ASSERT_NE(nullptr, frame);
  // The logo page alone: a mode line builds no cable page, so -connect finds nothing to start.
  EXPECT_EQ(1u, frame->GetNotebook()->GetPageCount());
  EXPECT_TRUE(frame->GetMenuBar()->IsChecked(ovTopFrame::ID_MENUITEM_MODE));
}

TEST(DISABLED_StartUpWithArguments, ABadBindAddressIsToldAndAllowWinsOverTheSetting) {
  // -bind nowhere -allow 127.0.0.2, with "localhost" stored as the setting: the box was shown
  // (see the program's main), the bad address is kept so that no server cable listens wider.
  EXPECT_FALSE(WirrowApp::IsBindAddress(g_startUp.bindAddress));
  // Needed beside the check before it, because IsBindAddress is false for an empty string too. An
  // empty address means every interface, so a bad address that was dropped would pass the first
  // check and still widen the listening.
  EXPECT_FALSE(g_startUp.bindAddress.empty());
  EXPECT_EQ("127.0.0.2", g_startUp.allowedPeers);
  EXPECT_TRUE(g_startUp.allowFromCommandLine);
  // The stored setting is left as it was.
  EXPECT_EQ("localhost", wxConfigBase::Get()->Read("/Connection/AllowedPeers").utf8_string());
}

TEST(DISABLED_StartUpWithArguments, TheStoredSettingIsReadWithoutAllow) {
  // The stored text is kept whole, with its comma and space, and is not cut into entries or
  // trimmed here.
  EXPECT_EQ("127.0.0.2, localhost", g_startUp.allowedPeers);
  EXPECT_FALSE(g_startUp.allowFromCommandLine);
  EXPECT_EQ("", g_startUp.bindAddress);
}

TEST(DISABLED_StartUpWithArguments, AStoredEntryThatIsNoPeerIsToldAndLetsNoPeerIn) {
  // The stored setting "10.1, 127.0.0.2": the box named the entry (see the program's main); the
  // entry lets nobody in, the good one its peer.
  EXPECT_EQ("10.1, 127.0.0.2", g_startUp.allowedPeers);
  // The braces zero the whole structure, so only the family and the address need filling in. The
  // same structure serves both look-ups, and the second inet_pton overwrites the first address.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &peer.sin_addr);
  EXPECT_TRUE(wxGetApp().GetPeerFilter()->Lets(reinterpret_cast<const sockaddr&>(peer), std::chrono::steady_clock::now()));
  // By the classic short notation for IPv4, 10.1 would mean 10.0.0.1. Asking for exactly that
  // address shows that the filter does not expand the bad entry into a peer.
  inet_pton(AF_INET, "10.0.0.1", &peer.sin_addr);
  EXPECT_FALSE(wxGetApp().GetPeerFilter()->Lets(reinterpret_cast<const sockaddr&>(peer), std::chrono::steady_clock::now()));
}

TEST(DISABLED_StartUpWithArguments, APresetOverTheCableLimitBuildsTheFirst1024) {
  // -f <a preset of 1025 cables>: the box said so (see the program's main).
  ovTopFrame* frame = wxDynamicCast(wxTheApp->GetTopWindow(), ovTopFrame);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(1u + 1024u, frame->GetNotebook()->GetPageCount());
  // The logo page has index 0, so cable n sits at index n and index 1024 is the last page. Its
  // title shows that the first 1024 cables were kept and the 1025th left out.
  EXPECT_EQ("Cable 1024", frame->GetNotebook()->GetPageText(1024).utf8_string());
  frame->CloseAllConnections();
}

TEST(CommandLine, BindAndAllowTakeTheArgumentAfterThem) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
    const char* bind;
    // The two special values are opposites: an empty list lets every peer in, while "-" is what a
    // missing list turns into and lets no peer in.
    const char* allow;
    // Tells an empty list given on the command line from no -allow at all. Both leave the list
    // empty, but only the first overrides the stored setting.
    bool allowGiven;
  };
  const Case kCases[] = {
      {"neither: every interface, the setting's peers", {}, "", "", false},
      {"-bind takes an address", {"-bind", "127.0.0.1"}, "127.0.0.1", "", false},
      {"-allow takes a list", {"-allow", "127.0.0.2,studio"}, "", "127.0.0.2,studio", true},
      {"both, with -f around them", {"-f", "a.txt", "-connect", "-bind", "10.0.0.5", "-allow", "h"},
       "10.0.0.5", "h", true},
      {"the last of each counts", {"-bind", "127.0.0.1", "-bind", "127.0.0.3", "-allow", "a", "-allow", "b"},
       "127.0.0.3", "b", true},
      {"-allow with an empty list lets every peer in", {"-allow", ""}, "", "", true},
      {"-allow as the last argument: a list that lets no peer in", {"-allow"}, "", "-", true},
      {"capitals are ignored", {"-BIND", "127.0.0.1", "-Allow", "x"}, "", "", false},
  };
  WirrowApp& app = wxGetApp();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // There is one application object for all rows, so each row starts from reset settings. The
    // last row, which expects empty values, comes right after one that leaves "-" as the list of
    // peers.
    ResetAppSettings();
    wxArrayString args;
    for (const char* a : c.args) args.push_back(a);
    app.ParseCommandLine(args);
    EXPECT_EQ(c.bind, app.GetBindAddress().utf8_string());
    EXPECT_EQ(c.allow, app.GetAllowedPeers().utf8_string());
    EXPECT_EQ(c.allowGiven, app.AllowedPeersFromCommandLine());
  }
  // Leaves nothing of the last row behind for the tests that follow.
  ResetAppSettings();
  // Accepted are full numeric addresses of both families, the IPv6 wildcard, and a link-local
  // address followed by its interface.
  for (const char* good : {"127.0.0.1", "::1", "::", "2001:db8::5", "fe80::1%eth0"})
    EXPECT_TRUE(WirrowApp::IsBindAddress(good)) << good;
  // Each entry is close to a valid one: a host name, a short dotted form, a number over 255, two
  // "::" in one address, brackets, a "%" with no interface after it, and a range instead of an
  // address.
  for (const char* bad : {"", "localhost", "127.1", "300.0.0.1", "::1::2", "[::1]", "fe80::1%", "2001:db8::/32"})
    EXPECT_FALSE(WirrowApp::IsBindAddress(bad)) << bad;
}

struct CommandLineCase {
  const char* what;
  std::vector<const char*> args;
  // Empty both when no file was taken and when the name given was itself empty. Rows that differ
  // in this are told apart by connectOnLoad: -f with an empty name and -connect gives true,
  // -connect alone gives false.
  const char* loadFile;
  bool connectOnLoad;
  bool leashed;
};

// -f takes up to two arguments, the file name and the one after it, and the second has an effect
// only when it is -connect. In "-f a.txt -ul" the -ul is used up as that second argument and the
// leash stays on; in "-f a.txt x -ul" the x is used up instead, and -ul is then read as a switch.
TEST(CommandLine, FollowsTheArgumentsLeftToRight) {
  const CommandLineCase kCases[] = {
      {"no arguments", {}, "", false, true},
      {"-f takes the file name", {"-f", "a.txt"}, "a.txt", false, true},
      {"-f as the last argument loads nothing", {"-f"}, "", false, true},
      {"-connect after the file name connects", {"-f", "a.txt", "-connect"}, "a.txt", true, true},
      {"-ul after the file name is swallowed", {"-f", "a.txt", "-ul"}, "a.txt", false, true},
      {"-ul before -f unleashes", {"-ul", "-f", "a.txt"}, "a.txt", false, false},
      {"scanning goes on after the swallowed argument", {"-f", "a.txt", "x", "-ul"}, "a.txt", false, false},
      {"a later -f replaces the file, -connect stays", {"-f", "A", "-connect", "-f", "B"}, "B", true, true},
      {"an empty file name still connects", {"-f", "", "-connect"}, "", true, true},
      {"-connect on its own is ignored", {"-connect"}, "", false, true},
      {"capitals are ignored", {"-F", "a.txt", "-UL", "-CONNECT"}, "", false, true},
      {"-ul takes no argument", {"-ul", "a.txt"}, "", false, false},
      {"-ul with a suffix is ignored", {"-ulx", "-u"}, "", false, true},
  };
  WirrowApp& app = wxGetApp();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetAppSettings();
    wxArrayString args;
    for (const char* a : c.args) args.push_back(a);
    app.ParseCommandLine(args);
    EXPECT_EQ(c.loadFile, app.GetLoadFile().utf8_string());
    EXPECT_EQ(c.connectOnLoad, app.GetConnectOnLoad());
    EXPECT_EQ(c.leashed, app.IsLeashed());
  }
  ResetAppSettings();
}

TEST(CommandLine, ReconnectCountsAnywhere) {
  const struct {
    const char* what;
    std::vector<const char*> args;
    bool reconnect;
    // Checked beside reconnect to show that the two are independent: -reconnect standing where
    // -connect could stand does not connect.
    bool connectOnLoad;
  } kCases[] = {
      {"not given", {"-f", "a.txt", "-connect"}, false, true},
      {"alone", {"-reconnect"}, true, false},
      {"before -f", {"-reconnect", "-f", "a.txt", "-connect"}, true, true},
      {"after -connect", {"-f", "a.txt", "-connect", "-reconnect"}, true, true},
      {"in the place of -connect, which it does not set", {"-f", "a.txt", "-reconnect"}, true, false},
      {"in the place of the file name it still counts", {"-f", "-reconnect"}, true, false},
      {"capitals are ignored", {"-RECONNECT"}, false, false},
  };
  WirrowApp& app = wxGetApp();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetAppSettings();
    wxArrayString args;
    for (const char* a : c.args) args.push_back(a);
    app.ParseCommandLine(args);
    EXPECT_EQ(c.reconnect, app.GetReconnect());
    EXPECT_EQ(c.connectOnLoad, app.GetConnectOnLoad());
  }
  ResetAppSettings();
}

// The window applies the command line as the one reader reads it: the same table as the reader's
// own test, here as the application's settings after start-up's parsing.
TEST(CommandLine, TheWindowAppliesEveryRowOfTheTable) {
  // The row's kind is not compared here, since the application object is asked only for its
  // settings; the reader's own test covers the kind.
  WirrowApp& app = wxGetApp();
  for (const ReaderCase& c : ReaderCases()) {
    SCOPED_TRACE(c.what);
    ResetAppSettings();
    wxArrayString args;
    // The rows hold UTF-8 bytes, and the getters are read back with utf8_string, so text makes the
    // round trip unchanged.
    for (const std::string& a : c.args) args.push_back(wxString::FromUTF8(a));
    app.ParseCommandLine(args);
    // The application has no value for "not given", so a null in the row is compared as an empty
    // string. For the peers, the check of AllowedPeersFromCommandLine below restores the
    // difference.
    EXPECT_EQ(c.preset ? c.preset : "", app.GetLoadFile().utf8_string());
    EXPECT_EQ(c.connect, app.GetConnectOnLoad());
    EXPECT_EQ(c.bind ? c.bind : "", app.GetBindAddress().utf8_string());
    EXPECT_EQ(c.allow ? c.allow : "", app.GetAllowedPeers().utf8_string());
    EXPECT_EQ(c.allow != nullptr, app.AllowedPeersFromCommandLine());
    EXPECT_EQ(c.reconnect, app.GetReconnect());
    EXPECT_EQ(c.clock, app.GetCarryClock());
    EXPECT_EQ(!c.unleashed, app.IsLeashed());
    const wxArrayString& problems = app.CommandLineProblems();
    EXPECT_EQ(c.problem != nullptr, !problems.empty());
    // A failed EXPECT lets the test go on, so the list is tested again before its first element is
    // read.
    if (c.problem && !problems.empty()) {
      // Searching backwards from position 0 can match only at position 0, so the result is 0
      // exactly when the message begins with the expected text.
      EXPECT_EQ(0u, problems[0].utf8_string().rfind(c.problem, 0)) << problems[0].utf8_string();
    }
    // The list the cables ask is the one given.
    EXPECT_EQ(app.GetAllowedPeers().empty(), app.GetPeerFilter()->LetsEveryoneIn());
  }
  ResetAppSettings();
}

// A scratch directory holding bin/wirrow, removed afterwards; PATH is restored too.
class FindAppPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place with the name it picks.
    char pattern[] = "/tmp/wirrow-apppath-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    ASSERT_TRUE(wxFileName::Mkdir(m_dir + "/bin"));
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test looks for it. It gets no execute permission, so the search on PATH has to find it by
    // its presence.
    std::ofstream(m_dir + "/bin/wirrow") << "#!/bin/sh\n";
    const char* path = getenv("PATH");
    // Copied at once, because the string getenv returns may change when a test calls setenv.
    m_savedPath = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", m_savedPath.c_str(), 1);
    // Recursive, since the directory holds bin/wirrow and, after the help book's test,
    // share/wirrow too.
    wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
  }
  std::string m_dir;
  std::string m_savedPath;
};

TEST_F(FindAppPathTest, FindsTheProgramsDirectory) {
  // The missing directory comes first, so the PATH rows also show that the search passes over an
  // entry that does not exist.
  setenv("PATH", ("/nonexistent:" + m_dir + "/bin").c_str(), 1);
  const std::string bin = m_dir + "/bin";
  const struct {
    const char* what;
    std::string argv0, cwd, expect;
  } kCases[] = {
      {"absolute: its own directory, looked up nowhere", "/opt/tools/wirrow", m_dir, "/opt/tools"},
      {"relative under the working directory", "bin/wirrow", m_dir, bin},
      {"working directory ending in a separator", "bin/wirrow", m_dir + "/", bin},
      {"bare name on PATH", "wirrow", "/", bin},
      {"bare name on PATH, no working directory", "wirrow", "", bin},
      {"nowhere: empty", "no-such-program-here", m_dir, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every result comes without a trailing separator, also for the row whose working directory
    // ends in one; a program found nowhere gives an empty string, not an error.
    EXPECT_EQ(c.expect, wxFindAppPath(c.argv0, c.cwd).utf8_string());
  }
}

TEST_F(FindAppPathTest, TheHelpBookIsTheInstalledOneWhenThereIsOneElseTheOneBesideTheProgram) {
  // The order of the two halves matters: the first expectation holds only as long as share/wirrow
  // does not exist.
  const std::string bin = m_dir + "/bin";
  // A build tree: the book lies beside the program.
  EXPECT_EQ(bin + "/WirrowHelp", HelpBookPath(bin).utf8_string());
  // Installed: the program in <prefix>/bin, the book in <prefix>/share/wirrow.
  ASSERT_TRUE(wxFileName::Mkdir(m_dir + "/share/wirrow", wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL));
  // Two bytes are no readable archive, so the choice rests on the file being there and not on its
  // content. The file carries the .zip ending, while the path returned does not.
  std::ofstream(m_dir + "/share/wirrow/WirrowHelp.zip") << "PK";
  EXPECT_EQ(m_dir + "/share/wirrow/WirrowHelp", HelpBookPath(bin).utf8_string());
}

TEST(Help, TheHelpCommandOpensTheBookAtItsContents) {
  wxHtmlHelpController* help = wxGetApp().GetHelpController();
  ASSERT_NE(nullptr, help);
  // The test program lives away from the book: point the viewer at it as start-up does.
  help->Initialize(wxString(WIRROW_BUILD_DIR) + wxFILE_SEP_PATH + "WirrowHelp");

  // A second time loads nothing twice.
  SendCommand(wxTheApp->GetTopWindow(), ovTopFrame::ID_MENUITEM_HELP);
  SendCommand(wxTheApp->GetTopWindow(), ovTopFrame::ID_MENUITEM_HELP);

  ASSERT_NE(nullptr, help->GetFrame());
  EXPECT_TRUE(help->GetFrame()->IsShown());
  wxHtmlHelpData* data = help->GetHelpData();
  // One book after two help commands. The assertion also guards the element read on the next line.
  ASSERT_EQ(1u, data->GetBookRecArray().size());
  EXPECT_EQ("Wirrow Help", data->GetBookRecArray()[0].GetTitle().utf8_string());
  // The book, then its pages.
  std::vector<std::string> topics;
  const wxHtmlHelpDataItems& contents = data->GetContentsArray();
  for (size_t i = 0; i < contents.size(); ++i) topics.push_back(contents[i].name.utf8_string());
  EXPECT_EQ((std::vector<std::string>{"Wirrow Help", "Introduction", "Cables", "Client and server mode",
                                      "Who may connect", "Directions", "Presets", "Command line"}),
            topics);
  // A lower bound, so index entries can be added to the book without changing the test, whereas
  // the contents above must match exactly and in order.
  EXPECT_GE(data->GetIndexArray().size(), 10u);
  help->Quit();
  // Quit closes the help window, but top-level windows are deleted later, so the deletion is
  // carried out here and not left to the next test.
  DeletePendingWindows();
}

}  // namespace
