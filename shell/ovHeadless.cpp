// ovHeadless.cpp
// The headless runner: a preset's cables on the real engine, with a stand-in for the cable page
// that writes to standard output, and a loop of its own that waits for cables to end, for the
// signals that stop them and for the one that asks for their figures (SIGUSR1).
#include "shell/ovHeadless.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/config.h>
#include <wx/init.h>

#include "engine/Cable.h"
#include "engine/MidiPorts.h"
#include "engine/MidiPeerFilter.h"
#include "platform/NetServices.h"
#include "shell/ovAnnouncement.h"
#include "shell/ovFiguresText.h"
#include "shell/ovHeadlessOutput.h"
#include "platform/MidiLayer.h"
#include "shell/ovPreset.h"

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

// How long the cables have, after a stop was asked, to end: a graceful Disconnect drains its
// connection for about two seconds at most, and the cables stop side by side.
constexpr std::chrono::seconds kStopDeadline(10);
// After a second stop request, how long the cables have to let go of their MIDI ports (the
// releases of held notes) before the program ends regardless.
constexpr std::chrono::seconds kReleaseDeadline(3);
// How long the lines written so far have to reach the output when the program ends.
constexpr std::chrono::milliseconds kOutputFlushLimit(1000);
// Where the window keeps the allowed peers among its settings; headless running reads the same.
const char kAllowedPeersKey[] = "/Connection/AllowedPeers";

class HeadlessRunner;

// Stands where a cable page stands in the window: holds the cable's settings as the preset gave
// them, writes the cable's lines to standard output and hands the cable's end to the runner.
class HeadlessCable : public CableHost {
public:
  HeadlessCable(HeadlessRunner& runner, wxString title, const PresetCable& cable, bool reconnect, bool carryClock);
  // Any thread. Each non-empty line of the text, title first, on standard output at once.
  void WriteLine(wxString line) override;
  // The cable thread, as its last act. The runner's loop picks the end up.
  void CableEnded() override;

  // Main thread only.
  CableSettings m_settings;
  Cable m_cable;

private:
  HeadlessRunner& m_runner;
};

class HeadlessRunner {
public:
  HeadlessRunner();
  ~HeadlessRunner();

  // Main thread. The status RunHeadless returns.
  int Run(const StartRequest& request);

  // Any thread.
  void Print(const wxString& title, const wxString& text);
  void CableEnded(HeadlessCable* cable);
  // From the command line: the listening address and the allowed peers of every server cable
  // (the stored setting unless -allow gave them).
  wxString m_bindAddress;
  wxString m_allowedPeers;
  std::shared_ptr<MidiPeerFilter> m_peerFilter = std::make_shared<MidiPeerFilter>();
  // "-announce": server cables are announced on the local network while they listen.
  bool m_announce = false;

private:
  bool LoadCables(const StartRequest& request, bool* serverMode);
  void StartCable(HeadlessCable& cable, bool serverMode);
  void StopAll();
  // Main thread, at a second stop request: waits until every cable still running has let go of its
  // MIDI port (kReleaseDeadline at most), writes out what is left and ends the process.
  [[noreturn]] void EndAfterReleases();
  void Reap(HeadlessCable* cable);
  // Main thread, at SIGUSR1: one line of figures for each cable that runs.
  void WriteFigures();
  static void OnStopSignal(int);
  static void OnFiguresSignal(int);

  // The machine's MIDI ports, read once as the window's start-up reads them.
  MidiPorts m_ports;
  // The daemon's announcer, made when the first cable to be announced starts.
  std::shared_ptr<ServiceAnnouncer> m_announcer;
  // Standard output, never waited on by a cable; declared before the cables, so that it outlives
  // any cable still writing as the runner goes.
  ovHeadlessOutput m_output{STDOUT_FILENO};
  std::vector<std::unique_ptr<HeadlessCable>> m_cables;
  // Cables whose thread has posted its exit event, not yet reaped; under m_endedLock.
  std::mutex m_endedLock;
  std::vector<HeadlessCable*> m_ended;
  // Woken by a cable's end, by the stop signals and by the figures signal (a byte each): the loop
  // polls the read end.
  int m_wake[2] = {-1, -1};
};

// The runner's wake descriptor for the signal handler, which can reach no object.
volatile sig_atomic_t g_signalWake = -1;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

namespace {

HeadlessCable::HeadlessCable(HeadlessRunner& runner, wxString title, const PresetCable& cable, bool reconnect,
                             bool carryClock)
    : m_runner(runner) {
  m_settings.title = title;
  m_settings.host = cable.remoteHost;
  m_settings.port = cable.port;
  // A preset keeps the index of the mode's own direction only; the other one is 0, as on a page.
  (cable.midiIn ? m_settings.midiIn : m_settings.midiOut) = cable.midiIndex;
  m_settings.reconnect = reconnect;
  m_settings.carryClock = carryClock;
  m_settings.rtp = cable.rtp;
  // A preset names no port, and only a port's name can turn system-exclusive data off.
  m_settings.sysex = true;
}

void HeadlessCable::WriteLine(wxString line) { m_runner.Print(m_settings.title, line); }

void HeadlessCable::CableEnded() { m_runner.CableEnded(this); }

HeadlessRunner::HeadlessRunner() {
  if (pipe(m_wake) == 0) {
    for (int fd : m_wake) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      // Neither a full pipe nor an empty one may hold up a signal handler or the loop.
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }
}

HeadlessRunner::~HeadlessRunner() {
  g_signalWake = -1;
  for (int fd : m_wake)
    if (fd >= 0) close(fd);
}

void HeadlessRunner::OnStopSignal(int) {
  const int saved = errno;
  if (g_signalWake >= 0) {
    const char stop = 's';
    (void)!write(g_signalWake, &stop, 1);
  }
  errno = saved;
}

void HeadlessRunner::OnFiguresSignal(int) {
  const int saved = errno;
  if (g_signalWake >= 0) {
    const char figures = 'f';
    (void)!write(g_signalWake, &figures, 1);
  }
  errno = saved;
}

void HeadlessRunner::Print(const wxString& title, const wxString& text) {
  // A line may hold line breaks of its own (the engine frames some lines with blank ones): each
  // piece with text is a line of the output, under the title, and empty pieces are left out.
  std::string out;
  const std::string prefix = (title + ": ").utf8_string();
  const std::string all = text.utf8_string();
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string piece = all.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (!piece.empty()) out += prefix + piece + "\n";
    start = end + 1;
  }
  // Whole lines in the order the cables wrote them, never two cables' lines interleaved, written
  // as soon as the output takes them (a journal or a pipe reads them as they come); a cable never
  // waits for the output.
  m_output.Write(out);
}

void HeadlessRunner::CableEnded(HeadlessCable* cable) {
  {
    std::lock_guard<std::mutex> lock(m_endedLock);
    m_ended.push_back(cable);
  }
  const char ended = 'e';
  (void)!write(m_wake[1], &ended, 1);
}

bool HeadlessRunner::LoadCables(const StartRequest& request, bool* serverMode) {
  const wxString path = wxString::FromUTF8(request.presetPath);
  std::string bytes;
  wxString why;
  const PresetFileRead read = ReadPresetFile(path, &bytes, &why);
  if (read == PresetFileRead::CannotOpen) {
    std::fprintf(stderr, "Cannot open preset file %s: %s\n", request.presetPath.c_str(),
                 static_cast<const char*>(why.utf8_str()));
    return false;
  }
  // A file too large for a preset, or one that is no regular file, is not read at all.
  if (read == PresetFileRead::NotAPreset) bytes.clear();
  const PresetContent preset = ParsePreset(bytes.data(), bytes.size());
  // Without a window nobody is there to see what a bad line left out: every problem ends the run.
  wxString problem;
  if (preset.end == PresetEnd::NotAPreset)
    problem = _("File does not appear to be a Wirrow preset");
  else if (preset.end == PresetEnd::BadPort)
    problem = _("Invalid service port parameter: ") + preset.badPort;
  else if (preset.end == PresetEnd::BadMidiPort)
    problem = _("Invalid midi port parameter");
  else if (preset.cables.empty())
    problem = _("The preset has no cables: nothing to run");
  // The first cables run; the line says that the rest did not.
  if (preset.end == PresetEnd::TooManyCables)
    std::fprintf(stderr, "%s: %s\n", request.presetPath.c_str(),
                 wxGetTranslation(kPresetCableLimitMessage).utf8_string().c_str());
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", request.presetPath.c_str(), problem.utf8_string().c_str());
    return false;
  }

  *serverMode = preset.serverMode;
  // Titled as the window titles a preset's cables: "Cable 1" and on, in file order.
  int count = 0;
  for (const PresetCable& cable : preset.cables)
    m_cables.push_back(std::make_unique<HeadlessCable>(*this, _("Cable ") + wxString::Format("%i", ++count), cable,
                                                       request.reconnect, request.carryClock));
  return true;
}

void HeadlessRunner::StartCable(HeadlessCable& cable, bool serverMode) {
  // As the page connects a cable: the mode gives a preset's cable its direction (forwarding in
  // server mode, receiving in client mode).
  CableSettings settings = cable.m_settings;
  settings.server = serverMode;
  settings.forward = serverMode;
  settings.bind = m_bindAddress;
  settings.allow = m_allowedPeers;
  // One list for every cable, asked at each peer.
  settings.peerFilter = m_peerFilter;
  if (m_announce && serverMode) {
    if (!m_announcer) m_announcer = MakeServiceAnnouncer();
    settings.announce.announcer = m_announcer;
    settings.announce.name = CableServiceName(settings.title, ShortHostName());
    settings.announce.txt = CableServiceTxt(WIRROW_VERSION, settings.title, settings.forward,
                                            settings.forward ? settings.midiIn : settings.midiOut, m_ports);
  }
  cable.m_cable.Start(settings, cable);
}

void HeadlessRunner::StopAll() {
  // Each receiving cable lets go of the notes and pedals it still holds as part of its teardown,
  // before its port closes, and the loop waits for every cable to end: nothing more to do here.
  for (const auto& cable : m_cables) cable->m_cable.Stop(true);
}

void HeadlessRunner::Reap(HeadlessCable* cable) {
  if (!cable->m_cable.Running()) return;
  cable->WriteLine(_("Virtual MIDI cable now disconnected"));
  cable->m_cable.Ended();
  // What the cable moved, as the page writes it when its cable stops; a cable that never
  // connected moved nothing.
  const CableFigures figures = cable->m_cable.Figures();
  if (figures.connectedSinceMs != 0) cable->WriteLine(CableSummaryLine(figures));
}

void HeadlessRunner::WriteFigures() {
  // The page's two lines of figures on one, with the clock's tempo where a clock is played: written
  // only when asked, so that a steady clock never floods the output.
  for (const auto& cable : m_cables) {
    if (!cable->m_cable.Running()) continue;
    const wxString text = CableFiguresText(cable->m_cable.Figures());
    wxString line;
    for (const wxString& piece : wxSplit(text, '\n', '\0'))
      if (!piece.empty()) line += (line.empty() ? wxString() : wxString("; ")) + piece;
    cable->WriteLine(line);
  }
}

int HeadlessRunner::Run(const StartRequest& request) {
  // Every switch without its value or with a bad one, each on a line, before anything starts.
  if (!request.problems.empty()) {
    for (const std::string& problem : request.problems) std::fprintf(stderr, "%s\n", problem.c_str());
    return 2;
  }
  if (!request.presetGiven) {
    std::fprintf(stderr, "Headless mode runs the cables of a preset: wirrow -headless -f PRESET -connect\n");
    return 2;
  }
  if (request.bindGiven) m_bindAddress = wxString::FromUTF8(request.bindAddress);
  m_announce = request.announce;
  // -allow wins over the stored setting for this run, as in the window. A stored entry that is no
  // address, range or name ends the run: a service must not start letting in other peers than
  // its user meant.
  if (request.allowGiven) {
    m_allowedPeers = wxString::FromUTF8(request.allowedPeers);
  } else {
    wxAppConsole::GetInstance()->SetAppName("Wirrow");
    if (wxConfigBase* config = wxConfigBase::Get()) m_allowedPeers = config->Read(kAllowedPeersKey, wxString());
    const std::vector<std::string> problems = MidiPeerFilter::ListProblems(m_allowedPeers.utf8_string());
    if (!problems.empty()) {
      for (const std::string& problem : problems) std::fprintf(stderr, "Allowed peers setting: %s\n", problem.c_str());
      return 2;
    }
  }
  m_peerFilter->SetList(m_allowedPeers.utf8_string());
  bool serverMode = false;
  if (!LoadCables(request, &serverMode)) return 2;
  if (!request.connect) {
    std::fprintf(stderr,
                 "Without -connect the preset's cables are built but never started, and with no window "
                 "nothing else can start them: headless without -connect does nothing useful. "
                 "Add -connect right after the preset's name.\n");
    return 2;
  }
  if (m_wake[0] < 0) {
    std::fprintf(stderr, "Cannot make the wake pipe: %s\n", std::strerror(errno));
    return 1;
  }

  // Set before any cable starts: a stop asked while they start must find every one of them.
  g_signalWake = m_wake[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A hang-up (the terminal closed, or a service manager's stop) ends the run as SIGTERM does.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // SIGUSR1 asks for every cable's figures, a line each.
  struct sigaction figures = action;
  figures.sa_handler = OnFiguresSignal;
  sigaction(SIGUSR1, &figures, nullptr);
  // A closed standard output (the reader went away) must not end the cables abruptly.
  signal(SIGPIPE, SIG_IGN);

  // The machine's MIDI systems, as in the window.
  UseMidiLayer(MakeSystemMidiLayer());
  m_ports.InitMidi();
  for (const auto& cable : m_cables) StartCable(*cable, serverMode);

  size_t running = 0;
  for (const auto& cable : m_cables)
    if (cable->m_cable.Running()) ++running;

  bool stopping = false;
  auto stopDeadline = std::chrono::steady_clock::now();
  while (running > 0) {
    int timeout = -1;
    if (stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline -
                                                                              std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd wake{m_wake[0], POLLIN, 0};
    const int ready = poll(&wake, 1, timeout);
    if (ready == 0) {
      std::fprintf(stderr, "%zu cable(s) did not stop within %lld seconds\n", running,
                   static_cast<long long>(kStopDeadline.count()));
      m_output.Flush(kOutputFlushLimit);
      // Their threads still run: leave without tearing down what they use.
      std::_Exit(1);
    }
    char bytes[64];
    ssize_t got;
    int figuresAsked = 0;
    while ((got = read(m_wake[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] == 'f') ++figuresAsked;
        if (bytes[i] != 's') continue;
        // A second request ends the run at once: the held notes are let go of, the drains are not
        // waited for.
        if (stopping) EndAfterReleases();
        stopping = true;
        stopDeadline = std::chrono::steady_clock::now() + kStopDeadline;
        StopAll();
      }
    }
    // Once for each signal that asked.
    for (; figuresAsked > 0; --figuresAsked) WriteFigures();
    std::vector<HeadlessCable*> ended;
    {
      std::lock_guard<std::mutex> lock(m_endedLock);
      ended.swap(m_ended);
    }
    for (HeadlessCable* cable : ended) {
      Reap(cable);
      --running;
    }
  }

  m_output.Flush(kOutputFlushLimit);
  if (stopping) return 0;
  std::fprintf(stderr, "Every cable has ended\n");
  return 1;
}

void HeadlessRunner::EndAfterReleases() {
  const auto deadline = std::chrono::steady_clock::now() + kReleaseDeadline;
  auto released = [this] {
    for (const auto& cable : m_cables)
      if (cable->m_cable.Running() && cable->m_cable.Progress() < CableProgress::PortReleased) return false;
    return true;
  };
  while (!released() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m_output.Flush(kOutputFlushLimit);
  // The cable threads still drain: leave without tearing down what they use.
  std::_Exit(0);
}

}  // namespace

int RunHeadless(int argc, char** argv, const StartRequest& request) {
  // The base library only: a console application object in place of the window's, so that the
  // toolkit never opens a display.
  wxApp::SetInitializerFunction(nullptr);
  wxInitializer toolkit(argc, argv);
  if (!toolkit.IsOk()) {
    std::fprintf(stderr, "Cannot start the toolkit's base library\n");
    return 1;
  }
  HeadlessRunner runner;
  return runner.Run(request);
}
