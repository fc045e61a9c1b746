// JackRestart.h
// Test support: a JACK server that a test stops and starts again, ports of the test under fixed
// names that it makes again afterwards, and the test program run as a child process against it.
//
// libjack keeps state per process, and the program's JACK client is the process's, so a test that
// restarts a server runs its half in a child process of its own (the test program with a filter),
// whose JACK_DEFAULT_SERVER names a private server that the child starts itself.
#pragma once
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace jack_restart {

// A JACK port of the test under a fixed whole name ("restart-keys:out"), which the test makes
// again after the server restarts (the probe's client names count up). An output plays one note
// per Play; an input counts the events that reach it.
class FixedPort {
public:
  FixedPort(const std::string& client, bool output) : m_output(output) {
    m_client = jack_client_open(client.c_str(), JackNoStartServer, nullptr);
    if (m_client == nullptr) return;
    m_port = jack_port_register(m_client, output ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                                output ? JackPortIsOutput : JackPortIsInput, 0);
    jack_set_process_callback(m_client, OnProcess, this);
    if (m_port == nullptr || jack_activate(m_client) != 0) return;
    m_name = jack_port_name(m_port);
  }
  // libjack crashes closing a client whose server has gone: such a client is left.
  ~FixedPort() {
    if (m_client != nullptr && !m_abandoned) jack_client_close(m_client);
  }
  void Abandon() { m_abandoned = true; }
  const std::string& Name() const { return m_name; }
  void Play() { m_pending.fetch_add(1); }
  int Received() const { return m_received.load(); }

private:
  static int OnProcess(jack_nframes_t frames, void* data) {
    auto* self = static_cast<FixedPort*>(data);
    void* buffer = jack_port_get_buffer(self->m_port, frames);
    if (!self->m_output) {
      self->m_received.fetch_add(int(jack_midi_get_event_count(buffer)));
      return 0;
    }
    jack_midi_clear_buffer(buffer);
    if (self->m_pending.load() > 0) {
      self->m_pending.fetch_sub(1);
      const jack_midi_data_t note[3] = {0x90, 0x3C, 0x40};
      jack_midi_event_write(buffer, 0, note, 3);
    }
    return 0;
  }
  const bool m_output;
  jack_client_t* m_client = nullptr;
  jack_port_t* m_port = nullptr;
  std::string m_name;
  bool m_abandoned = false;
  std::atomic<int> m_pending{0};
  std::atomic<int> m_received{0};
};

// The private server of the child: started (it dies with the child), killed, started again.
class PrivateServer {
public:
  explicit PrivateServer(std::string scrub) : m_scrub(std::move(scrub)) { Start(); }
  ~PrivateServer() { Kill(); }
  bool Start() {
    // The place of a killed server in JACK's table of servers is freed first.
    std::system(("python3 " + m_scrub).c_str());
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execlp("jackd", "jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024", (char*)nullptr);
      _exit(127);
    }
    // A start has no event to wait on: ask until a client is taken.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (jack_client_t* client = jack_client_open("wait", JackNoStartServer, nullptr)) {
        jack_client_close(client);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The server is left to die with the process (it was started so), after the program's client
  // has closed among the exit handlers: a server killed under an open client leaves its threads
  // unjoined, which the thread checker reports.
  void LeaveToTheEnd() { m_pid = 0; }
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }

private:
  const std::string m_scrub;   // scripts/jack-registry-scrub
  pid_t m_pid = 0;
};

// What a program run by a test printed and how it ended.
struct ChildRun {
  bool finished = false;   // false: killed after the deadline
  int status = 0;
  std::string out, err;
};

// Runs `argv` with the test's environment, JACK_DEFAULT_SERVER replaced by `server` and `extra`
// added, and collects its output until it ends or `deadline` passes.
inline ChildRun RunChild(std::vector<std::string> argv, const std::string& server,
                  const std::vector<std::string>& extra, std::chrono::seconds deadline) {
  ChildRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "JACK_DEFAULT_SERVER=", 20) != 0) env.push_back(*e);
  env.push_back("JACK_DEFAULT_SERVER=" + server);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t child;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  std::string* text[2] = {&run.out, &run.err};
  const auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[512];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) text[i]->append(chunk, size_t(n));
      else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  run.finished = open == 0;
  if (!run.finished) kill(child, SIGKILL);
  waitpid(child, &run.status, 0);
  close(out[0]);
  close(err[0]);
  return run;
}

}  // namespace jack_restart
