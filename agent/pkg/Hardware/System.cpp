// What is asked of the operating system directly: its interface list and its
// resolver, the latter under a time limit.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/pkg/Hardware/Reader.h"

namespace Hardware {
namespace {

// The leading 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address is the 4
// bytes after them.
const unsigned char kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IPAddress::IsIPv4() const {
    if (bytes.size() == 4) return true;
    // The length is tested first so that memcmp cannot read past a shorter string.
    return bytes.size() == 16 && std::memcmp(bytes.data(), kV4InV6Prefix, 12) == 0;
}

// A length other than 4 or 16 leaves the zeroed buffer untouched and gives an empty text.
std::string IPAddress::String() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4) {
        ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    } else if (bytes.size() == 16) {
        if (IsIPv4())
            ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
        else
            ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return buf;
}

// getifaddrs returns one entry per address, so entries are merged by name: a link, an IPv4 and an
// IPv6 entry for one name become a single OSInterface with two addresses. A failed call gives an
// empty list.
std::vector<OSInterface> SystemInterfaces() {
    std::vector<OSInterface> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    // Finds or appends, keeping first-seen order. The reference points into out and is good only
    // until the next append, so the loop fetches it anew for each entry.
    auto entry = [&](const char* name, unsigned flags) -> OSInterface& {
        for (auto& i : out)
            if (i.name == name) return i;
        OSInterface i;
        i.name = name;
        i.up = flags & IFF_UP;
        i.loopback = flags & IFF_LOOPBACK;
        out.push_back(std::move(i));
        return out.back();
    };
    for (struct ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        OSInterface& i = entry(a->ifa_name, a->ifa_flags);
        // An interface without an address is still listed, since entry() has already added it.
        if (!a->ifa_addr) continue;
        switch (a->ifa_addr->sa_family) {
            case AF_PACKET: {
                // The link's own entry carries the authoritative flags.
                i.up = a->ifa_flags & IFF_UP;
                i.loopback = a->ifa_flags & IFF_LOOPBACK;
                auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
                // sll_halen is capped at the size of sll_addr so the copy stays inside the array.
                std::string hw(reinterpret_cast<const char*>(ll->sll_addr),
                               std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
                // An all-zero address (loopback) is no hardware address.
                if (hw.find_first_not_of('\0') != std::string::npos) i.hardwareAddr = hw;
                break;
            }
            case AF_INET: {
                auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
                i.addrs.push_back({std::string(reinterpret_cast<const char*>(&in->sin_addr), 4)});
                break;
            }
            case AF_INET6: {
                auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
                i.addrs.push_back(
                    {std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16)});
                break;
            }
        }
    }
    ::freeifaddrs(list);
    return out;
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo repeats each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno; other codes have their own texts.
        std::string why = rc == EAI_SYSTEM ? Error::FromErrno(errno).Text() : ::gai_strerror(rc);
        return std::unexpected(Error::New("lookup " + host + ": " + why));
    }
    std::vector<std::string> out;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf,
                        sizeof buf);
        else if (a->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf,
                        sizeof buf);
        else
            continue;
        std::string s = buf;
        // Drops repeats while keeping the resolver's order of preference.
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
    ::freeaddrinfo(res);
    return out;
}

// Shared by the waiting caller, the lookup thread and lookups_, so it lives until the last of them
// lets go. done means res has been written; ended means the caller's context is over, while the
// thread may still be working.
struct Reader::Lookup {
    Mutex mu ACQUIRED_AFTER(Reader::lookupsMutex_);
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;
    Result<std::vector<std::string>> res GUARDED_BY(mu);
};

Result<std::vector<std::string>> Reader::ResolveHost(const Context& ctx,
                                                     const std::string& host) const {
    Context c = WithTimeout(ctx, resolveTimeout_).first;
    // A context that is already over fails here, before a thread is spent on it.
    if (Error e = c.Err()) return std::unexpected(Errorf("lookup {}: {}", host, e));

    // The resolver cannot be cancelled: it runs in a thread of its own that
    // may outlive this call, and only so many may be left running.
    auto st = std::make_shared<Lookup>();
    {
        // Held across reaping, counting and adding, so two callers cannot both take the last free
        // place.
        MutexLock l(lookupsMutex_);
        reapLookups();
        if (lookups_.size() >= size_t(kMaxLookupsRunning))
            return std::unexpected(
                Error::New("lookup " + host + ": too many earlier lookups still running"));
        try {
            // Everything is captured by copy because host and this call may be gone when the
            // resolver returns. The resolver runs without st->mu, which leaves the caller free to
            // time out meanwhile.
            lookups_.emplace_back(std::thread([st, resolver = resolver_, host] {
                                      auto r = resolver(host);
                                      MutexLock sl(st->mu);
                                      st->res = std::move(r);
                                      st->done = true;
                                      st->cv.NotifyAll();
                                  }),
                                  st);
        } catch (const std::system_error& e) {
            return std::unexpected(Error::New("lookup " + host + ": " + e.what()));
        }
    }
    // Registered before st->mu is locked below, since the callback takes that mutex itself.
    // Setting ended under it means the wake-up cannot slip in between the loop's test and its
    // wait.
    auto hook = c.OnCancel([st] {
        MutexLock l(st->mu);
        st->ended = true;
        st->cv.NotifyAll();
    });
    MutexLock l(st->mu);
    while (!st->done && !st->ended) st->cv.Wait(st->mu);
    // done is tested first, so an answer arriving together with the deadline is still returned.
    // Moving res out is fine: reapLookups looks only at done.
    if (st->done) return std::move(st->res);
    return std::unexpected(Errorf("lookup {}: {}", host, c.Err()));
}

void Reader::reapLookups() const {
    // Threads are joined before they are erased, because destroying or overwriting a joinable
    // std::thread terminates the program.
    std::erase_if(lookups_, [](auto& l) {
        MutexLock sl(l.second->mu);
        if (!l.second->done) return false;
        // Ended already: the join does not wait.
        l.first.join();
        return true;
    });
}

// Waits for lookups still running, so it can take longer than resolveTimeout_. Lookup threads lock
// only their own mu, so holding lookupsMutex_ here does not block them.
Reader::~Reader() {
    MutexLock l(lookupsMutex_);
    for (auto& [t, st] : lookups_) t.join();
}

bool Reader::DNSHealthy(const Context& ctx, const std::string& host) const {
    // An empty host selects the configured probe host; an error and an empty answer both count as
    // unhealthy.
    auto r = ResolveHost(ctx, host.empty() ? dnsProbeHost_ : host);
    return r && !r->empty();
}

}  // namespace Hardware
