// NetNamespace.h
// A network namespace of the test's own, with nothing but its loopback: a path the test can drop,
// bring back or slow down without touching the machine's network.
#pragma once
#include <string>
#include <vector>

// Needs root. The namespace lives as long as the object and every socket made inside it; nothing
// in it reaches the machine's network, and nothing is left behind when the test ends, however it
// ends (no name is registered).
class NetNamespace {
public:
  // Test thread. Makes the namespace and brings its loopback up; Ok() tells whether it could.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool Ok() const { return m_namespace >= 0; }
  // Whether a test that cannot make a namespace fails rather than skips: in CI (the variable CI
  // set) and as root, where it can only fail for a fault of the machine or of this class.
  static bool Required();
  // Why the namespace could not be made.
  const std::string& Why() const { return m_why; }

  // While one lives, the calling thread works inside the namespace: the sockets it makes and the
  // threads it starts (cable threads included) belong there, and 127.0.0.1 is the namespace's own.
  class Inside {
  public:
    explicit Inside(const NetNamespace& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool Ok() const { return m_entered; }

  private:
    int m_home;
    bool m_entered = false;
  };

  // Any thread. Takes the loopback down (every packet on it is dropped silently, neither end is
  // told) or brings it back. True on success.
  bool SetLoopback(bool up) const;
  // Any thread. Sets the loopback's largest packet, so that it carries segments of an ordinary
  // network. True on success.
  bool SetLoopbackMtu(int bytes) const;
  // Test thread. Replaces the loopback's queueing with `qdisc`, e.g. "tbf rate 1mbit burst 2000
  // limit 1600", through the system's tc. True on success.
  bool ShapeLoopback(const std::string& qdisc) const;
  // Test thread. The packets the loopback's queueing has dropped so far, or -1 when tc cannot say.
  long LoopbackDrops() const;
  // Test thread. Gives the namespace's loopback one more address, such as "10.200.0.1/32": a
  // second address of the "machine" that only this namespace has. True on success.
  bool AddLoopbackAddress(const std::string& cidr) const;
  // Test thread. Takes such an address away again: what arrives for it is dropped without a
  // reply, and the sockets that used it are not told, as with a computer that lost its power or
  // its network. True on success.
  bool RemoveLoopbackAddress(const std::string& cidr) const;

private:
  // Runs tc with `args` in the namespace; its standard output goes to `output` when given.
  bool RunTc(const std::vector<std::string>& args, std::string* output) const;
  // Runs `program` (tc, ip) with `args` in the namespace, as RunTc does.
  bool RunTool(const std::string& program, const std::vector<std::string>& args, std::string* output) const;

  int m_namespace = -1;   // the namespace, held open
  int m_control = -1;     // a socket made inside, for the loopback's flags
  std::string m_why;
};

// In a test (or its SetUp): skips it, saying why, when `ns` could not be made; fails it instead
// where a namespace is required (NetNamespace::Required), so that CI never passes by skipping.
#define WIRROW_SKIP_WITHOUT_NAMESPACE(ns)                                                       \
  do {                                                                                          \
    if (!(ns).Ok()) {                                                                           \
      if (NetNamespace::Required()) FAIL() << "CI runs as root but: " << (ns).Why();            \
      GTEST_SKIP() << (ns).Why();                                                               \
    }                                                                                           \
  } while (0)
