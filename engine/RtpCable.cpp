// RtpCable.cpp
// A network MIDI cable: the session's set-up on two UDP sockets, and the link that carries MIDI
// between the cable's ends and the session's packets.
#include "engine/RtpCable.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <wx/intl.h>

#include "engine/CableSetUp.h"
#include "engine/MidiHostLookup.h"
#include "engine/MidiStream.h"
#include "engine/RtpPayload.h"
#include "engine/RtpPlayout.h"
#include "engine/RtpSession.h"

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------
namespace {

// The longest a wait of set-up lasts when no timer is due: the wake signal ends it at once.
constexpr int kSetUpStepMs = 1000;
// What the link holds for the end when the end does not read (it reads at once as a rule): past
// this, MIDI from the peer is dropped rather than kept without bound.
constexpr size_t kMaxToEnd = 1024 * 1024;
// Messages from the peer held for their time, at most: past this (a flood), all go at once, in
// order, and the bound above applies.
constexpr size_t kMaxHeld = 65536;
// The largest datagram read: a network MIDI packet stays well inside an Ethernet frame.
constexpr size_t kDatagram = 2048;

// The session's clock: the steady clock in 100 us units.
RtpTime Now() {
  using namespace std::chrono;
  return static_cast<RtpTime>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 100);
}

// The session's name, as peers see it and as it is announced: the cable's title.
std::string SessionName(const CableSettings& settings) {
  return settings.title.empty() ? std::string("Wirrow") : settings.title.utf8_string();
}

uint32_t RandomWord() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

// The address of `host` (a numeric address, as the session's endpoints hold them) and `port`,
// for a socket of `family`: an IPv4 address for an IPv6 socket becomes its mapped form.
bool ToAddress(const std::string& host, uint16_t port, int family, sockaddr_storage& out, socklen_t& length) {
  out = sockaddr_storage{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = true;
  if (found->ai_family == family && found->ai_addrlen <= sizeof out) {
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
  } else if (found->ai_family == AF_INET && family == AF_INET6) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr.s6_addr[10] = 0xFF;
    six.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&six.sin6_addr.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    std::memcpy(&out, &six, sizeof six);
    length = sizeof six;
  } else {
    ok = false;
  }
  freeaddrinfo(found);
  if (!ok) return false;
  const uint16_t network = htons(port);
  if (out.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = network;
  else reinterpret_cast<sockaddr_in*>(&out)->sin_port = network;
  return true;
}

RtpEndpoint EndpointOf(const PeerEndpoint& peer) {
  return RtpEndpoint{peer.Text(), static_cast<uint16_t>(peer.Port())};
}

PeerEndpoint PeerOf(const RtpEndpoint& endpoint) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ToAddress(endpoint.host, endpoint.port, AF_INET, address, length) &&
      !ToAddress(endpoint.host, endpoint.port, AF_INET6, address, length))
    return PeerEndpoint{};
  return PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&address), length);
}

OwnedSocket BoundUdp(int family, const sockaddr_storage& address, socklen_t length) {
  OwnedSocket s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.IsValid()) return s;
  if (family == AF_INET6) SocketTakeBothFamilies(s.Get());
  if (bind(s.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || SocketSetNonBlocking(s.Get()) != 0)
    s.Close();
  return s;
}

void SetPort(sockaddr_storage& address, int port) {
  const uint16_t network = htons(static_cast<uint16_t>(port));
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = network;
  else reinterpret_cast<sockaddr_in*>(&address)->sin_port = network;
}

int PortOf(SOCKET s) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&a), length).Port();
}

// The length of a short message by its status byte, as the stream reader hands it over packed.
size_t ShortLength(uint8_t status) {
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  return 1;
}

// The session, its two sockets and the stream to the cable's end.
class RtpLink : public CableLink {
public:
  RtpLink(CableSetUpSteps& steps, const CableSettings& settings, int family, OwnedSocket control, OwnedSocket data,
          RtpSession::Role role, std::shared_ptr<const MidiPeerFilter> filter);

  // Set-up: the end's side of the stream, made once.
  OwnedSocket TakeEndSide();
  RtpSession& Session() { return m_session; }

  // One wait over the link's sockets (and `connection`, `wake`), then what they brought.
  bool Wait(SOCKET connection, bool writable, const WakeSignal* wake, int timeoutMs, SocketReadiness& found,
            bool readable) override;
  void Finish() override;
  void Apply(const RtpSessionOutput& out);

  // Set-up watches these: the session came up, the peer refused, nothing answered.
  bool up = false;
  bool refusedByPeer = false;
  bool lost = false;
  std::string peerName;
  RtpEndpoint peerControl;
  // Responder: the session on the local network while it waits and runs.
  CableAnnounced announced;
  void FlushRefusals(bool force);

private:
  void SendTo(RtpPort via, const RtpEndpoint& to, const uint8_t* bytes, size_t size);
  void ReadDatagrams(RtpPort port);
  void ReadStream();
  void WriteToEnd();
  // The messages from the peer that are due go to the stream to the end.
  // (`all`: everything held, as the session goes.)
  void ReleaseDue(bool all = false);
  void SessionGone(const wxString& line);
  void NoteRefusal(const std::string& address);

  CableSetUpSteps& m_steps;
  const bool m_sysex;
  const int m_family;
  OwnedSocket m_control, m_data;
  OwnedSocket m_inner, m_endSide;   // the two sides of the stream to the end
  const uint32_t m_ssrc;
  RtpSession m_session;
  std::shared_ptr<const MidiPeerFilter> m_filter;
  RtpPayloadWriter m_writer;
  RtpJournalSender m_journal;
  RtpPayloadReader m_reader;
  RtpPlayout m_playout;
  std::vector<RtpMidiBytes> m_due;
  MidiStreamReader m_fromEnd;
  std::vector<MidiStreamItem> m_items;
  std::vector<uint8_t> m_toEnd;
  bool m_streamClosed = false;
  bool m_gone = false;
  // Refusals not yet written, at most one line a second.
  std::chrono::steady_clock::time_point m_lastRefusalLine{};
  bool m_refusalLineWritten = false;
  int m_refusalsPending = 0;
  std::string m_firstPendingRefusal;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

std::unique_ptr<CableTransport> MakeRtpTransport(const CableSettings& settings) {
  return std::make_unique<RtpCableSetUp>(settings);
}

namespace {

RtpLink::RtpLink(CableSetUpSteps& steps, const CableSettings& settings, int family, OwnedSocket control,
                 OwnedSocket data, RtpSession::Role role, std::shared_ptr<const MidiPeerFilter> filter)
    : m_steps(steps),
      m_sysex(settings.sysex),
      m_family(family),
      m_control(std::move(control)),
      m_data(std::move(data)),
      m_ssrc(RandomWord()),
      // One source for the session's commands and the MIDI packets: the peer finds the stream by it.
      m_session(role, SessionName(settings), m_ssrc, RandomWord()),
      m_filter(std::move(filter)),
      m_writer(m_ssrc, static_cast<uint16_t>(RandomWord())),
      m_journal(m_writer.nextSequence()),
      m_fromEnd(settings.sysex) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
    m_inner.Reset(pair[0]);
    m_endSide.Reset(pair[1]);
  }
  if (m_filter) {
    const int socketFamily = m_family;
    std::shared_ptr<const MidiPeerFilter> f = m_filter;
    m_session.SetFilter([f, socketFamily](const std::string& host) {
      sockaddr_storage address{};
      socklen_t length = 0;
      if (!ToAddress(host, 0, AF_INET, address, length) && !ToAddress(host, 0, AF_INET6, address, length))
        return false;
      return f->Lets(reinterpret_cast<const sockaddr&>(address), std::chrono::steady_clock::now());
    });
  }
}

OwnedSocket RtpLink::TakeEndSide() { return std::move(m_endSide); }

void RtpLink::SendTo(RtpPort via, const RtpEndpoint& to, const uint8_t* bytes, size_t size) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ToAddress(to.host, to.port, m_family, address, length)) return;
  const SOCKET s = via == RtpPort::Control ? m_control.Get() : m_data.Get();
  // A datagram the system has no room for is lost as one on the network would be: the journal
  // and the session's retries are there for that.
  sendto(s, bytes, size, SEND_FLAGS, reinterpret_cast<const sockaddr*>(&address), length);
}

void RtpLink::Apply(const RtpSessionOutput& out) {
  for (const RtpOutgoing& o : out.send) SendTo(o.via, o.to, o.bytes.data(), o.bytes.size());
  for (const RtpSessionEvent& e : out.events) {
    switch (e.kind) {
      case RtpSessionEvent::Up:
        up = true;
        peerName = e.peerName;
        break;
      case RtpSessionEvent::Ended:
        if (up) SessionGone(wxString::Format(_("%s ended the session"), wxString::FromUTF8(peerName.empty() ? m_session.peerData().host : peerName)));
        break;
      case RtpSessionEvent::Lost:
        if (!up) lost = true;
        else if (m_session.role() == RtpSession::Role::Initiator)
          SessionGone(_("No answer to the clock sync for 10 s: the session is lost"));
        else
          SessionGone(_("Nothing from the peer for 30 s: the session is lost"));
        break;
      case RtpSessionEvent::Refused:
        if (m_session.role() == RtpSession::Role::Initiator) refusedByPeer = true;
        else NoteRefusal(e.address);
        break;
      case RtpSessionEvent::Feedback:
        m_journal.Trim(e.sequence, m_writer.nextSequence() - 1);
        break;
    }
  }
}

void RtpLink::SessionGone(const wxString& line) {
  if (m_gone) return;
  m_gone = true;
  announced.Withdraw();
  m_steps.Line(line);
  // What the peer sent before it went is played first.
  ReleaseDue(true);
  // The end sees the close a TCP peer's would give, and ends or reconnects as it does then.
  m_inner.Close();
  m_toEnd.clear();
  m_playout.Clear();
}

void RtpLink::NoteRefusal(const std::string& address) {
  ++m_refusalsPending;
  if (m_refusalsPending == 1) m_firstPendingRefusal = address;
  FlushRefusals(false);
}

void RtpLink::FlushRefusals(bool force) {
  if (m_refusalsPending == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && m_refusalLineWritten && now - m_lastRefusalLine < std::chrono::seconds(1)) return;
  wxString line = _("Refused connection from ") + wxString::FromUTF8(m_firstPendingRefusal);
  if (m_refusalsPending > 1) line += wxString::Format(_(" (and %d more)"), m_refusalsPending - 1);
  m_steps.Line(line);
  m_refusalsPending = 0;
  m_lastRefusalLine = now;
  m_refusalLineWritten = true;
}

bool RtpLink::Wait(SOCKET connection, bool writable, const WakeSignal* wake, int timeoutMs, SocketReadiness& found,
                   bool readable) {
  found = SocketReadiness{};
  pollfd fds[5];
  nfds_t count = 0;
  const auto add = [&](SOCKET s, short events) {
    fds[count] = {s, events, 0};
    return static_cast<int>(count++);
  };
  const int control = add(m_control.Get(), POLLIN);
  const int data = add(m_data.Get(), POLLIN);
  int inner = -1;
  if (m_inner.IsValid() && (!m_streamClosed || !m_toEnd.empty()))
    inner = add(m_inner.Get(), static_cast<short>((m_streamClosed ? 0 : POLLIN) | (m_toEnd.empty() ? 0 : POLLOUT)));
  int end = -1;
  if (connection != INVALID_SOCKET)
    end = add(connection, static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)));
  int woken = -1;
  if (wake && wake->IsValid()) woken = add(wake->Handle(), POLLIN);

  // The session's timers bound the wait; refusals held back are written within their second.
  const RtpTime now = Now();
  const RtpTime next = m_session.NextTick();
  int due = next <= now ? 0 : static_cast<int>(std::min<RtpTime>((next - now + 9) / 10, 60000));
  if (m_refusalsPending > 0) due = std::min(due, 100);
  const int timeout = timeoutMs < 0 ? due : std::min(timeoutMs, due);
  // A message from the peer that is held for its time ends the wait when it is due, to the 100 us.
  timespec until{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000L};
  if (const std::optional<RtpTime> release = m_playout.NextDue()) {
    const RtpTime left = *release <= now ? 0 : *release - now;
    if (left < static_cast<RtpTime>(timeout) * 10)
      until = timespec{static_cast<time_t>(left / 10000), static_cast<long>(left % 10000) * 100000L};
  }
  const int n = ::ppoll(fds, count, &until, nullptr);
  if (n < 0) {
    if (errno != EINTR) return false;
    ReleaseDue();
    return true;
  }

  if (n > 0) {
    if (fds[control].revents & POLLIN) ReadDatagrams(RtpPort::Control);
    if (fds[data].revents & POLLIN) ReadDatagrams(RtpPort::Data);
    if (inner >= 0 && m_inner.IsValid()) {
      if (fds[inner].revents & POLLOUT) WriteToEnd();
      if (fds[inner].revents & (POLLIN | POLLHUP | POLLERR)) ReadStream();
    }
    if (end >= 0) {
      const short events = fds[end].revents;
      if (events & POLLNVAL) {
        errno = EBADF;
        return false;
      }
      found.readable = (events & (POLLIN | POLLERR | POLLHUP)) != 0;
      found.writable = writable && (events & (POLLOUT | POLLERR)) != 0;
    }
    found.woken = woken >= 0 && (fds[woken].revents & POLLIN) != 0;
  }
  ReleaseDue();
  Apply(m_session.Tick(Now()));
  FlushRefusals(false);
  return true;
}

void RtpLink::ReadDatagrams(RtpPort port) {
  const SOCKET s = port == RtpPort::Control ? m_control.Get() : m_data.Get();
  uint8_t buffer[kDatagram];
  std::vector<RtpMidiMessage> messages;
  // A flood must not hold the cable thread: what is left waits for the next pass.
  for (int reads = 0; reads < 64; ++reads) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    const RtpEndpoint sender = EndpointOf(PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&from), length));
    const RtpSessionOutput out = m_session.PacketIn(port, sender, buffer, static_cast<size_t>(n), Now());
    Apply(out);
    if (!out.midi || m_gone) continue;
    const RtpPayloadReader::Counts before = m_reader.counts();
    messages.clear();
    m_reader.Feed(buffer, static_cast<size_t>(n), messages);
    if (m_reader.highestSequence()) m_session.NoteReceived(*m_reader.highestSequence());
    const RtpPayloadReader::Counts& after = m_reader.counts();
    if (after.lost > before.lost) {
      const auto lostNow = static_cast<unsigned long long>(after.lost - before.lost);
      const bool recovered = after.recovered > before.recovered;
      m_steps.PacketsLost(lostNow, recovered ? lostNow : 0);
      const wxString lostText = lostNow == 1 ? wxString(_("Lost 1 packet"))
                                             : wxString::Format(_("Lost %llu packets"), lostNow);
      m_steps.Line(lostText + (recovered ? _(", recovered from the journal")
                                         : _(", released what it may have left held")));
    }
    if (!m_sysex)
      messages.erase(std::remove_if(messages.begin(), messages.end(),
                                    [](const RtpMidiMessage& m) { return !m.bytes.empty() && m.bytes[0] == 0xF0; }),
                     messages.end());
    // Held until their time: the packet's timestamp mapped to our clock, plus their delta times.
    const std::optional<RtpPacketView> packet = ParseRtpPacket(buffer, static_cast<size_t>(n));
    if (packet && !messages.empty()) m_playout.Add(Now(), packet->timestamp, std::move(messages));
    ReleaseDue(m_playout.Held() > kMaxHeld);
  }
}

void RtpLink::ReleaseDue(bool all) {
  m_due.clear();
  m_playout.TakeDue(all ? ~RtpTime{0} : Now(), m_due);
  for (const RtpMidiBytes& m : m_due) {
    // An end that does not read loses what is past the bound, as before.
    if (m_toEnd.size() + m.size() > kMaxToEnd) break;
    m_toEnd.insert(m_toEnd.end(), m.begin(), m.end());
  }
  WriteToEnd();
}

void RtpLink::WriteToEnd() {
  while (!m_toEnd.empty() && m_inner.IsValid()) {
    const ssize_t n = send(m_inner.Get(), m_toEnd.data(), m_toEnd.size(), SEND_FLAGS);
    if (n <= 0) {
      // The end has closed its side (it stops, or reconnects): nothing more is for it.
      if (n < 0 && !SocketWouldBlock(SocketLastError())) m_toEnd.clear();
      return;
    }
    m_toEnd.erase(m_toEnd.begin(), m_toEnd.begin() + n);
  }
}

void RtpLink::ReadStream() {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = recv(m_inner.Get(), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && !SocketWouldBlock(SocketLastError()))) {
      m_streamClosed = true;
      return;
    }
    if (n < 0) return;
    m_items.clear();
    m_fromEnd.Feed(buffer, static_cast<size_t>(n), m_items);
    // Each message goes out at once, stamped with its time on the session's clock.
    const uint32_t now = static_cast<uint32_t>(Now());
    std::vector<RtpMidiMessage> messages;
    for (MidiStreamItem& item : m_items) {
      if (item.kind == MidiStreamItem::ShortMessage) {
        RtpMidiMessage m;
        m.time = now;
        const size_t length = ShortLength(static_cast<uint8_t>(item.packed & 0xFF));
        for (size_t i = 0; i < length; ++i) m.bytes.push_back(static_cast<uint8_t>(item.packed >> (8 * i)));
        messages.push_back(std::move(m));
      } else if (item.kind == MidiStreamItem::SysexMessage) {
        messages.push_back(RtpMidiMessage{now, RtpMidiBytes(item.bytes.begin(), item.bytes.end())});
      }
    }
    // Before the session is up, or once it has gone, there is no one to send to.
    if (messages.empty() || m_gone || m_session.state() != RtpSession::State::Up) continue;
    for (const RtpMidiBytes& packet : m_writer.Write(messages, &m_journal))
      SendTo(RtpPort::Data, m_session.peerData(), packet.data(), packet.size());
  }
}

void RtpLink::Finish() {
  // What the end wrote before it stopped goes out first.
  if (m_inner.IsValid() && !m_streamClosed) ReadStream();
  FlushRefusals(true);
  if (m_session.state() != RtpSession::State::Idle) Apply(m_session.Stop(Now()));
  m_gone = true;
  announced.Withdraw();
  m_inner.Close();
}

}  // namespace

RtpCableSetUp::RtpCableSetUp(const CableSettings& settings)
    : m_settings(settings),
      m_peerFilter(settings.peerFilter ? settings.peerFilter
                                       : std::make_shared<MidiPeerFilter>(settings.allow.utf8_string(),
                                                                          MidiPeerNames::Shared())),
      m_announcing(settings.announce, settings.bind) {}

bool RtpCableSetUp::SetUp(CableSetUpSteps& steps, CableConnection& out) {
  steps.Line(_("\n**********************\nSetting up connection\n"));
  const int port = m_settings.port;
  const bool portOk = port >= 1 && port <= 65534;
  std::unique_ptr<RtpLink> link;

  if (m_settings.server) {
    steps.Reached(CableSetUpStage::Listening);
    // Both families through one IPv6 socket unless a bind address names one; IPv4 alone on a
    // machine without IPv6.
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET6;
    bool addressOk = true;
    if (!m_settings.bind.empty()) {
      addressOk = ToAddress(m_settings.bind.utf8_string(), 0, AF_INET, address, length) ||
                  ToAddress(m_settings.bind.utf8_string(), 0, AF_INET6, address, length);
      family = address.ss_family;
    } else {
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_any;
      length = sizeof(sockaddr_in6);
    }
    OwnedSocket control, data;
    const int error = [&] {
      if (!portOk || !addressOk) return EINVAL;
      for (int attempt = 0; attempt < 2; ++attempt) {
        SetPort(address, port);
        control = BoundUdp(family, address, length);
        int e = control.IsValid() ? 0 : SocketLastError();
        if (control.IsValid()) {
          SetPort(address, port + 1);
          data = BoundUdp(family, address, length);
          e = data.IsValid() ? 0 : SocketLastError();
        }
        if (data.IsValid()) return 0;
        control.Close();
        // IPv6 switched off: IPv4 alone.
        if (attempt > 0 || !m_settings.bind.empty() ||
            (e != EAFNOSUPPORT && e != EADDRNOTAVAIL && e != EPROTONOSUPPORT))
          return e;
        address = sockaddr_storage{};
        auto* four = reinterpret_cast<sockaddr_in*>(&address);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
        family = AF_INET;
      }
      return EINVAL;
    }();
    if (!data.IsValid()) {
      steps.Line(wxString::Format(_("Cannot bind to port %d"), port));
      if (!m_settings.bind.empty() && portOk)
        steps.Line(wxString::Format(_("Address %s: %s"), m_settings.bind, wxString(std::strerror(error))));
      return false;
    }
    link = std::make_unique<RtpLink>(steps, m_settings, family, std::move(control), std::move(data),
                                      RtpSession::Role::Responder, m_peerFilter);
    steps.Line(wxString::Format(_("\n*** Waiting for an RTP-MIDI session on ports %d and %d ***\n"), port, port + 1));
    // On the network under the session's name, on the control port, for as long as the responder
    // waits and its session runs: the link withdraws it when the session ends or the cable stops.
    link->announced = m_announcing.Publish(kRtpServiceType, SessionName(m_settings), port, {}, steps);
    steps.Reached(CableSetUpStage::Accepting);
    steps.StateIs(CableState::Listening);
  } else {
    steps.Reached(CableSetUpStage::Resolving);
    steps.StateIs(CableState::Resolving);
    std::vector<HostAddress> addresses;
    if (MidiHostLookup(m_settings.host.utf8_string()).Wait(steps.Wake(), [&steps] { return steps.StopRequested(); },
                                                           addresses) != MidiHostLookup::Result::Found) {
      steps.Line(wxString::Format(_("Cannot resolve hostname %s"), m_settings.host));
      return false;
    }
    HostAddress& target = addresses.front();
    SetPort(reinterpret_cast<sockaddr_storage&>(target.address), port);
    const PeerEndpoint reached = PeerEndpoint::Of(reinterpret_cast<const sockaddr*>(&target.address), target.length);
    const wxString cannot = wxString::Format(_("Cannot connect to port %i on %s (%s)"), port, m_settings.host,
                                             wxString::FromUTF8(reached.Text()));
    const int family = target.address.ss_family;
    // A pair of ports of its own: an even control port with the data port next to it, as peers
    // expect (some tell the two apart by the parity of the port they send to, and would answer
    // an invitation from an odd port from their data port).
    OwnedSocket control, data;
    for (int tries = 0; tries < 50 && !data.IsValid() && portOk; ++tries) {
      sockaddr_storage any{};
      any.ss_family = static_cast<sa_family_t>(family);
      const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      control = BoundUdp(family, any, length);
      if (!control.IsValid()) break;
      const int own = PortOf(control.Get());
      if (own <= 0 || own >= 65535 || (own % 2 != 0 && tries < 49)) continue;
      SetPort(any, own + 1);
      data = BoundUdp(family, any, length);
      if (!data.IsValid() && tries == 49) {
        SetPort(any, 0);
        data = BoundUdp(family, any, length);
      }
    }
    if (!data.IsValid()) {
      steps.Line(cannot);
      return false;
    }
    steps.Reached(CableSetUpStage::Connecting);
    steps.StateIs(CableState::Connecting);
    link = std::make_unique<RtpLink>(steps, m_settings, family, std::move(control), std::move(data),
                                      RtpSession::Role::Initiator, nullptr);
    link->peerControl = EndpointOf(reached);
    link->Apply(link->Session().Start(link->peerControl, Now()));
  }

  // The session's handshake, in waits that end at once on a stop.
  while (!link->up) {
    if (steps.StopRequested()) return false;
    // A responder whose joining peer never came to the data port waits for the next invitation.
    if (m_settings.server) link->lost = false;
    if (link->refusedByPeer || link->lost) {
      steps.Line(wxString::Format(_("Cannot connect to port %i on %s (%s)"), port, m_settings.host,
                                  wxString::FromUTF8(link->peerControl.host)));
      steps.Line(link->refusedByPeer ? _("The peer refused the invitation") : _("The peer did not answer the invitation"));
      return false;
    }
    SocketReadiness found;
    if (!link->Wait(INVALID_SOCKET, false, &steps.Wake(), kSetUpStepMs, found, false)) {
      steps.Line(_("Cannot accept client connection now"));
      return false;
    }
    if (found.woken) steps.Wake().Clear();
  }
  link->FlushRefusals(true);

  out.socket = link->TakeEndSide();
  if (!out.socket.IsValid()) {
    steps.Line(_("Cannot create a socket.\n"));
    return false;
  }
  const RtpEndpoint peer = m_settings.server ? link->Session().peerData() : link->peerControl;
  out.peer = PeerOf(RtpEndpoint{peer.host, static_cast<uint16_t>(m_settings.server ? peer.port - 1 : peer.port)});
  if (m_settings.server)
    steps.Line(_("Accepted connection from ") + wxString::FromUTF8(out.peer.Text()) +
               wxString::Format(_(" on port %d"), out.peer.Port()));
  steps.Line(wxString::Format(_("RTP-MIDI session with \"%s\""), wxString::FromUTF8(link->peerName)));
  out.link = std::move(link);
  return true;
}
