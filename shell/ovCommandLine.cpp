// ovCommandLine.cpp
// The start-up choice made from the command line before the toolkit starts, the usage and the
// version line.
#include "shell/ovCommandLine.h"

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

StartRequest ReadStartRequest(const std::vector<std::string>& args) {
  StartRequest request;
  bool help = false, version = false, headless = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f") {
      // A file may be called "--help": the argument after -f is always the file.
      if (i + 1 < args.size()) {
        request.presetGiven = true;
        request.presetPath = args[++i];
      }
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "-headless") {
      headless = true;
    } else if (a == "-connect") {
      request.connect = true;
    } else if (a == "-reconnect") {
      request.reconnect = true;
    } else if (a == "-bind") {
      request.bindGiven = true;
      request.bindAddress = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "-allow") {
      request.allowedPeers = i + 1 < args.size() ? args[++i] : std::string();
    }
  }
  if (help)
    request.kind = StartKind::Help;
  else if (version)
    request.kind = StartKind::Version;
  else if (headless)
    request.kind = StartKind::Headless;
  return request;
}

std::string VersionText() { return "Wirrow " WIRROW_VERSION; }

std::string UsageText() {
  return "Usage: wirrow [-f PRESET [-connect]] [-ul] [-reconnect] [-bind ADDRESS] [-allow HOST[,HOST...]]\n"
         "       wirrow -headless -f PRESET -connect [-ul] [-reconnect] [-bind ADDRESS] [-allow HOST[,HOST...]]\n"
         "       wirrow --help | --version\n"
         "\n"
         "  -f PRESET    load the preset file PRESET at start-up\n"
         "  -connect     right after -f PRESET: connect every cable of the preset\n"
         "  -ul          lift the limit of 8 cables on New Connection\n"
         "  -headless    run the preset's cables without a window, their messages on standard output\n"
         "  -reconnect   cables connect again by themselves when their connection fails or ends\n"
         "  -bind ADDRESS  server cables listen on this IPv4 address only (127.0.0.1: this\n"
         "               computer only); without it, on every interface\n"
         "  -allow HOST[,HOST...]  server cables accept peers from these hosts only (addresses\n"
         "               or names); wins over the Allowed peers setting for this run (the\n"
         "               setting is not read without a window)\n"
         "  -h, --help   show this help and exit\n"
         "  --version    show the version and exit\n";
}
