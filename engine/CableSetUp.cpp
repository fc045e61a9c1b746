// CableSetUp.cpp
// A cable's TCP connection set-up: connect, or listen and accept one allowed peer.
#include "engine/CableSetUp.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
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

// How long a client gives each of a host's addresses but the last to answer before it tries the
// next: a host named with an IPv6 and an IPv4 address whose IPv6 route is dead drops the connect
// without a word, and the system's own time-out is minutes. 2 s: a connect across the world
// answers within a few tenths, and a first packet lost on the way is sent again after one second;
// a dead address costs the user no more than a moment. The last address waits as long as the
// system lets it, as a host with one address always did.
constexpr int kAddressAnswerMs = 2000;

// How long a cable that reconnects gives its host's last address to answer one try: long enough
// for the system to send the first request twice more (after 1 s and 3 s), after which the try
// fails and the cable's own waits take over. Left to the system, a host that was silent for a
// while is asked again ever more rarely (after 7, 15, 31 s ...), so a peer back after half a
// minute would wait as long again before this end found it.
constexpr int kReconnectAnswerMs = 4000;

bool PortInRange(int port) { return port >= 1 && port <= 65535; }

void SetAddressPort(HostAddress& a, int port) {
  const uint16_t network = htons(static_cast<uint16_t>(port));
  if (a.address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.address)->sin6_port = network;
  else reinterpret_cast<sockaddr_in*>(&a.address)->sin_port = network;
}

// Failed: the next address is worth a try. Ended: a stop, or a wait that failed; no address is.
enum class ConnectTry { Connected, Failed, Ended };

// Connects to one address without blocking, in steps that watch the stop request, so that a
// Disconnect ends a connect to a host that never answers at once; gives up after `boundMs`
// (-1: when the system does). The connected socket ends up in `out`.
ConnectTry ConnectOne(const HostAddress& a, int boundMs, CableSetUpSteps& steps, OwnedSocket& out) {
  OwnedSocket s(socket(a.address.ss_family, SOCK_STREAM, 0));
  if (!s.IsValid() || SocketSetNonBlocking(s.Get()) != 0) return ConnectTry::Failed;
  if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) != 0) {
    if (!SocketConnectInProgress(SocketLastError())) return ConnectTry::Failed;
    steps.Reached(CableSetUpStage::Connecting);
    steps.StateIs(CableState::Connecting);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      // A connect the user gave up on is reported as one that failed, as it always was.
      if (steps.StopRequested()) return ConnectTry::Ended;
      int stepMs = kSetUpStepMs;
      if (boundMs >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ConnectTry::Failed;
        stepMs = std::min<int>(stepMs, static_cast<int>(left.count()));
      }
      const SocketWait w = WaitForSocket(s.Get(), SocketEvent::Writable, &steps.Wake(), stepMs);
      if (w == SocketWait::Failed) return ConnectTry::Ended;
      if (w != SocketWait::Ready) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return ConnectTry::Failed;
      break;
    }
  }
  out = std::move(s);
  return ConnectTry::Connected;
}

// The address a server listens on: the bind address when one is set (IPv4 or IPv6, a zone too),
// else every address of both families, or of IPv4 alone when `ipv6` is false. False when the bind
// address is no address.
bool ListeningAddress(const wxString& bind, int port, bool ipv6, HostAddress& out) {
  out = HostAddress{};
  if (!bind.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(bind.utf8_str(), nullptr, &hints, &found) != 0) return false;
    const bool fits = found && found->ai_addrlen <= sizeof out.address;
    if (fits) {
      std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
      out.length = found->ai_addrlen;
    }
    freeaddrinfo(found);
    if (!fits) return false;
  } else if (ipv6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&out.address);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_any;
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&out.address);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_ANY);
    out.length = sizeof(sockaddr_in);
  }
  SetAddressPort(out, port);
  return true;
}

// True when an IPv6 socket failed only because the machine has no IPv6 (a kernel without it, or
// with it switched off): the listener then takes IPv4 alone, without a word.
bool NoIpv6Here(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

CableAnnounceScope AnnounceScopeOf(const wxString& bindAddress) {
  CableAnnounceScope scope;
  if (bindAddress.empty()) return scope;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // Not an address: the cable cannot listen there anyway.
  if (getaddrinfo(bindAddress.utf8_str(), nullptr, &hints, &found) != 0 || !found) return scope;
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof address));
  freeaddrinfo(found);
  // An IPv4 address in its IPv6 form is looked at as the IPv4 address it is.
  if (address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
      sockaddr_in four{};
      four.sin_family = AF_INET;
      std::memcpy(&four.sin_addr, &six.sin6_addr.s6_addr[12], 4);
      address = sockaddr_storage{};
      std::memcpy(&address, &four, sizeof four);
    }
  }
  if (address.ss_family == AF_INET) {
    const uint32_t four = ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    if ((four >> 24) == 127) scope.loopback = true;
    if (four == INADDR_ANY || scope.loopback) return scope;
  } else if (address.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_LOOPBACK(&six.sin6_addr)) scope.loopback = true;
    if (IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr) || scope.loopback) return scope;
    // A link-local address names its interface ("fe80::1%eth0"): the same address may be on others.
    if (six.sin6_scope_id != 0) {
      scope.interfaceIndex = static_cast<int>(six.sin6_scope_id);
      return scope;
    }
  } else {
    return scope;
  }
  // The interface that holds the address; none (an address of no interface here): every one, as
  // the listener could not be bound there anyway.
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return scope;
  for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != address.ss_family) continue;
    bool same;
    if (address.ss_family == AF_INET) {
      same = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
    } else {
      same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                         &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, sizeof(in6_addr)) == 0;
    }
    if (!same) continue;
    if (i->ifa_flags & IFF_LOOPBACK) {
      scope.loopback = true;
    } else {
      const unsigned index = if_nametoindex(i->ifa_name);
      if (index > 0) scope.interfaceIndex = static_cast<int>(index);
    }
    break;
  }
  freeifaddrs(interfaces);
  return scope;
}

CableAnnounced::CableAnnounced(std::shared_ptr<ServiceAnnouncer> announcer, ServiceAnnouncer::Handle handle)
    : m_announcer(std::move(announcer)), m_handle(handle) {}

CableAnnounced::CableAnnounced(CableAnnounced&& other) noexcept
    : m_announcer(std::move(other.m_announcer)), m_handle(other.m_handle) {
  other.m_handle = ServiceAnnouncer::kNoHandle;
}

CableAnnounced& CableAnnounced::operator=(CableAnnounced&& other) noexcept {
  if (this != &other) {
    Withdraw();
    m_announcer = std::move(other.m_announcer);
    m_handle = other.m_handle;
    other.m_handle = ServiceAnnouncer::kNoHandle;
  }
  return *this;
}

void CableAnnounced::Withdraw() {
  if (m_announcer && m_handle != ServiceAnnouncer::kNoHandle) m_announcer->Withdraw(m_handle);
  m_handle = ServiceAnnouncer::kNoHandle;
}

CableAnnouncing::CableAnnouncing(const CableAnnouncement& announce, const wxString& bindAddress)
    : m_announce(announce), m_bindAddress(bindAddress) {}

CableAnnounced CableAnnouncing::Publish(const char* type, const std::string& name, int port,
                                        const std::vector<std::string>& txt, CableSetUpSteps& steps) {
  if (!m_announce.announcer) return CableAnnounced();
  // Looked at each time: the interface that holds the address may have come and gone meanwhile.
  const CableAnnounceScope scope = AnnounceScopeOf(m_bindAddress);
  std::string problem;
  const ServiceAnnouncer::Handle handle =
      scope.loopback ? ServiceAnnouncer::kNoHandle
                     : m_announce.announcer->Publish(type, name, port, txt, scope.interfaceIndex, &problem);
  // Once per cable: a cable that waits again after each peer says it the first time only.
  if (!m_lineWritten) {
    m_lineWritten = true;
    const wxString shown = wxString::FromUTF8(name);
    if (scope.loopback)
      steps.Line(wxString::Format(_("Not announced on the network: bound to %s"), m_bindAddress));
    else if (handle == ServiceAnnouncer::kNoHandle)
      steps.Line(_("Cannot announce the cable on the network: ") + wxString::FromUTF8(problem));
    else if (!problem.empty())
      steps.Line(wxString::Format(_("Not announced on the network yet: %s. The cable is announced as \"%s\" once the daemon runs"),
                                  wxString::FromUTF8(problem), shown));
    else
      steps.Line(wxString::Format(_("Announced on the network as \"%s\""), shown));
  }
  return CableAnnounced(m_announce.announcer, handle);
}

std::unique_ptr<CableTransport> MakeTcpTransport(const CableSettings& settings) {
  return std::make_unique<TcpCableSetUp>(settings);
}

TcpCableSetUp::TcpCableSetUp(const CableSettings& settings)
    : m_server(settings.server),
      m_host(settings.host),
      m_port(settings.port),
      m_bindAddress(settings.bind),
      m_reconnect(settings.reconnect),
      m_peerFilter(settings.peerFilter ? settings.peerFilter
                                       : std::make_shared<MidiPeerFilter>(settings.allow.utf8_string(),
                                                                          MidiPeerNames::Shared())),
      m_announcing(settings.announce, settings.bind) {}

bool TcpCableSetUp::SetUp(CableSetUpSteps& steps, CableConnection& out) {
  steps.Line(_("\n**********************\nSetting up connection\n"));
  if (SocketStartup() != 0) {
    steps.Line(_("Cannot initialize sockets.\n"));
    return false;
  }
  return m_server ? Listen(steps, out) : Connect(steps, out);
}

bool TcpCableSetUp::Connect(CableSetUpSteps& steps, CableConnection& out) {
  // Looked up on a thread of its own: a name server that never answers must not hold a stop. A
  // lookup the user gave up on is reported as one that failed.
  steps.Reached(CableSetUpStage::Resolving);
  steps.StateIs(CableState::Resolving);
  std::vector<HostAddress> addresses;
  if (MidiHostLookup(m_host.utf8_string()).Wait(steps.Wake(), [&steps] { return steps.StopRequested(); },
                                                addresses) != MidiHostLookup::Result::Found) {
    steps.Line(wxString::Format(_("Cannot resolve hostname %s"), m_host));
    return false;
  }

  // Each address in the resolver's order; all but the last get kAddressAnswerMs to answer, the
  // last kReconnectAnswerMs in a cable that reconnects, else as long as the system lets it. One
  // line for a cable that reaches none, naming the last address tried (for a host with one
  // address, the line it always was).
  OwnedSocket s;
  PeerEndpoint reached;
  ConnectTry result = ConnectTry::Failed;
  for (size_t i = 0; i < addresses.size() && result == ConnectTry::Failed; ++i) {
    HostAddress& a = addresses[i];
    SetAddressPort(a, m_port);
    reached = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&a.address), a.length);
    // A port outside 1..65535 would land on another port through its low 16 bits.
    if (!PortInRange(m_port)) break;
    result = ConnectOne(a, i + 1 < addresses.size() ? kAddressAnswerMs : m_reconnect ? kReconnectAnswerMs : -1,
                        steps, s);
  }
  if (result != ConnectTry::Connected) {
    steps.Line(wxString::Format(_("Cannot connect to port %i on %s (%s)"), m_port, m_host,
                                wxString::FromUTF8(reached.Text())));
    return false;
  }

  setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &kNoDelay, sizeof kNoDelay);
  SocketWatchForSilence(s.Get());
  out.socket = std::move(s);
  out.peer = reached;
  return true;
}

bool TcpCableSetUp::Listen(CableSetUpSteps& steps, CableConnection& out) {
  steps.Reached(CableSetUpStage::Listening);
  // Only while waiting for the peer: one peer per cable, a second one is refused. Both families
  // through one IPv6 socket that takes IPv4 peers too (as mapped addresses), unless a bind address
  // names one; IPv4 alone on a machine without IPv6.
  HostAddress address;
  // A listening address that is no address (the shell checks it first) fails as a bind would.
  const bool addressOk = ListeningAddress(m_bindAddress, m_port, true, address);
  OwnedSocket listening(socket(addressOk ? address.address.ss_family : AF_INET, SOCK_STREAM, 0));
  if (!listening.IsValid() && addressOk && m_bindAddress.empty() && NoIpv6Here(SocketLastError())) {
    ListeningAddress(m_bindAddress, m_port, false, address);
    listening.Reset(socket(AF_INET, SOCK_STREAM, 0));
  }
  if (!listening.IsValid()) {
    steps.Line(_("Cannot create a socket.\n"));
    return false;
  }

  // Without SO_REUSEADDR the same cable could not listen again for a minute after a disconnect.
  const int reuse = 1;
  setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (address.address.ss_family == AF_INET6) SocketTakeBothFamilies(listening.Get());
  // A port outside 1..65535 would land on another port through its low 16 bits.
  bool bound = PortInRange(m_port) && addressOk &&
               bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
  int error = addressOk ? SocketLastError() : EINVAL;
  if (!bound && PortInRange(m_port) && addressOk && m_bindAddress.empty() &&
      address.address.ss_family == AF_INET6 && NoIpv6Here(error)) {
    // IPv6 switched off: the socket could be had, but not an address for it.
    ListeningAddress(m_bindAddress, m_port, false, address);
    listening.Reset(socket(AF_INET, SOCK_STREAM, 0));
    setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bound = listening.IsValid() &&
            bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
    error = SocketLastError();
  }
  const SOCKET listener = listening.Get();
  if (!bound) {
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
  // Announced only while a peer can come: the listener is closed once one is taken.
  CableAnnounced announced = m_announcing.Publish(kCableServiceType, m_announcing.Settings().name, m_port,
                                                 m_announcing.Settings().txt, steps);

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
  announced.Withdraw();
  FlushRefusals(true, steps);
  if (failed) {
    // A wait the user ended is no failure to report.
    if (!steps.StopRequested()) steps.Line(_("Cannot accept client connection now"));
    return false;
  }

  steps.Line(_("Accepted connection from ") + wxString::FromUTF8(out.peer.Text()) +
             wxString::Format(_(" on port %d"), out.peer.Port()));
  setsockopt(out.socket.Get(), IPPROTO_TCP, TCP_NODELAY, &kNoDelay, sizeof kNoDelay);
  SocketWatchForSilence(out.socket.Get());
  SocketSetNonBlocking(out.socket.Get());
  return true;
}

TcpCableSetUp::AcceptResult TcpCableSetUp::AcceptAllowedPeer(SOCKET listener, CableConnection& out,
                                                             CableSetUpSteps& steps) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  OwnedSocket candidate(accept(listener, reinterpret_cast<sockaddr*>(&address), &length));
  if (!candidate.IsValid())
    return SocketAcceptMayRetry(SocketLastError()) ? AcceptResult::Waiting : AcceptResult::Failed;
  // An IPv4 peer on the dual-stack listener arrives as ::ffff:a.b.c.d: made plain IPv4 before the
  // allow list or any line sees it.
  const PeerEndpoint peer = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&address), length);
  if (m_peerFilter->Lets(reinterpret_cast<const sockaddr&>(peer.address), std::chrono::steady_clock::now())) {
    out.socket = std::move(candidate);
    out.peer = peer;
    return AcceptResult::Accepted;
  }
  // Closed with a reset: the peer learns at once that it is not wanted, and no closing state is
  // left behind for each peer of a flood.
  const linger reset{1, 0};
  setsockopt(candidate.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  candidate.Close();
  NoteRefusal(wxString::FromUTF8(peer.Text()), steps);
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
