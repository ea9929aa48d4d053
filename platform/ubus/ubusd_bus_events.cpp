// The bus daemon's events (object 1), monitors (object 3), and object
// subscriptions with their notifications.
#include <arpa/inet.h>

#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}
#include "ubusd_bus.h"

namespace ubusd {

namespace {

// Names of events only the daemon itself may send.
constexpr const char kReservedEventPrefix[] = "ubus.";

}  // namespace

// Serves the daemon's own event and monitor objects, and carries subscriptions and notifications
// between client objects. Events reach send_event from on_event_send or send_object_event; it asks
// patterns_ for the listeners and invokes each at its owner. In the same way subscriptions_
// decides who gets a notification and when a target is told that it gained or lost its
// subscribers. Messages are built in shared buffers, so each must be sent before the next is built
// in the same one. forget_object_links keeps patterns_ and subscriptions_ free of objects that
// went away, which the objects_.at() lookups rely on.
int Bus::on_event_invoke(uint32_t client, const char *method, blob_attr *data)
{
    if (!std::strcmp(method, "register"))
        return on_event_register(client, data);
    if (!std::strcmp(method, "send"))
        return on_event_send(client, data);
    return UBUS_STATUS_INVALID_COMMAND;
}

int Bus::on_event_register(uint32_t client, blob_attr *data)
{
    enum { kObject, kPattern, kCount };
    static const blobmsg_policy policy[kCount] = {
        {"object", BLOBMSG_TYPE_INT32},
        {"pattern", BLOBMSG_TYPE_STRING},
    };
    blob_attr *tb[kCount];
    if (!data)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // blobmsg_parse leaves an entry null when the member is absent or has another type, so the
    // null test below rejects both.
    blobmsg_parse(policy, kCount, tb, blob_data(data), blob_len(data));
    if (!tb[kObject] || !tb[kPattern])
        return UBUS_STATUS_INVALID_ARGUMENT;

    const uint32_t id = blobmsg_get_u32(tb[kObject]);
    if (id < kFirstDynamicId)
        return UBUS_STATUS_PERMISSION_DENIED;
    auto it = objects_.find(id);
    if (it == objects_.end())
        return UBUS_STATUS_NOT_FOUND;
    if (it->second.owner != client)
        return UBUS_STATUS_PERMISSION_DENIED;
    if (!patterns_.add(id, blobmsg_get_string(tb[kPattern])))
        return UBUS_STATUS_INVALID_ARGUMENT;
    return UBUS_STATUS_OK;
}

int Bus::on_event_send(uint32_t client, blob_attr *data)
{
    enum { kId, kData, kCount };
    static const blobmsg_policy policy[kCount] = {
        {"id", BLOBMSG_TYPE_STRING},
        {"data", BLOBMSG_TYPE_TABLE},
    };
    blob_attr *tb[kCount];
    if (!data)
        return UBUS_STATUS_INVALID_ARGUMENT;
    blobmsg_parse(policy, kCount, tb, blob_data(data), blob_len(data));
    if (!tb[kId] || !tb[kData])
        return UBUS_STATUS_INVALID_ARGUMENT;

    const char *event = blobmsg_get_string(tb[kId]);
    // The length leaves out the terminating NUL, so five characters are compared:
    // "ubus.object.add" is refused, while "ubus" and "ubusd" pass.
    if (!std::strncmp(event, kReservedEventPrefix, sizeof(kReservedEventPrefix) - 1))
        return UBUS_STATUS_PERMISSION_DENIED;
    send_event(client, event, blobmsg_data(tb[kData]), blobmsg_data_len(tb[kData]));
    return UBUS_STATUS_OK;
}

// Builds the message once and invokes every matching listener with it, except objects owned by the
// client in from. The data is copied into event_buf_, so it must not point into that buffer.
void Bus::send_event(uint32_t from, const char *event, const void *data, size_t len)
{
    const std::vector<uint32_t> listeners = patterns_.match(event);
    if (listeners.empty())
        return;

    // OBJID first: it is rewritten in place for every listener.
    blob_buf_init(&event_buf_, 0);
    blob_put_u32(&event_buf_, UBUS_ATTR_OBJID, 0);
    blob_put_string(&event_buf_, UBUS_ATTR_METHOD, event);
    blob_put(&event_buf_, UBUS_ATTR_DATA, data, static_cast<unsigned>(len));
    if (!message_length_ok(blob_raw_len(event_buf_.head)))
        return;
    // Taken only after the last put, because a put may grow the buffer and move it. The inner
    // blob_data yields the first attribute, OBJID, and the outer one its 32-bit value.
    auto *objid = static_cast<uint32_t *>(blob_data(static_cast<blob_attr *>(blob_data(event_buf_.head))));

    for (const uint32_t listener : listeners) {
        const uint32_t owner = objects_.at(listener).owner;
        if (owner == from)
            continue;  // a client does not hear its own events
        *objid = htonl(listener);
        ubus_msghdr hdr{};
        hdr.type = UBUS_MSG_INVOKE;
        hdr.seq = htons(++event_seq_);
        hdr.peer = 0;
        emit(owner, hdr, event_buf_.head);
    }
}

// The payload gets a buffer of its own because send_event resets event_buf_ before it copies the
// data in.
void Bus::send_object_event(uint32_t id, const std::string &path, bool added)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "id", id);
    blobmsg_add_string(&b, "path", path.c_str());
    send_event(0, added ? "ubus.object.add" : "ubus.object.remove", blob_data(b.head),
               blob_len(b.head));
    blob_buf_free(&b);
}

int Bus::on_monitor_invoke(uint32_t client, const char *method)
{
    if (!std::strcmp(method, "add")) {
        monitors_.emplace(client, 0);
        return UBUS_STATUS_OK;
    }
    if (!std::strcmp(method, "remove")) {
        monitors_.erase(client);
        return UBUS_STATUS_OK;
    }
    return UBUS_STATUS_METHOD_NOT_FOUND;
}

// The peer and seq fields are converted from network order before they are stored as attributes,
// and sent tells the direction. MONITOR messages are left out, so a copy never causes further
// copies.
void Bus::monitor(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg, bool sent)
{
    if (monitors_.empty() || hdr.type == UBUS_MSG_MONITOR)
        return;
    blob_buf_init(&monitor_buf_, 0);
    blob_put_u32(&monitor_buf_, UBUS_MONITOR_CLIENT, client);
    blob_put_u32(&monitor_buf_, UBUS_MONITOR_PEER, ntohl(hdr.peer));
    blob_put_u32(&monitor_buf_, UBUS_MONITOR_SEQ, ntohs(hdr.seq));
    blob_put_u32(&monitor_buf_, UBUS_MONITOR_TYPE, hdr.type);
    blob_put_u8(&monitor_buf_, UBUS_MONITOR_SEND, sent);
    blob_put(&monitor_buf_, UBUS_MONITOR_DATA, blob_data(msg), blob_len(msg));
    // A copy of a message near the size limit would not fit in one: the
    // monitor's library would drop its connection over it.
    if (!message_length_ok(blob_raw_len(monitor_buf_.head)))
        return;
    for (auto &[watcher, seq] : monitors_) {
        ubus_msghdr mh{};
        mh.type = UBUS_MSG_MONITOR;
        mh.seq = htons(++seq);
        // Daemon::send may close the watcher on a write error, but the bus hears of that only
        // later from the loop, so monitors_ does not change during this walk.
        out_.send(watcher, mh, monitor_buf_.head);
    }
}

// Tells the target's owner whether it has subscribers now. The state is read from subscriptions_
// here, so callers must change the link first. A target that is already gone is ignored.
void Bus::notify_active(uint32_t target)
{
    auto it = objects_.find(target);
    if (it == objects_.end())
        return;
    blob_buf_init(&buf_, 0);
    blob_put_u32(&buf_, UBUS_ATTR_OBJID, target);
    blob_put_u8(&buf_, UBUS_ATTR_ACTIVE, subscriptions_.has_subscribers(target));
    send_built(it->second.owner, UBUS_MSG_NOTIFY, htons(++event_seq_), 0);
}

// Holds the checks that subscribing and unsubscribing share. The ids are written before the
// lookup, so they count only when OK is returned, and whether the target exists is left to the
// callers.
int Bus::subscription_request(uint32_t client, blob_attr **tb, uint32_t *id, uint32_t *target)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
        return UBUS_STATUS_INVALID_ARGUMENT;
    *id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    *target = blob_get_u32(tb[UBUS_ATTR_TARGET]);
    auto sub = objects_.find(*id);
    if (sub == objects_.end())
        return UBUS_STATUS_NOT_FOUND;
    if (sub->second.owner != client)
        return UBUS_STATUS_INVALID_ARGUMENT;  // only for one's own subscriber object
    return UBUS_STATUS_OK;
}

int Bus::on_subscribe(uint32_t client, blob_attr **tb)
{
    uint32_t id, target;
    const int status = subscription_request(client, tb, &id, &target);
    if (status)
        return status;
    auto tgt = objects_.find(target);
    if (tgt == objects_.end())
        return UBUS_STATUS_NOT_FOUND;
    if (tgt->second.owner == client)
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Must be read before add(). The first subscriber triggers ACTIVE 1; a second one finds first
    // false, and a repeated link makes add() return false, so neither sends anything, yet both get
    // OK.
    const bool first = !subscriptions_.has_subscribers(target);
    if (subscriptions_.add(id, target) && first)
        notify_active(target);
    return UBUS_STATUS_OK;
}

int Bus::on_unsubscribe(uint32_t client, blob_attr **tb)
{
    uint32_t id, target;
    const int status = subscription_request(client, tb, &id, &target);
    if (status)
        return status;
    if (!subscriptions_.remove(id, target))
        return UBUS_STATUS_NOT_FOUND;
    // Going from two subscribers to one stays silent; going from one to none sends ACTIVE 0.
    if (!subscriptions_.has_subscribers(target))
        notify_active(target);
    return UBUS_STATUS_OK;
}

void Bus::on_notify(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD]) {
        reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    const uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    auto it = objects_.find(id);
    if (it == objects_.end()) {
        reply_status(client, hdr, UBUS_STATUS_NOT_FOUND);
        return;
    }
    if (it->second.owner != client) {
        reply_status(client, hdr, UBUS_STATUS_PERMISSION_DENIED);
        return;
    }
    const bool no_reply = tb[UBUS_ATTR_NO_REPLY] != nullptr;
    const std::vector<uint32_t> subscribers = subscriptions_.subscribers_of(id);

    if (!no_reply) {
        // The notifier learns whom to expect a status from.
        blob_buf_init(&buf_, 0);
        blob_put_u32(&buf_, UBUS_ATTR_OBJID, id);
        void *list = blob_nest_start(&buf_, UBUS_ATTR_SUBSCRIBERS);
        for (const uint32_t s : subscribers)
            blob_put_u32(&buf_, UBUS_ATTR_UNSPEC, s);
        blob_nest_end(&buf_, list);
        blob_put_u32(&buf_, UBUS_ATTR_STATUS, UBUS_STATUS_OK);
        // The seq goes back in wire order as received, while the peer is passed in host order.
        // Sending this before the calls gives the notifier the list before any subscriber can
        // answer.
        send_built(client, UBUS_MSG_STATUS, hdr.seq, ntohl(hdr.peer));
    }

    // Each subscriber gets a call from the notifier; its replies find their
    // way back like those of any call.
    const Peer &caller = clients_.at(client);
    const char *method = static_cast<const char *>(blob_data(tb[UBUS_ATTR_METHOD]));
    for (const uint32_t s : subscribers) {
        blob_buf_init(&buf_, 0);
        if (no_reply)
            blob_put_u8(&buf_, UBUS_ATTR_NO_REPLY, 1);
        blob_put_u32(&buf_, UBUS_ATTR_OBJID, s);
        blob_put_string(&buf_, UBUS_ATTR_METHOD, method);
        blob_put_string(&buf_, UBUS_ATTR_USER, caller.user.c_str());
        blob_put_string(&buf_, UBUS_ATTR_GROUP, caller.group.c_str());
        if (tb[UBUS_ATTR_DATA])
            blob_put(&buf_, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]),
                     blob_len(tb[UBUS_ATTR_DATA]));
        if (!message_length_ok(blob_raw_len(buf_.head)))
            continue;
        send_built(objects_.at(s).owner, UBUS_MSG_INVOKE, hdr.seq, client);
    }
}

void Bus::forget_object_links(uint32_t id, const Object &obj)
{
    // It subscribed to others: they may have lost their last subscriber.
    for (const uint32_t target : subscriptions_.targets_of(id)) {
        // targets_of() returned a copy, so removing links does not disturb the loop. The link goes
        // first, or has_subscribers would still count this object.
        subscriptions_.remove(id, target);
        if (!subscriptions_.has_subscribers(target))
            notify_active(target);
    }
    // Others subscribed to it: tell them it is gone.
    for (const uint32_t sub : subscriptions_.subscribers_of(id)) {
        subscriptions_.remove(sub, id);
        auto it = objects_.find(sub);
        if (it == objects_.end())
            continue;
        blob_buf_init(&buf_, 0);
        blob_put_u32(&buf_, UBUS_ATTR_OBJID, sub);
        blob_put_u32(&buf_, UBUS_ATTR_TARGET, id);
        send_built(it->second.owner, UBUS_MSG_UNSUBSCRIBE, htons(++event_seq_), 0);
    }
    // The patterns go before the removal event is sent, so the vanishing object is not among its
    // listeners and send_event does not look up its owner.
    patterns_.remove_object(id);
    if (!obj.path.empty())
        send_object_event(id, obj.path, false);
}

}  // namespace ubusd
