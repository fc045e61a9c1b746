// main.cpp
// The program's entry: the usage, the version and headless running are settled before the toolkit
// starts; otherwise the toolkit creates the one WirrowApp and runs it.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/ovCommandLine.h"
#include "shell/ovHeadless.h"
#include "shell/wirrow.h"

wxIMPLEMENT_APP_NO_MAIN(WirrowApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  const StartRequest request = ReadStartRequest(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
  switch (request.kind) {
    case StartKind::Help:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case StartKind::Version:
      std::printf("%s\n", VersionText().c_str());
      return 0;
    case StartKind::Headless:
      return RunHeadless(argc, argv, request);
    case StartKind::Window:
      break;
  }
  return wxEntry(argc, argv);
}
