// MidiPeerNames.cpp
// Host names of allowed-peers lists, looked up on a thread of their own.
#include "engine/MidiPeerNames.h"

#include "platform/Socket.h"

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

std::vector<PeerAddress> MidiPeerNames::ResolveWithSystem(const std::string& name) {
  std::vector<PeerAddress> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  // On failure there is no list to free, and the name simply has no addresses.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0) return addresses;
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    const PeerAddress address = PeerAddressOf(*a->ai_addr);
    if (address.family != 0) addresses.push_back(address);
  }
  freeaddrinfo(answer);
  return addresses;
}

MidiPeerNames& MidiPeerNames::Shared() {
  static MidiPeerNames* shared = new MidiPeerNames;
  return *shared;
}

// Members are built in declaration order and m_thread is declared last, so the lock, queue and
// flags exist before Run touches them.
MidiPeerNames::MidiPeerNames(Resolver resolve) : m_resolve(std::move(resolve)), m_thread([this] { Run(); }) {}

MidiPeerNames::~MidiPeerNames() {
  {
    // Setting the flag under the lock keeps Run from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void MidiPeerNames::AskLocked(const std::string& name, Answer& answer, Clock::time_point now) {
  // The flag stays set until Run stores the answer, so a burst of peers queues a name once.
  if (answer.asked) return;
  answer.asked = true;
  m_queue.emplace_back(name, now);
  // WaitUntilIdle sleeps on the same condition variable, so waking a single thread could miss Run.
  m_changed.notify_all();
}

std::vector<PeerAddress> MidiPeerNames::Addresses(const std::string& name, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_lock);
  Answer& answer = m_answers[name];
  // An answer dated 10 s is used as is at 14 s; from 15 s on a new look-up is queued, while the
  // old addresses are still returned below.
  if (!answer.answered || now - answer.at >= kAnswerLife) AskLocked(name, answer, now);
  return answer.addresses;
}

void MidiPeerNames::LookUpSoon(const std::vector<std::string>& names, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const std::string& name : names) {
    Answer& answer = m_answers[name];
    if (!answer.answered || now - answer.at >= kAnswerLife) AskLocked(name, answer, now);
  }
}

bool MidiPeerNames::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Run empties the queue before it resolves, so m_busy has to cover the look-up under way.
  return m_changed.wait_for(lock, limit, [this] { return m_queue.empty() && !m_busy; });
}

void MidiPeerNames::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
    // Tested before the queue is read: names still waiting at a stop are dropped.
    if (m_stop) return;
    // Copied, since pop_front destroys the element and the name is used after the lock is
    // released.
    const auto [name, askedAt] = m_queue.front();
    m_queue.pop_front();
    m_busy = true;
    lock.unlock();
    // The only wait on a name server in the program, and nobody waits on it.
    std::vector<PeerAddress> addresses = m_resolve(name);
    lock.lock();
    Answer& answer = m_answers[name];
    // A failed look-up stores an empty list, replacing addresses that worked before.
    answer.addresses = std::move(addresses);
    answer.at = askedAt;
    answer.answered = true;
    answer.asked = false;
    m_busy = false;
    m_changed.notify_all();
  }
}
