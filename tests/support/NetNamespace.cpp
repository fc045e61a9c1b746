// NetNamespace.cpp
// A network namespace of the test's own, with nothing but its loopback.
#include "NetNamespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

// Creates a separate network namespace, keeps it alive through an open descriptor, and changes its
// loopback in two ways. Flags and packet size are set by ioctl on a socket made inside, so the
// calling thread stays where it is. Queueing, drop counts and addresses go through the tc and ip
// programs, spawned while an Inside guard holds the calling thread in the namespace. A thread that
// entered and cannot return home ends the process, since its later sockets would land in the wrong
// network.
extern char** environ;

// ---------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------

namespace {

// The calling thread's own network namespace (not the process's: threads may differ).
int OpenThreadNamespace() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------

NetNamespace::NetNamespace() {
  const int home = OpenThreadNamespace();
  if (home < 0) {
    m_why = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    m_why = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
    close(home);
    return;
  }
  // After unshare the same path names the new namespace; this descriptor keeps it in existence
  // once the thread has gone home.
  m_namespace = OpenThreadNamespace();
  m_control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Back home first: the thread must not stay inside whatever happens next.
  if (setns(home, CLONE_NEWNET) != 0) std::abort();
  close(home);
  // A new namespace starts with its loopback down. This runs from home and still reaches the right
  // loopback, through m_control.
  if (m_namespace < 0 || m_control < 0 || !SetLoopback(true)) {
    m_why = "cannot set up the namespace's loopback";
    if (m_namespace >= 0) close(m_namespace);
    // Makes Ok() false and keeps the destructor from closing the descriptor twice; m_control is
    // left for the destructor.
    m_namespace = -1;
  }
}

bool NetNamespace::Required() {
  const char* ci = std::getenv("CI");
  // An empty CI variable counts as unset.
  return ci && *ci && geteuid() == 0;
}

NetNamespace::~NetNamespace() {
  if (m_control >= 0) close(m_control);
  if (m_namespace >= 0) close(m_namespace);
}

NetNamespace::Inside::Inside(const NetNamespace& ns) : m_home(OpenThreadNamespace()) {
  // If any step fails the thread has not moved, and the destructor then only closes m_home.
  m_entered = m_home >= 0 && ns.m_namespace >= 0 && setns(ns.m_namespace, CLONE_NEWNET) == 0;
}

NetNamespace::Inside::~Inside() {
  if (m_entered && setns(m_home, CLONE_NEWNET) != 0) std::abort();
  if (m_home >= 0) close(m_home);
}

bool NetNamespace::SetLoopback(bool up) const {
  // The socket was made inside, so the request goes to the namespace's loopback from any thread.
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that only IFF_UP changes and the others are written back as
  // they were.
  if (ioctl(m_control, SIOCGIFFLAGS, &request) != 0) return false;
  if (up)
    request.ifr_flags |= IFF_UP;
  else
    request.ifr_flags &= ~IFF_UP;
  return ioctl(m_control, SIOCSIFFLAGS, &request) == 0;
}

bool NetNamespace::SetLoopbackMtu(int bytes) const {
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_mtu = bytes;
  return ioctl(m_control, SIOCSIFMTU, &request) == 0;
}

bool NetNamespace::ShapeLoopback(const std::string& qdisc) const {
  std::vector<std::string> args = {"qdisc", "replace", "dev", "lo", "root"};
  std::istringstream words(qdisc);
  // Splits at white space, without quoting: "tbf rate 1mbit" becomes three arguments.
  for (std::string w; words >> w;) args.push_back(w);
  return RunTc(args, nullptr);
}

long NetNamespace::LoopbackDrops() const {
  // "... Sent 1234 bytes 56 pkt (dropped 7, overlimits 8 requeues 0) ..."
  std::string output;
  if (!RunTc({"-s", "qdisc", "show", "dev", "lo"}, &output)) return -1;
  const size_t at = output.find("dropped ");
  if (at == std::string::npos) return -1;
  // Skips the 8 characters of "dropped "; atol stops at the comma, so the sample above gives 7.
  return std::atol(output.c_str() + at + 8);
}

bool NetNamespace::AddLoopbackAddress(const std::string& cidr) const {
  return RunTool("ip", {"address", "add", cidr, "dev", "lo"}, nullptr);
}

bool NetNamespace::RemoveLoopbackAddress(const std::string& cidr) const {
  return RunTool("ip", {"address", "del", cidr, "dev", "lo"}, nullptr);
}

bool NetNamespace::RunTc(const std::vector<std::string>& args, std::string* output) const {
  return RunTool("tc", args, output);
}

bool NetNamespace::RunTool(const std::string& program, const std::vector<std::string>& args,
                           std::string* output) const {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output lacks close-on-exec, so the tool keeps it while both original
  // pipe ends close at its exec.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int spawned;
  {
    Inside inside(*this);   // the tool, started from this thread, works in the namespace
    spawned = inside.Ok() ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading: while this process held a write end, read would never report the
  // end.
  close(pipeEnds[1]);
  std::string text;
  char buffer[1024];
  // Drains the pipe before waiting, as a tool blocked on a full pipe would never exit.
  for (ssize_t n; spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(pipeEnds[0]);
  if (spawned != 0) return false;
  if (output) *output = text;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
