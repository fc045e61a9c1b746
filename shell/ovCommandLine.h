// ovCommandLine.h
// The one reader of the command line, for the window and for headless running alike: what it asks
// for (the window, the usage, the version, a preset's cables without a window) and with what.
#pragma once
#include <string>
#include <vector>

enum class StartKind {
  Window,    // the program as it has always started
  Help,      // "--help" or "-h": the usage on standard output
  Version,   // "--version": "Wirrow 0.7.1" on standard output
  Headless,  // "-headless": the preset's cables with no display at all
};

struct StartRequest {
  StartKind kind = StartKind::Window;
  // "-f PRESET": the last one counts.
  bool presetGiven = false;
  std::string presetPath;
  // "-connect" right after the preset's name.
  bool connect = false;
  // "-ul": "New Connection" goes on past eight cables.
  bool unleashed = false;
  // "-reconnect", anywhere.
  bool reconnect = false;
  // "-clock", anywhere: forwarding cables carry clock and transport.
  bool carryClock = false;
  // "-announce", anywhere: server cables are announced on the local network while they listen.
  bool announce = false;
  // "-bind ADDRESS" and "-allow HOSTS", anywhere; the last of each counts.
  bool bindGiven = false;
  std::string bindAddress;
  bool allowGiven = false;
  std::string allowedPeers;
  // A line for each switch that has no value or a bad one, in the order they stand. The window
  // shows them in a box; headless running writes them on standard error and ends with status 2.
  std::vector<std::string> problems;
};

// Any thread. Reads the arguments after the program path, left to right, each compared whole and
// case-sensitively:
// - "-f" takes the argument after it as the preset's path, and the next argument as well unless it
//   is one of the switches below: "-connect" there connects the preset's cables, and anything else
//   there is passed over, as it always was. The switches below (with their values) may stand
//   between the preset and "-connect": "-f P -bind 127.0.0.3 -connect" connects.
// - "-bind", "-allow", "-reconnect", "-clock", "-announce", "-headless", "--help", "-h" and "--version" are honoured
//   wherever they stand: never taken as -f's arguments, and never taken as another switch's value.
//   A switch that wants a value ("-f", "-bind", "-allow") and is followed by none of its own adds a
//   problem; so does a -bind that is no IPv4 or IPv6 address and an -allow entry that is no address, range
//   or host name.
// - "--help" and "-h" win over "--version", which wins over "-headless".
// - Anything else is passed over.
StartRequest ReadStartRequest(const std::vector<std::string>& args);

// Any thread. Whether `address` is fit for -bind: a dotted IPv4 address or an IPv6 one, with its
// interface after a '%' when it has one ("fe80::1%eth0").
bool IsBindAddress(const std::string& address);
// Any thread. The problem line for a -bind of `address` (which may be empty).
std::string BindProblem(const std::string& address);

// The version line, "Wirrow 0.7.1".
std::string VersionText();
// The usage: the forms of the command line, then every switch on a line of its own.
std::string UsageText();
