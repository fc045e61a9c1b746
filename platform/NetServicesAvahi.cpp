// NetServicesAvahi.cpp
// The announcer and the browser over the machine's Avahi daemon (libavahi-client), each on an
// Avahi threaded poll of its own: every Avahi call is made on that thread or under its lock.
#include "platform/NetServices.h"

#include <net/if.h>

#include <map>
#include <mutex>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

// ---------------------------------------------------------------------------------------------------
// declarations
// ---------------------------------------------------------------------------------------------------

namespace {

const char kNoDaemon[] = "the Avahi daemon is not running";

// The sentence for a client that cannot reach the daemon.
std::string ClientProblem(int error) {
  if (error == AVAHI_ERR_NO_DAEMON) return kNoDaemon;
  return std::string("the Avahi daemon cannot be reached (") + avahi_strerror(error) + ")";
}

// A client of the daemon on a threaded poll of its own, made again when the daemon goes away and
// comes back. The subclass hears of the client's states on the poll's thread.
class AvahiSession {
public:
  AvahiSession();
  virtual ~AvahiSession();
  AvahiSession(const AvahiSession&) = delete;
  AvahiSession& operator=(const AvahiSession&) = delete;

protected:
  // Any thread but the poll's. Makes the client and starts the poll; the first state comes
  // through ClientState, on the calling thread, before it returns. False (why in `m_problem`)
  // when there is no client to be had at all (no system bus).
  bool Start();
  // Any thread but the poll's: stops the poll and frees the client. Called by the subclass's
  // destructor, before its own members go.
  void Stop();
  // The poll's thread (or Start's caller for the first state), under the lock. The client runs
  // (RUNNING), waits for the daemon (CONNECTING) or has lost it (FAILURE: its objects are gone).
  virtual void ClientState(AvahiClient* client, AvahiClientState state) = 0;

  AvahiThreadedPoll* m_poll = nullptr;
  AvahiClient* m_client = nullptr;
  std::string m_problem;

private:
  static void OnClient(AvahiClient* client, AvahiClientState state, void* self);
  static void OnRemake(AvahiTimeout* timeout, void* self);
};

class AvahiAnnouncer : public ServiceAnnouncer, private AvahiSession {
public:
  AvahiAnnouncer();
  ~AvahiAnnouncer() override;
  Handle Publish(const std::string& type, const std::string& name, int port, const std::vector<std::string>& txt,
                 int interfaceIndex, std::string* problem) override;
  void Withdraw(Handle handle) override;

private:
  struct Entry {
    AvahiAnnouncer* owner;
    std::string type, name;
    int port;
    std::vector<std::string> txt;
    int interfaceIndex;
    AvahiEntryGroup* group = nullptr;
  };
  void ClientState(AvahiClient* client, AvahiClientState state) override;
  // Under the lock, with a running client. Announces the entry; false when the daemon refused it.
  bool Announce(AvahiClient* client, Entry& entry);
  static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* entry);

  bool m_started = false;
  Handle m_next = 1;
  std::map<Handle, std::unique_ptr<Entry>> m_entries;
};

class AvahiBrowser : public ServiceBrowser, private AvahiSession {
public:
  AvahiBrowser(const std::string& type, ServiceBrowserListener& listener);
  ~AvahiBrowser() override;

private:
  void ClientState(AvahiClient* client, AvahiClientState state) override;
  // Under the lock. Every entry found so far goes (each told to the listener).
  void ForgetAll();
  static void OnBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags flags, void* self);
  static void OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                        const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags flags, void* self);

  const std::string m_type;
  ServiceBrowserListener& m_listener;
  AvahiServiceBrowser* m_browser = nullptr;
  // The resolvers of the entries found, by key; each reports again when its entry changes.
  std::map<std::string, AvahiServiceResolver*> m_resolvers;
  // The keys reported as found, so that each goes once.
  std::map<std::string, bool> m_reported;
};

std::string EntryKey(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* domain) {
  return std::to_string(interface) + "/" + std::to_string(protocol) + "/" + (name ? name : "") + "." +
         (domain ? domain : "");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// implementation
// ---------------------------------------------------------------------------------------------------

namespace {

AvahiSession::AvahiSession() = default;

AvahiSession::~AvahiSession() { Stop(); }

bool AvahiSession::Start() {
  m_poll = avahi_threaded_poll_new();
  if (!m_poll) {
    m_problem = "no thread for the Avahi client";
    return false;
  }
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one (CONNECTING) instead of failing.
  m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL, OnClient, this, &error);
  if (!m_client) {
    m_problem = ClientProblem(error);
    avahi_threaded_poll_free(m_poll);
    m_poll = nullptr;
    return false;
  }
  avahi_threaded_poll_start(m_poll);
  return true;
}

void AvahiSession::Stop() {
  if (!m_poll) return;
  // Joins the poll's thread: no callback runs from here on.
  avahi_threaded_poll_stop(m_poll);
  if (m_client) avahi_client_free(m_client);
  m_client = nullptr;
  avahi_threaded_poll_free(m_poll);
  m_poll = nullptr;
}

void AvahiSession::OnClient(AvahiClient* client, AvahiClientState state, void* self) {
  auto* session = static_cast<AvahiSession*>(self);
  session->ClientState(client, state);
  if (state == AVAHI_CLIENT_FAILURE && session->m_poll) {
    // The daemon went away. The client cannot be freed from inside its own callback: a timeout
    // on the poll makes a new one, which waits for the daemon to come back.
    session->m_problem = ClientProblem(avahi_client_errno(client));
    struct timeval now;
    const AvahiPoll* api = avahi_threaded_poll_get(session->m_poll);
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), OnRemake, session);
  }
}

void AvahiSession::OnRemake(AvahiTimeout* timeout, void* self) {
  auto* session = static_cast<AvahiSession*>(self);
  const AvahiPoll* api = avahi_threaded_poll_get(session->m_poll);
  api->timeout_free(timeout);
  if (session->m_client) avahi_client_free(session->m_client);
  int error = 0;
  session->m_client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, OnClient, session, &error);
  if (!session->m_client) session->m_problem = ClientProblem(error);
}

// -- the announcer --------------------------------------------------------------------------------

AvahiAnnouncer::AvahiAnnouncer() { m_started = Start(); }

AvahiAnnouncer::~AvahiAnnouncer() {
  Stop();   // frees the client, and with it every entry group
  m_entries.clear();
}

ServiceAnnouncer::Handle AvahiAnnouncer::Publish(const std::string& type, const std::string& name, int port,
                                                  const std::vector<std::string>& txt, int interfaceIndex,
                                                  std::string* problem) {
  if (problem) problem->clear();
  if (!m_started) {
    if (problem) *problem = m_problem;
    return kNoHandle;
  }
  if (!avahi_is_valid_service_type_strict(type.c_str()) || !avahi_is_valid_service_name(name.c_str()) ||
      port < 1 || port > 65535 || interfaceIndex < 0) {
    if (problem) *problem = "the Avahi daemon would refuse the name or the port";
    return kNoHandle;
  }
  avahi_threaded_poll_lock(m_poll);
  const Handle handle = m_next++;
  auto entry = std::make_unique<Entry>(Entry{this, type, name, port, txt, interfaceIndex});
  Entry& e = *entry;
  m_entries[handle] = std::move(entry);
  const AvahiClientState state = m_client ? avahi_client_get_state(m_client) : AVAHI_CLIENT_FAILURE;
  if (state == AVAHI_CLIENT_S_RUNNING) {
    if (!Announce(m_client, e) && problem)
      *problem = std::string("the Avahi daemon refused it (") + avahi_strerror(avahi_client_errno(m_client)) + ")";
  } else if ((state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) && problem) {
    *problem = m_problem.empty() ? kNoDaemon : m_problem;
  }
  // Otherwise the daemon is settling its own name: the entry goes out once it runs.
  avahi_threaded_poll_unlock(m_poll);
  return handle;
}

void AvahiAnnouncer::Withdraw(Handle handle) {
  if (handle == kNoHandle || !m_started) return;
  avahi_threaded_poll_lock(m_poll);
  auto it = m_entries.find(handle);
  if (it != m_entries.end()) {
    // Freeing the group takes its records off the network (the daemon sends their goodbyes).
    if (it->second->group) avahi_entry_group_free(it->second->group);
    m_entries.erase(it);
  }
  avahi_threaded_poll_unlock(m_poll);
}

void AvahiAnnouncer::ClientState(AvahiClient* client, AvahiClientState state) {
  if (state == AVAHI_CLIENT_S_RUNNING) {
    m_problem.clear();
    // New entries, and those reset while the daemon settled its own name.
    for (auto& [handle, entry] : m_entries)
      if (!entry->group || avahi_entry_group_is_empty(entry->group)) Announce(client, *entry);
  } else if (state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING) {
    // The client's groups are gone with it (or never were).
    if (state == AVAHI_CLIENT_CONNECTING) m_problem = kNoDaemon;
    for (auto& [handle, entry] : m_entries) entry->group = nullptr;
  } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
    // The host's own name is being settled: the entries go again once it runs.
    for (auto& [handle, entry] : m_entries)
      if (entry->group) avahi_entry_group_reset(entry->group);
  }
}

bool AvahiAnnouncer::Announce(AvahiClient* client, Entry& entry) {
  if (!entry.group) entry.group = avahi_entry_group_new(client, OnGroup, &entry);
  if (!entry.group) return false;
  AvahiStringList* txt = nullptr;
  for (auto it = entry.txt.rbegin(); it != entry.txt.rend(); ++it) txt = avahi_string_list_add(txt, it->c_str());
  int rc;
  // A name another service of this very daemon holds is taken at once: the next free one is tried.
  for (int tries = 0; tries < 20; ++tries) {
    const AvahiIfIndex where = entry.interfaceIndex == kEveryInterface ? AVAHI_IF_UNSPEC : entry.interfaceIndex;
    rc = avahi_entry_group_add_service_strlst(entry.group, where, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              entry.name.c_str(), entry.type.c_str(), nullptr, nullptr,
                                              static_cast<uint16_t>(entry.port), txt);
    if (rc != AVAHI_ERR_COLLISION) break;
    char* other = avahi_alternative_service_name(entry.name.c_str());
    entry.name = other;
    avahi_free(other);
  }
  avahi_string_list_free(txt);
  if (rc == 0) rc = avahi_entry_group_commit(entry.group);
  return rc == 0;
}

void AvahiAnnouncer::OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* e) {
  auto* entry = static_cast<Entry*>(e);
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  // Another machine announces the same name: the entry takes the next one, as every announcer does.
  char* other = avahi_alternative_service_name(entry->name.c_str());
  entry->name = other;
  avahi_free(other);
  avahi_entry_group_reset(group);
  entry->group = group;
  entry->owner->Announce(avahi_entry_group_get_client(group), *entry);
}

// -- the browser ----------------------------------------------------------------------------------

AvahiBrowser::AvahiBrowser(const std::string& type, ServiceBrowserListener& listener)
    : m_type(type), m_listener(listener) {
  if (!Start()) m_listener.BrowsingState(false, m_problem);
}

AvahiBrowser::~AvahiBrowser() {
  // The poll's thread ends first, so that no callback runs while the lookups are freed.
  if (m_poll) avahi_threaded_poll_stop(m_poll);
  for (auto& [key, resolver] : m_resolvers) avahi_service_resolver_free(resolver);
  m_resolvers.clear();
  if (m_browser) avahi_service_browser_free(m_browser);
  m_browser = nullptr;
  Stop();
}

void AvahiBrowser::ClientState(AvahiClient* client, AvahiClientState state) {
  if (state == AVAHI_CLIENT_S_RUNNING) {
    if (!m_browser)
      m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, m_type.c_str(), nullptr,
                                            AvahiLookupFlags(0), OnBrowse, this);
    if (m_browser)
      m_listener.BrowsingState(true, std::string());
    else
      m_listener.BrowsingState(false, std::string("the Avahi daemon refused to browse (") +
                                          avahi_strerror(avahi_client_errno(client)) + ")");
  } else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
    // The lookups went with the client's connection (FAILURE frees them with the client).
    m_resolvers.clear();
    m_browser = nullptr;
    ForgetAll();
    m_listener.BrowsingState(false, state == AVAHI_CLIENT_CONNECTING ? std::string(kNoDaemon)
                                                                   : ClientProblem(avahi_client_errno(client)));
  }
}

void AvahiBrowser::ForgetAll() {
  for (auto& [key, reported] : m_reported) m_listener.ServiceGone(key);
  m_reported.clear();
}

void AvahiBrowser::OnBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                            AvahiLookupResultFlags, void* s) {
  auto* self = static_cast<AvahiBrowser*>(s);
  if (event == AVAHI_BROWSER_NEW) {
    const std::string key = EntryKey(interface, protocol, name, domain);
    if (self->m_resolvers.count(key)) return;
    // The resolver stays while the entry does: it reports again should its address or port change.
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                                   protocol, AvahiLookupFlags(0), OnResolve, self);
    if (resolver) self->m_resolvers[key] = resolver;
  } else if (event == AVAHI_BROWSER_REMOVE) {
    const std::string key = EntryKey(interface, protocol, name, domain);
    auto it = self->m_resolvers.find(key);
    if (it != self->m_resolvers.end()) {
      avahi_service_resolver_free(it->second);
      self->m_resolvers.erase(it);
    }
    if (self->m_reported.erase(key)) self->m_listener.ServiceGone(key);
  }
}

void AvahiBrowser::OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiResolverEvent event, const char* name, const char*, const char* domain,
                             const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                             AvahiLookupResultFlags, void* s) {
  auto* self = static_cast<AvahiBrowser*>(s);
  const std::string key = EntryKey(interface, protocol, name, domain);
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    // Not resolved in time: the entry is not offered (it stays known to the browser, and a later
    // announcement of it is looked up again).
    auto it = self->m_resolvers.find(key);
    if (it != self->m_resolvers.end() && it->second == resolver) {
      avahi_service_resolver_free(resolver);
      self->m_resolvers.erase(it);
    }
    return;
  }
  FoundService found;
  found.key = key;
  found.name = name ? name : "";
  found.hostName = hostName ? hostName : "";
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, address);
  found.address = text;
  found.ipv6 = address->proto == AVAHI_PROTO_INET6;
  // A link-local IPv6 address is reachable only through its interface: written the way a cable
  // takes it ("fe80::1%eth0").
  if (found.ipv6 && address->data.ipv6.address[0] == 0xfe && (address->data.ipv6.address[1] & 0xc0) == 0x80) {
    char interfaceName[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(interface), interfaceName))
      found.address += std::string("%") + interfaceName;
  }
  found.port = port;
  for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t))
    found.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)),
                           avahi_string_list_get_size(t));
  self->m_reported[key] = true;
  self->m_listener.ServiceFound(found);
}

}  // namespace

std::shared_ptr<ServiceAnnouncer> MakeServiceAnnouncer() { return std::make_shared<AvahiAnnouncer>(); }

std::unique_ptr<ServiceBrowser> MakeServiceBrowser(const std::string& type, ServiceBrowserListener& listener) {
  return std::make_unique<AvahiBrowser>(type, listener);
}
