// CommandLineCases.h
// The command line as a table: each switch before -f, in the place of -f's preset, in the place of
// its second argument and after both, with what the one reader makes of it. The window's test
// applies the same rows to the application object.
#pragma once
#include <string>
#include <vector>

#include "shell/ovCommandLine.h"

// One command line and everything the reader should make of it. Null and empty strings mean
// different things in the expectations: null says the switch was not given, while an empty string
// is a value that was given or that replaces a missing one. A row with "-bind" last expects an
// empty bind and a problem; a row without -bind expects null and none.
struct ReaderCase {
  const char* what;
  // The arguments alone, without the program's name. They are kept as std::string so that the
  // reader takes them as they are and its test can put -headless in front; the window's test
  // converts them first.
  std::vector<std::string> args;
  // Compared by the reader's test only. Help wins over Version and Version over Headless, in
  // whatever order they stand, and -headless counts even where the preset's name should be. When
  // the line is read again with -headless in front, Window rows are expected to become Headless.
  StartKind kind;
  // An empty string is a name that was given, as in -f "" -connect, which still connects. When a
  // switch that counts anywhere stands in the name's place, as in "-f -reconnect P", this is null:
  // the P is not taken as the name instead.
  const char* preset;     // nullptr: no -f took a file
  bool connect;
  // The text as it was typed, also when it is no address: "localhost" is expected here together
  // with a problem line. A missing address gives an empty string, which happens too when another
  // switch that counts follows, as in "-bind -allow studio".
  const char* bind;       // nullptr: no -bind
  // An empty list given on purpose stays empty and lets every peer in, whereas -allow with nothing
  // after it gives "-", which lets none in. Bad entries stay in the text and are told in the
  // problems.
  const char* allow;      // nullptr: no -allow
  // Counts in any place and is never used up by -f, either as the preset's name or as the second
  // argument.
  bool reconnect;
  bool unleashed;
  // Only the beginning is compared, so a row can give as much of the message as it wants to pin
  // down. Null demands that there be no problem at all, which is also what "-f --help" expects
  // although -f got no name.
  const char* problem;    // the start of the first problem line; nullptr: none
  // Last and with a default, so that rows which do not concern the clock can end with the problem.
  // A new field placed before it would shift the values of every row.
  bool clock = false;     // -clock
};

// The positions: "S -f P -connect", "-f S ...", "-f P S", "-f P S -connect", "-f P -connect S".
inline const std::vector<ReaderCase>& ReaderCases() {
  // Built on the first call and then shared: the function is inline, so all files that include
  // this header and are linked into one program use the same table.
  static const std::vector<ReaderCase> kCases = {
      {"nothing", {}, StartKind::Window, nullptr, false, nullptr, nullptr, false, false, nullptr},
      {"-f P -connect", {"-f", "P", "-connect"}, StartKind::Window, "P", true, nullptr, nullptr, false, false, nullptr},

      {"-bind before -f", {"-bind", "127.0.0.3", "-f", "P", "-connect"}, StartKind::Window, "P", true, "127.0.0.3", nullptr, false, false, nullptr},
      {"-bind in the place of the preset: -f has none", {"-f", "-bind", "127.0.0.3", "-connect"}, StartKind::Window, nullptr, false, "127.0.0.3", nullptr, false, false, "-f needs"},
      {"-bind after the preset, in the place of -connect", {"-f", "P", "-bind", "127.0.0.3"}, StartKind::Window, "P", false, "127.0.0.3", nullptr, false, false, nullptr},
      {"-bind between the preset and -connect", {"-f", "P", "-bind", "127.0.0.3", "-connect"}, StartKind::Window, "P", true, "127.0.0.3", nullptr, false, false, nullptr},
      {"-bind after -f's two arguments", {"-f", "P", "-connect", "-bind", "127.0.0.3"}, StartKind::Window, "P", true, "127.0.0.3", nullptr, false, false, nullptr},

      {"-allow before -f", {"-allow", "127.0.0.2,10.0.0.0/24", "-f", "P", "-connect"}, StartKind::Window, "P", true, nullptr, "127.0.0.2,10.0.0.0/24", false, false, nullptr},
      {"-allow in the place of the preset", {"-f", "-allow", "studio", "-connect"}, StartKind::Window, nullptr, false, nullptr, "studio", false, false, "-f needs"},
      {"-allow after the preset", {"-f", "P", "-allow", "2001:db8::/32"}, StartKind::Window, "P", false, nullptr, "2001:db8::/32", false, false, nullptr},
      {"-allow after -f's two arguments", {"-f", "P", "-connect", "-allow", "::1"}, StartKind::Window, "P", true, nullptr, "::1", false, false, nullptr},

      {"-reconnect before -f", {"-reconnect", "-f", "P", "-connect"}, StartKind::Window, "P", true, nullptr, nullptr, true, false, nullptr},
      {"-reconnect in the place of the preset", {"-f", "-reconnect", "P"}, StartKind::Window, nullptr, false, nullptr, nullptr, true, false, "-f needs"},
      {"-reconnect after the preset", {"-f", "P", "-reconnect"}, StartKind::Window, "P", false, nullptr, nullptr, true, false, nullptr},
      {"-reconnect and -allow between the preset and -connect", {"-f", "P", "-reconnect", "-allow", "::1", "-connect"}, StartKind::Window, "P", true, nullptr, "::1", true, false, nullptr},
      {"-reconnect after -f's two arguments", {"-f", "P", "-connect", "-reconnect"}, StartKind::Window, "P", true, nullptr, nullptr, true, false, nullptr},

      {"-clock before -f", {"-clock", "-f", "P", "-connect"}, StartKind::Window, "P", true, nullptr, nullptr, false, false, nullptr, true},
      {"-clock in the place of the preset", {"-f", "-clock", "P"}, StartKind::Window, nullptr, false, nullptr, nullptr, false, false, "-f needs", true},
      {"-clock between the preset and -connect", {"-f", "P", "-clock", "-connect"}, StartKind::Window, "P", true, nullptr, nullptr, false, false, nullptr, true},
      {"-clock after -f's two arguments, headless", {"-f", "P", "-connect", "-clock", "-headless"}, StartKind::Headless, "P", true, nullptr, nullptr, false, false, nullptr, true},

      {"-headless before -f", {"-headless", "-f", "P", "-connect"}, StartKind::Headless, "P", true, nullptr, nullptr, false, false, nullptr},
      {"-headless in the place of the preset", {"-f", "-headless", "P", "-connect"}, StartKind::Headless, nullptr, false, nullptr, nullptr, false, false, "-f needs"},
      {"-headless after the preset", {"-f", "P", "-headless"}, StartKind::Headless, "P", false, nullptr, nullptr, false, false, nullptr},
      {"-headless after -f's two arguments", {"-f", "P", "-connect", "-headless"}, StartKind::Headless, "P", true, nullptr, nullptr, false, false, nullptr},

      {"--version after the preset", {"-f", "P", "--version"}, StartKind::Version, "P", false, nullptr, nullptr, false, false, nullptr},
      {"--help in the place of the preset: help, and nothing is wrong", {"-f", "--help"}, StartKind::Help, nullptr, false, nullptr, nullptr, false, false, nullptr},
      {"-h after -f's two arguments", {"-f", "P", "-connect", "-h"}, StartKind::Help, "P", true, nullptr, nullptr, false, false, nullptr},
      {"--help wins over --version and -headless", {"-headless", "--version", "--help"}, StartKind::Help, nullptr, false, nullptr, nullptr, false, false, nullptr},

      // What -f still takes as its second argument: -connect, and words the program does not know.
      {"-ul before -f unleashes", {"-ul", "-f", "P"}, StartKind::Window, "P", false, nullptr, nullptr, false, true, nullptr},
      {"-ul after the preset is swallowed", {"-f", "P", "-ul"}, StartKind::Window, "P", false, nullptr, nullptr, false, false, nullptr},
      {"-ul after -f's two arguments unleashes", {"-f", "P", "-connect", "-ul"}, StartKind::Window, "P", true, nullptr, nullptr, false, true, nullptr},
      {"-ul after the preset and -bind is still -f's second argument", {"-f", "P", "-bind", "127.0.0.1", "-ul"}, StartKind::Window, "P", false, "127.0.0.1", nullptr, false, false, nullptr},
      {"-connect after -f's second argument is ignored", {"-f", "P", "x", "-connect"}, StartKind::Window, "P", false, nullptr, nullptr, false, false, nullptr},
      {"an unknown word after the preset is swallowed", {"-f", "P", "x", "-ul"}, StartKind::Window, "P", false, nullptr, nullptr, false, true, nullptr},
      {"-connect elsewhere is ignored", {"-connect", "-f", "P"}, StartKind::Window, "P", false, nullptr, nullptr, false, false, nullptr},
      {"-connect as the preset's name is a name", {"-f", "-connect"}, StartKind::Window, "-connect", false, nullptr, nullptr, false, false, nullptr},
      {"a later -f replaces the preset, -connect stays", {"-f", "A", "-connect", "-f", "B"}, StartKind::Window, "B", true, nullptr, nullptr, false, false, nullptr},
      {"an empty preset name still connects", {"-f", "", "-connect"}, StartKind::Window, "", true, nullptr, nullptr, false, false, nullptr},
      {"capitals are other words", {"-BIND", "127.0.0.1", "-Allow", "x", "-F", "P"}, StartKind::Window, nullptr, false, nullptr, nullptr, false, false, nullptr},

      // Values: the last counts; missing and bad ones are told.
      {"the last -bind and -allow count", {"-bind", "127.0.0.1", "-bind", "127.0.0.3", "-allow", "a", "-allow", "b"}, StartKind::Window, nullptr, false, "127.0.0.3", "b", false, false, nullptr},
      {"-allow with an empty list lets every peer in", {"-allow", ""}, StartKind::Window, nullptr, false, nullptr, "", false, false, nullptr},
      {"-bind with no address", {"-f", "P", "-connect", "-bind"}, StartKind::Window, "P", true, "", nullptr, false, false, "-bind wants an IPv4 or IPv6 address"},
      {"-bind followed by a switch that counts has no address", {"-bind", "-allow", "studio"}, StartKind::Window, nullptr, false, "", "studio", false, false, "-bind wants an IPv4 or IPv6 address"},
      {"-bind takes an IPv6 address", {"-bind", "::1", "-f", "P"}, StartKind::Window, "P", false, "::1", nullptr, false, false, nullptr},
      {"-bind takes a link-local address with its interface", {"-bind", "fe80::1%eth0"}, StartKind::Window, nullptr, false, "fe80::1%eth0", nullptr, false, false, nullptr},
      {"-bind with a bracketed address", {"-bind", "[::1]"}, StartKind::Window, nullptr, false, "[::1]", nullptr, false, false, "-bind wants an IPv4 or IPv6 address"},
      {"-bind with a name", {"-bind", "localhost"}, StartKind::Window, nullptr, false, "localhost", nullptr, false, false, "-bind wants an IPv4 or IPv6 address of this computer, such as 127.0.0.1 or ::1, not: localhost."},
      {"-allow with no list lets no peer in", {"-allow"}, StartKind::Window, nullptr, false, nullptr, "-", false, false, "-allow needs a list of hosts"},
      {"-allow with a wildcard", {"-allow", "studio, 192.168.1.*"}, StartKind::Window, nullptr, false, nullptr, "studio, 192.168.1.*", false, false, "-allow: \"192.168.1.*\" is not an allowed peer"},
      {"-allow with a short dotted form", {"-allow", "10.1"}, StartKind::Window, nullptr, false, nullptr, "10.1", false, false, "-allow: \"10.1\" is not an allowed peer"},
      {"-allow with a range too wide", {"-allow", "10.0.0.0/33"}, StartKind::Window, nullptr, false, nullptr, "10.0.0.0/33", false, false, "-allow: \"10.0.0.0/33\""},
      {"-f with nothing after it", {"-ul", "-f"}, StartKind::Window, nullptr, false, nullptr, nullptr, false, true, "-f needs the name of a preset file"},
  };
  // Returned by reference to the static table, so callers can loop over it without copying and may
  // keep pointers into it for the rest of the run.
  return kCases;
}
