// NetServices.h
// Services announced and found on the local network (DNS-SD over multicast DNS), as the program
// sees them: an announcer that publishes any service type, and a browser that follows one type.
// The machine's Avahi daemon does the work (NetServicesAvahi.cpp); nothing else names it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Publishes services on the local network for as long as they are not withdrawn. Each entry is
// announced under its own name; should another machine hold that name already, the entry is
// renamed the usual way ("Cable 1 on studio #2") without a word.
//
// Any thread, every call; the work is done on the announcer's own thread. Without a daemon the
// entries wait and go out once it runs; a daemon that goes away and comes back gets them again.
class ServiceAnnouncer {
public:
  using Handle = std::uint64_t;
  static constexpr Handle kNoHandle = 0;
  static constexpr int kEveryInterface = 0;   // interface indexes start at 1

  virtual ~ServiceAnnouncer() = default;
  // Announces `name` as a service of `type` ("_wirrow._tcp", "_apple-midi._udp") on `port`, with
  // a TXT record of "key=value" strings, on the interface of index `interfaceIndex` only, or on
  // every interface the daemon serves when it is kEveryInterface. Returns the handle to withdraw it
  // with, or kNoHandle when it cannot be announced at all (no system bus, a name or type the
  // daemon would refuse). `problem`, when given, is set to why it is not on the network now (empty
  // when it went to the daemon).
  virtual Handle Publish(const std::string& type, const std::string& name, int port,
                         const std::vector<std::string>& txt, int interfaceIndex, std::string* problem) = 0;
  // Withdraws what Publish announced; kNoHandle and unknown handles do nothing.
  virtual void Withdraw(Handle handle) = 0;
};

// The announcer of the machine's daemon. Never null; connects to the daemon when first made.
std::shared_ptr<ServiceAnnouncer> MakeServiceAnnouncer();

// A service the browser found and resolved.
struct FoundService {
  std::string key;       // the same for every report of one entry (interface, protocol, name)
  std::string name;      // as announced: "Cable 3 on studio"
  std::string hostName;  // the announcing host's name on the local network: "studio.local"
  std::string address;   // "192.168.1.20", "fe80::1%eth0" (link-local with its interface)
  int port = 0;
  std::vector<std::string> txt;  // "key=value" strings
  bool ipv6 = false;
};

// What a browser reports. Called on the browser's own thread (or, for the first state, on the
// thread that makes the browser): every call returns soon, and never calls into the browser.
class ServiceBrowserListener {
public:
  // A service was found, or its address or port changed: the entry of that key is replaced.
  virtual void ServiceFound(const FoundService& service) = 0;
  // The service of that key went away.
  virtual void ServiceGone(const std::string& key) = 0;
  // Whether the daemon can be asked now; when not, why not, as a sentence for the user.
  virtual void BrowsingState(bool available, const std::string& why) = 0;

protected:
  ~ServiceBrowserListener() = default;
};

// Follows the services of one type. Browsing only asks: it announces nothing. Destroying it stops
// it; once the destructor has returned, the listener is called no more.
class ServiceBrowser {
public:
  virtual ~ServiceBrowser() = default;
};

// Browses for `type` through the machine's daemon; `listener` must outlive the browser. Without a
// daemon it reports so at once (BrowsingState false) and starts browsing once one runs.
std::unique_ptr<ServiceBrowser> MakeServiceBrowser(const std::string& type, ServiceBrowserListener& listener);
