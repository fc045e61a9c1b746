// MidiPeerNames.h
// The addresses of the host names in allowed-peers lists, looked up on a thread of their own so that
// no cable thread ever waits on a name server.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/MidiPeerAddress.h"

// Each name's last answer, kept for a few seconds and then asked again. A cable thread only reads
// what is kept: a name never answered yet holds no address (its peer is refused, as it would be if
// the name did not resolve), and an answer past its life is still used while a fresh one is asked
// for. A name server that hangs therefore delays no peer and no Disconnect; it only keeps a name's
// answer from changing until it answers. Names are looked up one at a time, in the order asked.
class MidiPeerNames {
public:
  using Clock = std::chrono::steady_clock;
  // The addresses a name resolves to, every family, in the resolver's order; none when it does
  // not resolve. Called on the look-up thread only.
  using Resolver = std::function<std::vector<PeerAddress>(const std::string& name)>;

  // The system's own look-up (getaddrinfo, any family).
  static std::vector<PeerAddress> ResolveWithSystem(const std::string& name);
  // The one the program's cables share. Never destroyed: a look-up still hanging when the program
  // ends must not hold up its exit.
  static MidiPeerNames& Shared();

  explicit MidiPeerNames(Resolver resolve = ResolveWithSystem);
  // Stops the look-up thread and waits for it: tests end their resolvers' waits first.
  ~MidiPeerNames();
  MidiPeerNames(const MidiPeerNames&) = delete;
  MidiPeerNames& operator=(const MidiPeerNames&) = delete;

  // Any thread; returns at once. The name's last answer (none when it has none yet); asks for a
  // fresh one when there is none or it is older than its life at `now`.
  std::vector<PeerAddress> Addresses(const std::string& name, Clock::time_point now);
  // Any thread; returns at once. Asks for the names' answers now, so that they are there before
  // the first peer comes (a list was just set).
  void LookUpSoon(const std::vector<std::string>& names, Clock::time_point now);
  // Any thread. Waits until no look-up is asked for or under way, at most `limit`; false when one
  // still is. For tests, which then read answers they know are there.
  bool WaitUntilIdle(std::chrono::milliseconds limit);
  // How long an answer is trusted: long enough that a burst of peers costs one look-up, short
  // enough that a host that moved is followed within seconds.
  static constexpr std::chrono::seconds kAnswerLife{5};

private:
  struct Answer {
    std::vector<PeerAddress> addresses;
    Clock::time_point at{};
    bool answered = false;
    bool asked = false;   // waiting in m_queue or being looked up
  };
  // Under m_lock. Queues a look-up of `name` dated `now` unless one is asked already.
  void AskLocked(const std::string& name, Answer& answer, Clock::time_point now);
  void Run();

  Resolver m_resolve;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, Answer> m_answers;
  // Names to look up and the time their answer is dated with (the time of the asking, so that an
  // answer is as old as the question that wanted it).
  std::deque<std::pair<std::string, Clock::time_point>> m_queue;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;
};
