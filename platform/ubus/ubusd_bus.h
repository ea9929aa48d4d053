// The bus daemon's state and message handling: clients, objects, types,
// lookups, call routing, events, subscriptions and monitors.  Transport-free: messages come in as parsed
// frames and go out through BusOutput, so tests and the fuzzer drive it
// without sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ubusd_event.h"
#include "ubusd_proto.h"
#include "ubusd_subscription.h"

namespace ubusd {

// Ids below this value belong to the daemon's own objects.
constexpr uint32_t kFirstDynamicId = UBUS_SYSTEM_OBJECT_MAX;

class BusOutput {
public:
    virtual ~BusOutput() = default;
    // Queue one message (header + blob) for a client.
    virtual void send(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg) = 0;
};

struct Peer {
    uid_t uid = 0;
    std::string user;
    std::string group;
};

// Only root may publish, call, listen, send events, subscribe and monitor:
// the daemon reads no access lists.
inline bool is_root(const Peer &p) { return p.uid == 0; }

class Bus {
public:
    using IdSource = std::function<uint32_t()>;

    Bus(BusOutput &out, IdSource ids);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Registers a client; hello() then sends it HELLO with its id.
    uint32_t add_client(Peer peer);
    void hello(uint32_t client);
    // Forgets a client and every object it published.
    void remove_client(uint32_t client);
    // Handles one message from a client (version and length already checked).
    void handle(uint32_t client, Message &msg);

    size_t object_count() const { return objects_.size(); }
    size_t type_count() const { return types_.size(); }
    size_t client_count() const { return clients_.size(); }
    size_t pattern_count() const { return patterns_.size(); }
    size_t subscription_count() const { return subscriptions_.size(); }
    size_t monitor_count() const { return monitors_.size(); }

private:
    struct ObjType {
        std::vector<uint32_t> signature;  // the SIGNATURE attribute, copied
        unsigned refs = 0;
    };
    struct Object {
        uint32_t owner = 0;
        std::string path;  // empty: anonymous
        uint32_t type = 0;  // 0: none
    };

    uint32_t new_id();
    void reply_status(uint32_t client, const ubus_msghdr &req, int status);
    // DATA with OBJID (and OBJTYPE unless 0), then STATUS 0.
    void reply_ids(uint32_t client, const ubus_msghdr &req, uint32_t object, uint32_t type);
    void send_built(uint32_t client, uint8_t type, uint16_t seq_be, uint32_t peer);
    // Every message to a client goes out here, so that monitors see it.
    void emit(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg);
    void drop_object(uint32_t id, bool *type_freed);

    void on_ping(uint32_t client, Message &msg);
    void on_lookup(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_add_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_remove_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_invoke(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_reply(uint32_t client, Message &msg, blob_attr **tb);
    void put_object_description(uint32_t id, const Object &obj);

    // Events, subscriptions and monitors (ubusd_bus_events.cpp).
    int on_event_invoke(uint32_t client, const char *method, blob_attr *data);
    int on_event_register(uint32_t client, blob_attr *data);
    int on_event_send(uint32_t client, blob_attr *data);
    // Delivers an event to every matching listener not owned by `from`
    // (0: from the daemon itself); data is the event's blobmsg payload.
    void send_event(uint32_t from, const char *event, const void *data, size_t len);
    void send_object_event(uint32_t id, const std::string &path, bool added);
    int on_monitor_invoke(uint32_t client, const char *method);
    void monitor(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg, bool sent);
    // Both answer with the status they return.
    int on_subscribe(uint32_t client, blob_attr **tb);
    int on_unsubscribe(uint32_t client, blob_attr **tb);
    // The subscriber and target ids of a (un)subscribe request of client's own
    // subscriber object, or the status that refuses it.
    int subscription_request(uint32_t client, blob_attr **tb, uint32_t *id, uint32_t *target);
    void on_notify(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    // NOTIFY with ACTIVE to a target's owner when its first subscriber came
    // or its last one went.
    void notify_active(uint32_t target);
    // Subscriptions, patterns and announcements of an object that goes away.
    void forget_object_links(uint32_t id, const Object &obj);

    BusOutput &out_;
    IdSource ids_;
    std::map<uint32_t, Peer> clients_;
    std::map<uint32_t, Object> objects_;
    std::map<std::string, uint32_t> paths_;  // sorted: lookups list in path order
    std::map<uint32_t, ObjType> types_;
    EventPatterns patterns_;
    Subscriptions subscriptions_;
    std::map<uint32_t, uint16_t> monitors_;  // client -> its monitor sequence
    uint16_t event_seq_ = 0;  // sequence of messages the daemon starts itself
    blob_buf buf_{};
    blob_buf event_buf_{};
    blob_buf monitor_buf_{};
};

}  // namespace ubusd
