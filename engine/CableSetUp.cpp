// CableSetUp.cpp
// A cable's TCP connection set-up: connect, or listen and accept one allowed peer.
#include "engine/CableSetUp.h"

#include <cerrno>
#include <cstring>

#include <wx/intl.h>

#include "engine/MidiHostLookup.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// Steps of the waits for a peer (accept, while refusals wait to be written or there is no wake
// signal) and for a connect to complete: the wake signal ends them at once, and the stop request
// is looked at between steps should the signal be missing. A tenth of a second: a Disconnect
// still feels immediate then.
constexpr int kSetUpStepMs = 100;
// One step of a listener's wait for its peer, with a wake signal and no refusal to write: the
// wake signal ends it at once for a stop, and the listener for a peer, so the time-out only
// stands guard; 64 idle listeners waking often cost more of a core than the MIDI system's cycles.
constexpr int kIdleStepMs = 5000;
// An int: Linux refuses a one-byte value and the delay would silently stay on.
const int kNoDelay = 1;

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

// The dotted form of an IPv4 address, or an empty text when it cannot be formatted.
wxString Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return wxString();
  return wxString(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

std::unique_ptr<CableTransport> MakeTcpTransport(const CableSettings& settings) {
  return std::make_unique<TcpCableSetUp>(settings);
}

TcpCableSetUp::TcpCableSetUp(const CableSettings& settings)
    : m_server(settings.server),
      m_host(settings.host),
      m_port(settings.port),
      m_bindAddress(settings.bind),
      m_peerFilter(settings.peerFilter ? settings.peerFilter
                                       : std::make_shared<MidiPeerFilter>(settings.allow.utf8_string(),
                                                                          MidiPeerNames::Shared())) {}

bool TcpCableSetUp::SetUp(CableSetUpSteps& steps, CableConnection& out) {
  steps.Line(_("\n**********************\nSetting up connection\n"));
  if (SocketStartup() != 0) {
    steps.Line(_("Cannot initialize sockets.\n"));
    return false;
  }
  return m_server ? Listen(steps, out) : Connect(steps, out);
}

bool TcpCableSetUp::Connect(CableSetUpSteps& steps, CableConnection& out) {
  OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
  if (!s.IsValid()) {
    steps.Line(_("Cannot create a socket"));
    return false;
  }

  // Looked up on a thread of its own: a name server that never answers must not hold a stop. A
  // lookup the user gave up on is reported as one that failed.
  steps.Reached(CableSetUpStage::Resolving);
  steps.StateIs(CableState::Resolving);
  in_addr resolved{};
  if (MidiHostLookup(m_host.utf8_string()).Wait(steps.Wake(), [&steps] { return steps.StopRequested(); },
                                                resolved) != MidiHostLookup::Result::Found) {
    steps.Line(wxString::Format(_("Cannot resolve hostname %s"), m_host));
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_port));
  address.sin_addr = resolved;
  const wxString dotted = Dotted(address.sin_addr);
  auto fail = [&] {
    steps.Line(wxString::Format(_("Cannot connect to port %i on %s (%s)"), m_port, m_host, dotted));
    return false;
  };

  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) || SocketSetNonBlocking(s.Get()) != 0) return fail();

  // Connect without blocking and wait in steps, so that a Disconnect ends a connect to a host
  // that never answers at once instead of after the system's own time-out.
  if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (!SocketConnectInProgress(SocketLastError())) return fail();
    steps.Reached(CableSetUpStage::Connecting);
    steps.StateIs(CableState::Connecting);
    for (;;) {
      if (steps.StopRequested()) return fail();
      const SocketWait w = WaitForSocket(s.Get(), SocketEvent::Writable, &steps.Wake(), kSetUpStepMs);
      if (w == SocketWait::Failed) return fail();
      if (w != SocketWait::Ready) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return fail();
      break;
    }
  }

  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &kNoDelay, sizeof kNoDelay);
  SocketWatchForSilence(s.Get());
  out.socket = std::move(s);
  out.peer = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return true;
}

bool TcpCableSetUp::Listen(CableSetUpSteps& steps, CableConnection& out) {
  steps.Reached(CableSetUpStage::Listening);
  // Only while waiting for the peer: one peer per cable, a second one is refused.
  OwnedSocket listening(socket(AF_INET, SOCK_STREAM, 0));
  if (!listening.IsValid()) {
    steps.Line(_("Cannot create a socket.\n"));
    return false;
  }
  const SOCKET listener = listening.Get();

  // Without SO_REUSEADDR the same cable could not listen again for a minute after a disconnect.
  const int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // A listening address that is no address (the shell checks it first) fails as a bind would.
  const bool addressOk =
      m_bindAddress.empty() || inet_pton(AF_INET, m_bindAddress.utf8_str(), &address.sin_addr) == 1;
  // A port outside 1..65535 would land on another port through its low 16 bits.
  if (!PortInRange(m_port) || !addressOk ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = addressOk ? SocketLastError() : EINVAL;
    steps.Line(wxString::Format(_("Cannot bind to port %d"), m_port));
    // Most often an address of another computer, or of an interface that is not up.
    if (!m_bindAddress.empty() && PortInRange(m_port))
      steps.Line(wxString::Format(_("Address %s: %s"), m_bindAddress, wxString(std::strerror(error))));
    return false;
  }
  if (listen(listener, SOMAXCONN) != 0) {
    steps.Line(wxString::Format(_("Cannot listen on port %d"), m_port));
    return false;
  }

  steps.Line(_("\n*** Listening on server socket ***\n"));
  steps.Reached(CableSetUpStage::Accepting);
  steps.StateIs(CableState::Listening);

  // Wait for the peer in steps that watch the stop request; the wake signal ends a step at once.
  // The listener does not block, so an accept after a peer that gave up at once just waits on.
  bool failed = SocketSetNonBlocking(listener) != 0;
  bool accepted = false;
  while (!failed && !accepted) {
    if (steps.StopRequested()) {
      failed = true;
      break;
    }
    // Refusals not yet written are written within a second; without them only the wake signal
    // (a stop) or a peer has anything for this wait, unless there is no wake signal.
    const bool idle = steps.Wake().IsValid() && m_refusalsPending == 0;
    const SocketWait w =
        WaitForSocket(listener, SocketEvent::Readable, &steps.Wake(), idle ? kIdleStepMs : kSetUpStepMs);
    FlushRefusals(false, steps);
    if (w == SocketWait::Failed) {
      failed = true;
    } else if (w == SocketWait::Ready) {
      const AcceptResult r = AcceptAllowedPeer(listener, out, steps);
      accepted = r == AcceptResult::Accepted;
      failed = r == AcceptResult::Failed;
    }
  }
  listening.Close();
  FlushRefusals(true, steps);
  if (failed) {
    // A wait the user ended is no failure to report.
    if (!steps.StopRequested()) steps.Line(_("Cannot accept client connection now"));
    return false;
  }

  const auto* peer = reinterpret_cast<const sockaddr_in*>(&out.peer.address);
  steps.Line(_("Accepted connection from ") + Dotted(peer->sin_addr) +
             wxString::Format(_(" on port %d"), static_cast<int>(ntohs(peer->sin_port))));
  setsockopt(out.socket.Get(), IPPROTO_TCP, TCP_NODELAY, &kNoDelay, sizeof kNoDelay);
  SocketWatchForSilence(out.socket.Get());
  SocketSetNonBlocking(out.socket.Get());
  return true;
}

TcpCableSetUp::AcceptResult TcpCableSetUp::AcceptAllowedPeer(SOCKET listener, CableConnection& out,
                                                             CableSetUpSteps& steps) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  OwnedSocket candidate(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
  if (!candidate.IsValid())
    return SocketAcceptMayRetry(SocketLastError()) ? AcceptResult::Waiting : AcceptResult::Failed;
  if (m_peerFilter->Lets(reinterpret_cast<const sockaddr&>(peer), std::chrono::steady_clock::now())) {
    out.socket = std::move(candidate);
    out.peer = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&peer), length);
    return AcceptResult::Accepted;
  }
  // Closed with a reset: the peer learns at once that it is not wanted, and no closing state is
  // left behind for each peer of a flood.
  const linger reset{1, 0};
  setsockopt(candidate.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  candidate.Close();
  NoteRefusal(Dotted(peer.sin_addr), steps);
  return AcceptResult::Waiting;
}

void TcpCableSetUp::NoteRefusal(const wxString& address, CableSetUpSteps& steps) {
  ++m_refusalsPending;
  if (m_refusalsPending == 1) m_firstPendingRefusal = address;
  FlushRefusals(false, steps);
}

void TcpCableSetUp::FlushRefusals(bool force, CableSetUpSteps& steps) {
  // One line a second at most: a flood of peers must neither bury the page's other lines nor keep
  // the window busy appending them.
  if (m_refusalsPending == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && m_refusalLineWritten && now - m_lastRefusalLine < std::chrono::seconds(1)) return;
  wxString line = _("Refused connection from ") + m_firstPendingRefusal;
  if (m_refusalsPending > 1) line += wxString::Format(_(" (and %d more)"), m_refusalsPending - 1);
  steps.Line(line);
  m_refusalsPending = 0;
  m_lastRefusalLine = now;
  m_refusalLineWritten = true;
}
