// ovCommandLine.h
// What the command line asks for before any toolkit or window starts: the window, the usage, the
// version, or the cables of a preset without a window.
#pragma once
#include <string>
#include <vector>

enum class StartKind {
  Window,    // the program as it has always started: the arguments go to the application object
  Help,      // "--help" or "-h": the usage on standard output
  Version,   // "--version": "Wirrow 0.7.1" on standard output
  Headless,  // "-headless": the preset's cables with no display at all
};

struct StartRequest {
  StartKind kind = StartKind::Window;
  // For headless running: "-f PRESET" (the last one counts), "-connect" and "-reconnect" anywhere.
  bool presetGiven = false;
  std::string presetPath;
  bool connect = false;
  bool reconnect = false;
  // "-bind ADDRESS" and "-allow HOSTS" (the last of each counts); a switch given without its
  // argument counts as given with an empty one.
  bool bindGiven = false;
  std::string bindAddress;
  std::string allowedPeers;
};

// Any thread. Reads the arguments after the program path. "-f" takes the argument after it as the
// preset's path, whatever it is; "--help" and "-h" win over "--version", which wins over
// "-headless". Unknown switches are ignored, as the window's own reading of them does.
StartRequest ReadStartRequest(const std::vector<std::string>& args);

// The version line, "Wirrow 0.7.1".
std::string VersionText();
// The usage: the forms of the command line, then every switch on a line of its own.
std::string UsageText();
