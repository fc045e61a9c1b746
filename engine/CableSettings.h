// CableSettings.h
// What a cable is started with: one value, copied once, and what it reports back to its host.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "engine/CableRetry.h"

class MidiPeerFilter;
class ServiceAnnouncer;

// The service type server cables are announced as on the local network.
constexpr const char kCableServiceType[] = "_wirrow._tcp";
// The service type of a server cable that speaks network MIDI (RTP-MIDI): other computers' network
// MIDI lists it among their sessions.
constexpr const char kRtpServiceType[] = "_apple-midi._udp";

// How a server cable is announced on the local network while it listens: published as it starts
// listening, withdrawn as it stops (a peer taken, a stop, a failure), published again when it
// listens again. No announcer: not announced. A cable bound to a loopback address is not
// announced either; one bound to another address only on the interface that holds it.
struct CableAnnouncement {
  std::shared_ptr<ServiceAnnouncer> announcer = nullptr;
  // A TCP cable's: an RTP-MIDI cable is announced under its session's name with no TXT record.
  std::string name;              // "Cable 3 on studio"
  std::vector<std::string> txt;  // "key=value" strings
};

// The steps of set-up, in the order they are reached; each may meet a stop.
enum class CableSetUpStage {
  Resolving,     // client: before the host name is looked up
  Connecting,    // client: the connect is under way
  Listening,     // server: before the port is bound
  Accepting,     // server: listening, before the wait for a peer
  OpeningPort,   // the connection is up, before the MIDI port is opened
};

// Everything a cable needs to run, filled by its owner (under the application's parameter lock,
// in the window) before the cable starts; the cable keeps a copy, so the owner may change its own
// settings at once.
struct CableSettings {
  bool server = false;          // listens and accepts one peer; else connects to host:port
  wxString host = "localhost";  // client: the peer's name or dotted address
  int port = 13949;
  int midiIn = 0;               // forwarding end: the MIDI input's device id
  int midiOut = 0;              // receiving end: the MIDI output's device id
  bool sysex = true;            // system-exclusive data is carried
  // Tests only: called on the cable thread as each stage of set-up is reached, so that a test can
  // stop the cable at that very stage. Empty in the program.
  std::function<void(CableSetUpStage)> stageHook = nullptr;
  wxString bind = wxString();   // server: the dotted address to listen on; empty: every interface
  wxString allow = wxString();  // server: the peers let in, as the user writes them; empty: all
  // Server: the program's list of allowed peers, shared by every cable and asked at each peer, so
  // that a cable listening (again) takes the list as it is then. Null: the cable makes a list of
  // its own from `allow`.
  std::shared_ptr<const MidiPeerFilter> peerFilter = nullptr;
  // A client keeps trying and a server listens again when the connection goes, with the MIDI
  // port kept open meanwhile.
  bool reconnect = false;
  CableRetryTiming retry = {};  // the waits of a cable that reconnects; tests shorten them
  wxString title = wxString();  // such as "Cable 3": names the cable's MIDI port where shown
  bool forward = true;          // forwarding end (MIDI in to the connection), else receiving end
  // Forwarding end: clock, start, continue and stop, and the system common messages (time code
  // quarter frame, song position, song select, tune request) go out too. Off: exactly the bytes
  // of a cable that carries neither. Active sensing and reset never cross.
  bool carryClock = false;
  CableAnnouncement announce = {};  // server: announced on the local network while listening
  // The cable speaks network MIDI (RTP-MIDI sessions over UDP on port and port + 1) instead of
  // the raw MIDI byte stream over TCP.
  bool rtp = false;
};

// How far a cable has come, as its owner may wait for it: a window that starts many cables
// starts the next once this one's addresses are taken, and shows the window once every cable has
// written what it writes at once; headless running, stopped a second time, ends once every cable
// has let go of its MIDI port.
enum class CableProgress : int {
  Starting,     // set-up has not yet taken its addresses
  PortsTaken,   // connected or listening: the MIDI port is being opened
  Settled,      // waiting for a peer or a retry, running, or ended
  // The teardown has let go of the MIDI port (a receiving end has released the notes and pedals
  // it held, and they have gone out): what is left is the connection's drain.
  PortReleased,
};

// What a cable needs of whoever shows it: a page of the window, a headless runner's output, a
// test's recorder. Every call must return soon: the cable thread and the MIDI layer's delivery
// thread call it.
class CableHost {
public:
  // Any thread. One line for the user, in call order; may hold a writer that is far ahead of the
  // reader (a flood of lines), never for long.
  virtual void WriteLine(wxString line) = 0;
  // Any thread, also the MIDI layer's delivery thread: must return at once. The cable's figures
  // changed and its activity flag was clear; the next call comes only after the host has cleared
  // the flag (Cable::ClearActivity), so a host gets at most one call per refresh.
  virtual void ActivityNoticed() {}
  // The cable thread, as its last act: every line is written. The host hands the end to its own
  // thread, which then calls Cable::Ended().
  virtual void CableEnded() = 0;

protected:
  ~CableHost() = default;
};
