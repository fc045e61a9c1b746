// ovCommandLine.cpp
// The one reader of the command line, the usage and the version line.
#include "shell/ovCommandLine.h"

#include <arpa/inet.h>

#include "engine/MidiPeerFilter.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// One switch of the command line. A new switch is a row of the table below.
struct SwitchRule {
  const char* name;
  // Takes the argument after it as its value (which must not be a switch that is always honoured).
  bool takesValue;
  // Honoured wherever it stands: never swallowed as -f's second argument. Every switch that
  // decides who may connect, or how the program runs, is.
  bool alwaysHonoured;
  // Applies the switch; `value` is null when a value-taking switch has none.
  void (*apply)(StartRequest& r, const std::string* value);
};

void ApplyPreset(StartRequest& r, const std::string* value) {
  if (!value) {
    r.problems.push_back("-f needs the name of a preset file after it");
    return;
  }
  r.presetGiven = true;
  r.presetPath = *value;
}

void ApplyBind(StartRequest& r, const std::string* value) {
  // Without its address, or with a bad one, the switch still asks for a narrower listener than
  // every interface: the text is kept so that server cables fail to bind rather than listen wider.
  r.bindGiven = true;
  r.bindAddress = value ? *value : std::string();
  if (!value || !IsBindAddress(*value)) r.problems.push_back(BindProblem(r.bindAddress));
}

void ApplyAllow(StartRequest& r, const std::string* value) {
  r.allowGiven = true;
  if (!value) {
    // Never an empty list, which would let every peer in: one entry that lets nobody in.
    r.allowedPeers = "-";
    r.problems.push_back("-allow needs a list of hosts after it (addresses, ranges or names, separated by commas); "
                         "server cables let no peer in until it has one");
    return;
  }
  r.allowedPeers = *value;
  for (const std::string& problem : MidiPeerFilter::ListProblems(*value)) r.problems.push_back("-allow: " + problem);
}

const SwitchRule kSwitches[] = {
    {"-f", true, false, ApplyPreset},
    {"-connect", false, false, [](StartRequest&, const std::string*) {}},   // only right after -f PRESET
    {"-ul", false, false, [](StartRequest& r, const std::string*) { r.unleashed = true; }},
    {"-reconnect", false, true, [](StartRequest& r, const std::string*) { r.reconnect = true; }},
    {"-clock", false, true, [](StartRequest& r, const std::string*) { r.carryClock = true; }},
    {"-announce", false, true, [](StartRequest& r, const std::string*) { r.announce = true; }},
    {"-bind", true, true, ApplyBind},
    {"-allow", true, true, ApplyAllow},
    {"-headless", false, true, [](StartRequest& r, const std::string*) {
       if (r.kind == StartKind::Window) r.kind = StartKind::Headless;
     }},
    {"--version", false, true, [](StartRequest& r, const std::string*) {
       if (r.kind != StartKind::Help) r.kind = StartKind::Version;
     }},
    {"--help", false, true, [](StartRequest& r, const std::string*) { r.kind = StartKind::Help; }},
    {"-h", false, true, [](StartRequest& r, const std::string*) { r.kind = StartKind::Help; }},
};

const SwitchRule* FindSwitch(const std::string& word) {
  for (const SwitchRule& rule : kSwitches)
    if (word == rule.name) return &rule;
  return nullptr;
}

bool AlwaysHonoured(const std::string& word) {
  const SwitchRule* rule = FindSwitch(word);
  return rule && rule->alwaysHonoured;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

StartRequest ReadStartRequest(const std::vector<std::string>& args) {
  StartRequest request;
  // -f took its preset and its second argument is still to come. The switches that count wherever
  // they stand (and their values) may come between: "-f P -bind 127.0.0.3 -connect" connects.
  bool secondDue = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (secondDue && !AlwaysHonoured(word)) {
      // -f's second argument: -connect connects; anything else (a word the program does not know,
      // -ul, a second -f) is swallowed, as it always was.
      secondDue = false;
      if (word == "-connect") request.connect = true;
      continue;
    }
    const SwitchRule* rule = FindSwitch(word);
    if (!rule) continue;   // a word the program does not know
    const std::string* value = nullptr;
    if (rule->takesValue && i + 1 < args.size() && !AlwaysHonoured(args[i + 1])) value = &args[++i];
    rule->apply(request, value);
    if (rule->apply == ApplyPreset) secondDue = value != nullptr;
  }
  // Help and the version answer alone, whatever else the line holds.
  if (request.kind == StartKind::Help || request.kind == StartKind::Version) request.problems.clear();
  return request;
}

bool IsBindAddress(const std::string& address) {
  in_addr four{};
  if (inet_pton(AF_INET, address.c_str(), &four) == 1) return true;
  // IPv6, a link-local one with its interface too: "fe80::1%eth0".
  const size_t zone = address.find('%');
  if (zone != std::string::npos && zone + 1 == address.size()) return false;
  in6_addr six{};
  return inet_pton(AF_INET6, address.substr(0, zone).c_str(), &six) == 1;
}

std::string BindProblem(const std::string& address) {
  return "-bind wants an IPv4 or IPv6 address of this computer, such as 127.0.0.1 or ::1, not: " + address +
         ". Server cables will not listen until the program is started with a good one.";
}

std::string VersionText() { return "Wirrow " WIRROW_VERSION; }

std::string UsageText() {
  return "Usage: wirrow [-f PRESET [-connect]] [-ul] [-reconnect] [-clock] [-announce] [-bind ADDRESS]\n"
         "              [-allow HOST[,HOST...]]\n"
         "       wirrow -headless -f PRESET -connect [-ul] [-reconnect] [-clock] [-announce] [-bind ADDRESS]\n"
         "              [-allow HOST[,HOST...]]\n"
         "       wirrow --help | --version\n"
         "\n"
         "  -f PRESET    load the preset file PRESET at start-up\n"
         "  -connect     right after -f PRESET: connect every cable of the preset\n"
         "  -ul          lift the limit of 8 cables on New Connection\n"
         "  -headless    run the preset's cables without a window, their messages on standard output\n"
         "  -reconnect   cables connect again by themselves when their connection fails or ends\n"
         "  -clock       forwarding cables also carry clock, start, continue, stop, song position,\n"
         "               song select, time code and tune request\n"
         "  -announce    server cables are announced on the local network while they listen\n"
         "               (through the Avahi daemon), as \"Cable N on HOST\"\n"
         "  -bind ADDRESS  server cables listen on this IPv4 or IPv6 address only (127.0.0.1 or\n"
         "               ::1: this computer only); without it, on every interface, both families\n"
         "  -allow HOST[,HOST...]  server cables accept peers from these hosts only: addresses\n"
         "               (192.168.1.20, 2001:db8::5), ranges (192.168.1.0/24, 2001:db8::/32) or\n"
         "               host names; wins over the Allowed peers setting for this run\n"
         "  -h, --help   show this help and exit\n"
         "  --version    show the version and exit\n"
         "\n"
         "-bind, -allow, -reconnect, -clock, -announce, -headless, --help and --version count\n"
         "wherever they stand, after -f PRESET too, between it and -connect as well. A switch without its\n"
         "value, a -bind that is no address and an -allow entry that is none of the forms above are told\n"
         "(in a box, or on standard error headless).\n";
}
