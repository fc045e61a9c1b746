// RtpNodePeer.h
// The network MIDI peer no one here wrote (npm's rtpmidi, run by rtpmidi_peer.js) as a child
// process of a test, and the pair of UDP ports the tests take on loopback.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/RtpSession.h"

extern char** environ;

namespace rtp_peer {

// The package's folder, or empty with `why` set.
std::string FindRtpmidi(std::string& why);
RtpTime Now();

// The session's two UDP sockets on 127.0.0.1: control on an even port N, data on N + 1 (the peer
// under test picks its socket by the parity of the port it sends to).
class UdpPair {
public:
  bool Open();
  ~UdpPair();
  int control = -1, data = -1;
  uint16_t port = 0;
};

// An even port whose pair was free a moment ago, for the node peer to take.
uint16_t FreeEvenPort();

// The node peer as a child process; its lines starting "@@ " are kept, without the mark.
class NodePeer {
public:
  bool Start(const std::string& moduleDir, uint16_t port, const std::vector<std::string>& more);
  ~NodePeer();
  int fd() const { return m_fd; }
  void Read();
  bool Said(const std::string& line) const;
  size_t Count(const std::string& prefix) const;
  std::string Transcript() const;
  std::vector<std::string> lines;

private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_partial;
};

inline std::string FindRtpmidi(std::string& why) {
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    why = "node is not installed (scripts/install-deps installs it)";
    return "";
  }
  const char* env = std::getenv("WIRROW_RTPMIDI_DIR");
  const std::string dir = env && *env ? env : std::string(WIRROW_SOURCE_DIR) + "/build/npm/node_modules/rtpmidi";
  if (access((dir + "/package.json").c_str(), R_OK) != 0) {
    why = "npm's rtpmidi is not at " + dir + " (scripts/install-deps installs it; WIRROW_RTPMIDI_DIR names another copy)";
    return "";
  }
  return dir;
}

inline RtpTime Now() {
  using namespace std::chrono;
  return static_cast<RtpTime>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 100);
}

inline int BoundUdp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

inline bool UdpPair::Open() {
  for (int tries = 0; tries < 100; ++tries) {
    const int c = BoundUdp(0);
    if (c < 0) return false;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(c, reinterpret_cast<sockaddr*>(&a), &length);
    const uint16_t p = ntohs(a.sin_port);
    const int d = p % 2 == 0 && p < 65535 ? BoundUdp(static_cast<uint16_t>(p + 1)) : -1;
    if (d < 0) {
      close(c);
      continue;
    }
    control = c;
    data = d;
    port = p;
    return true;
  }
  return false;
}

inline UdpPair::~UdpPair() {
  if (control >= 0) close(control);
  if (data >= 0) close(data);
}

inline uint16_t FreeEvenPort() {
  UdpPair pair;
  return pair.Open() ? pair.port : 0;
}

inline bool NodePeer::Start(const std::string& moduleDir, uint16_t port, const std::vector<std::string>& more) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> args = {"node", std::string(WIRROW_SOURCE_DIR) + "/tests/engine/rtpmidi_peer.js",
                                   moduleDir, std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    m_pid = -1;
    return false;
  }
  m_fd = fds[0];
  fcntl(m_fd, F_SETFL, O_NONBLOCK);
  return true;
}

inline NodePeer::~NodePeer() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) close(m_fd);
}

inline void NodePeer::Read() {
  char buffer[4096];
  ssize_t n;
  while ((n = read(m_fd, buffer, sizeof buffer)) > 0) {
    m_partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = m_partial.find('\n')) != std::string::npos) {
      const std::string line = m_partial.substr(0, end);
      m_partial.erase(0, end + 1);
      if (line.rfind("@@ ", 0) == 0) lines.push_back(line.substr(3));
    }
  }
}

inline bool NodePeer::Said(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline size_t NodePeer::Count(const std::string& prefix) const {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline std::string NodePeer::Transcript() const {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

}  // namespace rtp_peer
