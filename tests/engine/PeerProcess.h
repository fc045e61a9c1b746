// PeerProcess.h
// A cable's peer in a child process of the test, so that the test can kill it outright.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The test program runs itself again as the peer (argument "--peer"), so the child starts clean:
// no thread, no JACK client, no sanitizer state of the parent. The peer tells the test how far it
// got by writing one word a line to its standard output, which the test reads through a pipe.
//
// Peer commands (after "--peer"):
//   send PORT HEX       connect to 127.0.0.1:PORT, send the bytes (hex, no blanks) in one write,
//                       say "sent" and wait to be killed
//   read PORT COUNT     connect to 127.0.0.1:PORT with a small receive window, read COUNT bytes,
//                       say "read" and wait to be killed without reading more
class PeerProcess {
public:
  // Test thread. Starts the peer; Ok() is false when it could not be started.
  explicit PeerProcess(const std::vector<std::string>& command);
  // Kills the peer if it still runs.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Ok() const { return m_pid > 0; }
  // True once the peer has said `word`; false when it did not by the deadline or ended first.
  bool WaitForWord(const std::string& word, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends SIGKILL and waits until the process is gone. True when it died of that signal.
  bool Kill();

private:
  pid_t m_pid = -1;
  int m_output = -1;     // read end of the pipe on the peer's standard output
  std::string m_heard;   // what the peer said so far
};

// The child's side: runs a peer command; `argv` starts after "--peer". Returns the exit status.
int RunPeer(int argc, char** argv);

// In a test program's main: runs the peer and returns true when the arguments ask for one.
bool RunAsPeer(int argc, char** argv, int* status);
