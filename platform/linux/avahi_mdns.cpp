// mDNS through the Avahi daemon: one entry group with the advertisement and one service browser
// whose finds are resolved, all on Avahi's own polling thread. A name another host (or another local
// client) holds is replaced by Avahi's alternative ("vlink-42 #2"), a few times at most, rather than
// ending the advertisement and the browse with it. At most k_max_resolving services are resolved at a
// time (the daemon refuses a client more objects than its limit, 1024 by default): the others wait
// their turn, so a flood of services that never resolve cannot starve the real ones; the finds the
// handlers want (devices this one knows) wait ahead of the others and are kept when the queue is full.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstring>
#include <string>

#include "platform/include/mdns.hpp"
#include "platform/linux/resolve_queue.hpp"

namespace velorn::platform {
namespace {

class AvahiResponder final : public MdnsResponder {
  public:
    explicit AvahiResponder(MdnsHandlers handlers) : m_handlers(std::move(handlers)) {}
    ~AvahiResponder() override {
        if (m_poll) avahi_threaded_poll_stop(m_poll);
        if (m_browser) avahi_service_browser_free(m_browser);
        if (m_group) avahi_entry_group_free(m_group);
        if (m_client) avahi_client_free(m_client);
        if (m_poll) avahi_threaded_poll_free(m_poll);
    }

    std::string start(const MdnsAdvert& advert) {
        m_advert = advert;
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) return "avahi: poll";
        int error = 0;
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &on_client, this, &error);
        if (!m_client) return avahi_strerror(error);
        m_group = avahi_entry_group_new(m_client, &on_group, this);
        if (!m_group) return avahi_strerror(avahi_client_errno(m_client));
        int added = publish();
        while (added == AVAHI_ERR_COLLISION && rename()) added = publish();
        if (added < 0) return avahi_strerror(added);
        m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, advert.type.c_str(), nullptr,
                                              AvahiLookupFlags(0), &on_browse, this);
        if (!m_browser) return avahi_strerror(avahi_client_errno(m_client));
        m_running = true;
        if (avahi_threaded_poll_start(m_poll) < 0) {
            m_running = false;
            return "avahi: poll thread";
        }
        return {};
    }

  private:
    static constexpr int k_max_renames = 8;
    static constexpr int k_max_resolving = 16;
    static constexpr std::size_t k_max_waiting = 4096;

    // A service the browse found, to be resolved.
    struct Find {
        AvahiIfIndex iface;
        AvahiProtocol protocol;
        std::string name;
        std::string type;
        std::string domain;
        bool operator==(const Find&) const = default;
    };

    // On the polling thread.
    void resolve(const Find& find) {
        if (avahi_service_resolver_new(m_client, find.iface, find.protocol, find.name.c_str(), find.type.c_str(),
                                       find.domain.c_str(), AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &on_resolve, this))
            ++m_resolving;
    }
    void found(Find find) {
        if (m_resolving < k_max_resolving) {
            resolve(find);
            return;
        }
        const bool wanted = m_handlers.wanted && m_handlers.wanted(find.name);
        m_waiting.push(std::move(find), wanted);
    }
    void gone(const Find& find) { m_waiting.erase(find); }
    void resolved() {
        --m_resolving;
        while (m_resolving < k_max_resolving) {
            auto next = m_waiting.pop();
            if (!next) break;
            resolve(*next);
        }
    }

    // Adds the advertisement under the current name and commits it; an Avahi error code.
    int publish() {
        AvahiStringList* txt = nullptr;
        for (const auto& [k, v] : m_advert.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
        const int added = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                              AvahiPublishFlags(0), m_advert.instance.c_str(),
                                                              m_advert.type.c_str(), nullptr, nullptr, m_advert.port, txt);
        avahi_string_list_free(txt);
        if (added < 0) return added;
        return avahi_entry_group_commit(m_group);
    }

    // The next alternative name, with the group emptied for it; false once the renames are used up.
    bool rename() {
        if (++m_renames > k_max_renames) return false;
        char* next = avahi_alternative_service_name(m_advert.instance.c_str());
        if (!next) return false;
        m_advert.instance = next;
        avahi_free(next);
        avahi_entry_group_reset(m_group);
        return true;
    }

    // On the polling thread: the name is taken on the network.
    void collided() {
        if (!rename()) {
            fail("avahi: name collision");
            return;
        }
        if (const int added = publish(); added < 0) fail(avahi_strerror(added));
    }

    void fail(const char* text) {
        if (!m_running || m_failed) return;  // a failure while starting is start()'s answer
        m_failed = true;
        if (m_handlers.failed) m_handlers.failed(text);
    }

    static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
        if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiResponder*>(self)->fail(avahi_strerror(avahi_client_errno(client)));
    }
    static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<AvahiResponder*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION && me->m_running && !me->m_failed) me->collided();
        if (state == AVAHI_ENTRY_GROUP_FAILURE)
            me->fail(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
        auto* me = static_cast<AvahiResponder*>(self);
        if (event == AVAHI_BROWSER_NEW) me->found(Find{iface, protocol, name, type, domain});
        if (event == AVAHI_BROWSER_REMOVE) me->gone(Find{iface, protocol, name, type, domain});
    }
    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
        auto* me = static_cast<AvahiResponder*>(self);
        if (event == AVAHI_RESOLVER_FOUND && address && me->m_handlers.resolved) {
            MdnsResolved found;
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            found.address = text;
            found.port = port;
            if (iface > 0) found.interface = static_cast<std::uint32_t>(iface);
            for (auto* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                size_t size = 0;
                if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
                found.txt[key] = value ? std::optional<std::string>(std::string(value, size)) : std::nullopt;
                avahi_free(key);
                avahi_free(value);
            }
            me->m_handlers.resolved(std::move(found));
        }
        avahi_service_resolver_free(resolver);
        me->resolved();
    }

    MdnsHandlers m_handlers;
    MdnsAdvert m_advert;  // its instance name as last published
    int m_renames = 0;    // before the polling thread starts, then only on it
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    bool m_running = false;  // set before the polling thread starts
    bool m_failed = false;   // only touched on the polling thread
    int m_resolving = 0;     // resolvers open; with m_waiting only on the polling thread
    ResolveQueue<Find> m_waiting{k_max_waiting};
};

}  // namespace

std::expected<std::unique_ptr<MdnsResponder>, std::string> mdns_start(const MdnsAdvert& advert, MdnsHandlers handlers) {
    auto responder = std::make_unique<AvahiResponder>(std::move(handlers));
    if (auto error = responder->start(advert); !error.empty()) return std::unexpected(std::move(error));
    return responder;
}

}  // namespace velorn::platform
