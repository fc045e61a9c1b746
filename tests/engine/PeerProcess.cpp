// PeerProcess.cpp
// A cable's peer in a child process of the test, so that the test can kill it outright.
#include "PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

// Starts the running program again as a child with "--peer" in front of the command, and reads the
// child's standard output through a pipe. In the parent, the constructor spawns, WaitForWord
// collects lines until the wanted one is there, and Kill or the destructor ends and reaps the
// child. In the child, main must call RunAsPeer, which hands the rest of the arguments to RunPeer.
// A peer command that succeeds says its word and then blocks until it is killed, so RunPeer
// returns only on failure, with exit status 2, 3 or 4.
extern char** environ;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The peer's connection to 127.0.0.1:port, with the given receive buffer (0: the system's).
int ConnectPeer(int port, int receiveBuffer);
bool ParseHex(const char* text, std::vector<unsigned char>* bytes);
void Say(const char* word);
// Waits to be killed.
[[noreturn]] void WaitForTheEnd();

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

PeerProcess::PeerProcess(const std::vector<std::string>& command) {
  int pipeEnds[2];
  // Both ends are close-on-exec, so the child keeps only the copy that dup2 makes on its standard
  // output.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/proc/self/exe", "--peer"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) == 0) m_pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end: as long as it is open, read would never report the end
  // of the output after the peer dies.
  close(pipeEnds[1]);
  m_output = pipeEnds[0];
}

PeerProcess::~PeerProcess() {
  if (m_pid > 0) Kill();
  if (m_output >= 0) close(m_output);
}

bool PeerProcess::WaitForWord(const std::string& word, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string line = word + "\n";
  // What was heard is kept, not consumed, so a word that came in during an earlier wait is found
  // at once. The newline in the search keeps a half-received word from matching.
  while (m_heard.find(line) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_output < 0) return false;
    pollfd p{m_output, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buffer[256];
    const ssize_t n = read(m_output, buffer, sizeof buffer);
    if (n <= 0) return false;   // the peer ended
    m_heard.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool PeerProcess::Kill() {
  if (m_pid <= 0) return false;
  kill(m_pid, SIGKILL);
  int status = 0;
  const pid_t reaped = waitpid(m_pid, &status, 0);
  // Forgetting the pid after reaping keeps a second Kill, or the destructor, from signalling a
  // process that has since been given the same number.
  m_pid = -1;
  return reaped > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool RunAsPeer(int argc, char** argv, int* status) {
  // For "prog --peer send 5004 903c64" argc is 5, and RunPeer gets 3 arguments starting at "send".
  if (argc < 2 || std::strcmp(argv[1], "--peer") != 0) return false;
  *status = RunPeer(argc - 2, argv + 2);
  return true;
}

int RunPeer(int argc, char** argv) {
  // A peer whose test died goes with it instead of waiting for ever.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc == 3 && std::strcmp(argv[0], "send") == 0) {
    std::vector<unsigned char> bytes;
    if (!ParseHex(argv[2], &bytes)) return 2;
    const int s = ConnectPeer(std::atoi(argv[1]), 0);
    if (s < 0) return 3;
    size_t sent = 0;
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    while (sent < bytes.size()) {
      const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 4;
      sent += static_cast<size_t>(n);
    }
    Say("sent");
    WaitForTheEnd();
  }
  if (argc == 3 && std::strcmp(argv[0], "read") == 0) {
    // A small window keeps the cable's side of the connection small, so it fills soon.
    const int s = ConnectPeer(std::atoi(argv[1]), 4096);
    if (s < 0) return 3;
    long left = std::atol(argv[2]);
    char buffer[512];
    while (left > 0) {
      // Never asks for more than is left, so exactly COUNT bytes are taken and the rest stays
      // unread in the socket.
      const ssize_t n = recv(s, buffer, std::min(sizeof buffer, static_cast<size_t>(left)), 0);
      if (n <= 0) return 4;
      left -= n;
    }
    Say("read");
    WaitForTheEnd();
  }
  std::fprintf(stderr, "unknown peer command\n");
  return 2;
}

namespace {

int ConnectPeer(int port, int receiveBuffer) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Set before connect, because TCP settles the window scale during the handshake.
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

bool ParseHex(const char* text, std::vector<unsigned char>* bytes) {
  const size_t length = std::strlen(text);
  if (length % 2 != 0) return false;
  // Takes two digits at a time: "903c64" gives 0x90, 0x3c, 0x64. An odd length is refused before
  // anything is stored.
  for (size_t i = 0; i < length; i += 2) {
    unsigned value = 0;
    if (std::sscanf(text + i, "%2x", &value) != 1) return false;
    bytes->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

void Say(const char* word) {
  std::printf("%s\n", word);
  // Standard output is fully buffered on a pipe, so without the flush the word would stay in the
  // child while it waits.
  std::fflush(stdout);
}

void WaitForTheEnd() {
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace
