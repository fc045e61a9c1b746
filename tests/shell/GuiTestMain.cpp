// GuiTestMain.cpp
// The GUI test program's entry: starts the real application under the display, runs the tests, ends it.
#include "GuiTest.h"

#include <wx/fileconf.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(WirrowApp);

StartUpState g_startUp;

namespace {

// A failed toolkit assertion is a failed test, not a dialog.
void AssertToFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                     const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

// The application's end, as the program's own main loop ends it: the frame closed, the windows
// scheduled for deletion gone, OnExit. Run as GoogleTest's last step, so that a failure there (a wx
// assertion, an unexpected box, a test expectation) fails the run and is in its report.
class AppEnd : public ::testing::Environment {
public:
  void TearDown() override {
    if (wxWindow* top = wxTheApp->GetTopWindow()) top->Close(true);
    DeletePendingWindows();
    wxTheApp->OnExit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Client pages look for cables on the network. The tests never ask the machine's own daemon
  // (it would ask the machine's network): only the daemon of a namespace of their own
  // (tests/support/with-avahi-namespace.sh), or none at all.
  if (!getenv("WIRROW_AVAHI_ADDRESS")) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wirrow-test-bus", 1);

  // The application sees the program path alone, as when started with no arguments; or the
  // arguments in WIRROW_TEST_APP_ARGS, separated by blanks, for the start-up tests run with them.
  std::vector<std::string> words;
  if (const char* more = getenv("WIRROW_TEST_APP_ARGS")) {
    std::istringstream in(more);
    for (std::string w; in >> w;) words.push_back(w);
  }
  std::vector<char*> appArgv = {argv[0]};
  for (std::string& w : words) appArgv.push_back(w.data());
  appArgv.push_back(nullptr);
  int appArgc = static_cast<int>(appArgv.size()) - 1;
  if (!wxEntryStart(appArgc, appArgv.data())) {
    std::fprintf(stderr, "the GUI tests need a display (DISPLAY=%s)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  wxSetAssertHandler(AssertToFailure);

  // The program's settings go to a file of the run's own, never to the user's: start-up reads
  // them and the tests write them.
  char settingsDir[] = "/tmp/wirrow-settings-XXXXXX";
  const bool haveSettingsDir = mkdtemp(settingsDir) != nullptr;
  const wxString settingsFile = wxString(settingsDir) + "/wirrow.ini";
  if (haveSettingsDir) {
    if (const char* allowed = getenv("WIRROW_TEST_ALLOWED_PEERS_SETTING"))
      std::ofstream(settingsFile.utf8_string()) << "[Connection]\nAllowedPeers=" << allowed << "\n";
    delete wxConfigBase::Set(new wxFileConfig(wxString(), wxString(), settingsFile, wxString(), wxCONFIG_USE_LOCAL_FILE));
  }

  int rc = 1;
  {
    // Catches every box shown outside a wxTEST_DIALOG.
    GTestModalHook anyBox(__FILE__, __LINE__, "main");
    // The one box start-up is to show with those arguments, if any (WIRROW_TEST_START_BOX).
    bool started = false;
    if (const char* box = getenv("WIRROW_TEST_START_BOX")) {
      wxTEST_DIALOG(started = wxTheApp->CallOnInit(), ExpectMessage(box));
    } else {
      started = wxTheApp->CallOnInit();
    }
    if (started) {
      WirrowApp& app = wxGetApp();
      const int nextPort = app.GetNextPort();
      app.SetNextPort(nextPort);
      g_startUp = {nextPort, app.GetServerMode(), app.IsLeashed(), app.GetConnectOnLoad(),
                   app.GetLoadFile().utf8_string(), app.GetBindAddress().utf8_string(),
                   app.GetAllowedPeers().utf8_string(), app.AllowedPeersFromCommandLine()};

      ::testing::AddGlobalTestEnvironment(new AppEnd);  // GoogleTest owns it
      rc = RUN_ALL_TESTS();
      // A filter that selects nothing (a renamed test, say) would pass having checked nothing.
      if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "FAILED: no test matches the filter\n");
        rc = 1;
      }
    }
  }
  delete wxConfigBase::Set(nullptr);
  if (haveSettingsDir) {
    // Quietly: a run that stored nothing has no file, and the toolkit would report that in a box.
    std::remove(settingsFile.utf8_string().c_str());
    rmdir(settingsDir);
  }
  wxEntryCleanup();
  // A failure after the tests' report was written (a wx assertion in the toolkit's cleanup, say)
  // still fails the program, though no report can show it any more.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    std::fprintf(stderr, "FAILED: a failure after the tests (see above)\n");
    rc = 1;
  }
  return rc;
}
