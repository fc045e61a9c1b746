// GuiTestMain.cpp
// The GUI test program's entry: starts the real application under the display, runs the tests, ends it.
#include "GuiTest.h"

#include <cstdio>

wxIMPLEMENT_APP_NO_MAIN(WirrowApp);

StartUpState g_startUp;

namespace {

// A failed toolkit assertion is a failed test, not a dialog.
void AssertToFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                     const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  // The application sees the program path alone, as when started with no arguments.
  int appArgc = 1;
  char* appArgv[] = {argv[0], nullptr};
  if (!wxEntryStart(appArgc, appArgv)) {
    std::fprintf(stderr, "the GUI tests need a display (DISPLAY=%s)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 1;
  }
  wxSetAssertHandler(AssertToFailure);

  int rc = 1;
  {
    // Catches every box shown outside a wxTEST_DIALOG.
    GTestModalHook anyBox(__FILE__, __LINE__, "main");
    if (wxTheApp->CallOnInit()) {
      WirrowApp& app = wxGetApp();
      const int nextPort = app.GetNextPort();
      app.SetNextPort(nextPort);
      g_startUp = {nextPort, app.GetServerMode(), app.IsLeashed(), app.GetConnectOnLoad(),
                   app.GetLoadFile().utf8_string()};

      rc = RUN_ALL_TESTS();

      if (wxWindow* top = wxTheApp->GetTopWindow()) top->Close(true);
      DeletePendingWindows();
      wxTheApp->OnExit();
    }
  }
  wxEntryCleanup();
  return rc;
}
