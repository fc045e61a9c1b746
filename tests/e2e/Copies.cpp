// Copies.cpp
// End-to-end tests: copies of the program run as child processes.
#include "Copies.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/MidiServices.h"

// Runs the program as child processes and gives tests the means to observe them from outside.
// Building a Copy spawns the process with its output sent to a log; polling it then notices and
// reaps its exit, and the saved wait status is what the report of its end is made from. The free
// functions look at the machine instead: loopback ports, the kernel's TCP tables and JACK's port
// connections.
extern char** environ;

namespace copies {

Copy::Copy(const std::string& name, const std::vector<std::string>& args, const std::string& dir)
    : m_name(name), m_log(dir + "/" + name + ".log") {
  // A copy's client pages look for cables on the network: never through the machine's own daemon
  // (it would ask the machine's network), only through a namespace's of the test's own.
  if (!getenv("WIRROW_AVAHI_ADDRESS")) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wirrow-test-bus", 1);
  std::vector<std::string> argv = {WIRROW_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointers are taken only once argv is complete, since growing it could move the strings; the
  // closing null ends the list for posix_spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so standard error joins the log already opened as descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&m_pid, WIRROW_PROGRAM, &actions, nullptr, cargv.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

// The wait after SIGKILL reaps the child, so no zombie outlives the object.
Copy::~Copy() {
  if (m_pid > 0 && !m_ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
  }
}

bool Copy::Running() {
  if (m_pid <= 0 || m_ended) return false;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That call
  // reaps it, and m_ended then keeps later signals from a pid the system may have reused.
  if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_ended = true;
  return !m_ended;
}

void Copy::Signal(int signal) const {
  if (m_pid > 0 && !m_ended) kill(m_pid, signal);
}

bool Copy::WaitForExit(Seconds deadline) {
  return WaitFor([&] { return !Running(); }, deadline);
}

// Reads only what Running has recorded: an exit not yet polled for still reads "still running".
std::string Copy::HowItEnded() const {
  if (!m_ended) return "still running";
  if (WIFEXITED(m_status)) return "exit code " + std::to_string(WEXITSTATUS(m_status));
  if (WIFSIGNALED(m_status)) return "signal " + std::to_string(WTERMSIG(m_status));
  return "status " + std::to_string(m_status);
}

std::string Copy::Output() const {
  std::ifstream in(m_log);
  std::ostringstream text;
  text << in.rdbuf();
  return "--- output of the " + m_name + " copy:\n" + text.str() + "---\n";
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

bool Listening(int port) {
  // Lines of "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT, state 0A = listen.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // For example, 0100007F:1F90 with state 0A matches port 8080, as hexadecimal 1F90 is 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "0A") return true;
    }
  }
  return false;
}


int Connections(const std::string& port) {
  static jack_client_t* client = jack_client_open("two-copies-test", JackNoStartServer, nullptr);
  if (client == nullptr) return -1;
  jack_port_t* handle = jack_port_by_name(client, port.c_str());
  // Zero means the port exists unconnected; -1 means no such port or no JACK client.
  return handle ? jack_port_connected(handle) : -1;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace copies
