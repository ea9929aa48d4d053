// Message handling of the bus daemon: clients, objects, lookups and calls.
#include "ubusd_bus.h"

#include <arpa/inet.h>

#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace ubusd {

// Keeps a reference to out, which must therefore outlive the Bus. Nothing is sent from here, so
// the output object may itself still be under construction.
Bus::Bus(BusOutput &out, IdSource ids) : out_(out), ids_(std::move(ids)) {}

Bus::~Bus()
{
    blob_buf_free(&buf_);
    blob_buf_free(&event_buf_);
    blob_buf_free(&monitor_buf_);
}

// Draws from the id source until a value is usable. A source that kept returning reserved or used
// ids would make this loop forever.
uint32_t Bus::new_id()
{
    // Client, object and type ids share one space so that none is ever ambiguous.
    for (;;) {
        const uint32_t id = ids_();
        // Reserved ids are those below kFirstDynamicId; that value itself may be handed out. Since
        // 0 is rejected here, other code can use 0 to mean "no type".
        if (id < kFirstDynamicId)
            continue;
        if (clients_.count(id) || objects_.count(id) || types_.count(id))
            continue;
        return id;
    }
}

void Bus::send_built(uint32_t client, uint8_t type, uint16_t seq_be, uint32_t peer)
{
    ubus_msghdr hdr{};
    hdr.version = 0;
    hdr.type = type;
    hdr.seq = seq_be;
    hdr.peer = htonl(peer);
    emit(client, hdr, buf_.head);
}

void Bus::emit(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg)
{
    out_.send(client, hdr, msg);
    monitor(client, hdr, msg, true);
}

// Resets buf_, so anything built there but not yet sent is lost. The request's seq and peer are
// echoed to let the client match the reply to its request.
void Bus::reply_status(uint32_t client, const ubus_msghdr &req, int status)
{
    blob_buf_init(&buf_, 0);
    blob_put_u32(&buf_, UBUS_ATTR_STATUS, static_cast<uint32_t>(status));
    send_built(client, UBUS_MSG_STATUS, req.seq, ntohl(req.peer));
}

void Bus::reply_ids(uint32_t client, const ubus_msghdr &req, uint32_t object, uint32_t type)
{
    blob_buf_init(&buf_, 0);
    blob_put_u32(&buf_, UBUS_ATTR_OBJID, object);
    if (type)
        blob_put_u32(&buf_, UBUS_ATTR_OBJTYPE, type);
    // The data must go out before reply_status() reuses buf_. The status also has to come last, as
    // it ends the answer to the request.
    send_built(client, UBUS_MSG_DATA, req.seq, ntohl(req.peer));
    reply_status(client, req, UBUS_STATUS_OK);
}

// Does not send HELLO itself: the caller first has to file its connection under the returned id,
// or the output could not find the client.
uint32_t Bus::add_client(Peer peer)
{
    const uint32_t id = new_id();
    clients_.emplace(id, std::move(peer));
    return id;
}

void Bus::hello(uint32_t client)
{
    blob_buf_init(&buf_, 0);
    send_built(client, UBUS_MSG_HELLO, 0, client);
}

void Bus::drop_object(uint32_t id, bool *type_freed)
{
    auto it = objects_.find(id);
    if (it == objects_.end())
        return;
    forget_object_links(id, it->second);
    if (!it->second.path.empty())
        paths_.erase(it->second.path);
    if (it->second.type) {
        auto t = types_.find(it->second.type);
        if (t != types_.end() && --t->second.refs == 0) {
            types_.erase(t);
            if (type_freed)
                *type_freed = true;
        }
    }
    objects_.erase(it);
}

void Bus::remove_client(uint32_t client)
{
    // Calls in flight to its objects get no status: their callers time out.
    for (auto it = objects_.begin(); it != objects_.end();) {
        const uint32_t id = it->first;
        const bool mine = it->second.owner == client;
        ++it;
        if (mine)
            drop_object(id, nullptr);
    }
    clients_.erase(client);
    monitors_.erase(client);
}

void Bus::handle(uint32_t client, Message &msg)
{
    if (!clients_.count(client))
        return;
    monitor(client, msg.hdr, msg.blob(), false);
    blob_attr *tb[UBUS_ATTR_MAX];
    parse_message(msg.blob(), tb);

    switch (msg.hdr.type) {
    case UBUS_MSG_PING:
        on_ping(client, msg);
        break;
    case UBUS_MSG_LOOKUP:
        on_lookup(client, msg.hdr, tb);
        break;
    case UBUS_MSG_ADD_OBJECT:
        on_add_object(client, msg.hdr, tb);
        break;
    case UBUS_MSG_REMOVE_OBJECT:
        on_remove_object(client, msg.hdr, tb);
        break;
    case UBUS_MSG_INVOKE:
        on_invoke(client, msg.hdr, tb);
        break;
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
        on_reply(client, msg, tb);
        break;
    case UBUS_MSG_SUBSCRIBE:
        reply_status(client, msg.hdr, on_subscribe(client, tb));
        break;
    case UBUS_MSG_UNSUBSCRIBE:
        reply_status(client, msg.hdr, on_unsubscribe(client, tb));
        break;
    case UBUS_MSG_NOTIFY:
        on_notify(client, msg.hdr, tb);
        break;
    default:
        reply_status(client, msg.hdr, UBUS_STATUS_INVALID_COMMAND);
        break;
    }
}

void Bus::on_ping(uint32_t client, Message &msg)
{
    ubus_msghdr hdr = msg.hdr;
    hdr.type = UBUS_MSG_DATA;
    hdr.peer = 0;
    emit(client, hdr, msg.blob());
}

// Leaves the description in buf_ for send_built(). The object must have a type, since at() throws
// for type 0; on_lookup() filters such objects out first.
void Bus::put_object_description(uint32_t id, const Object &obj)
{
    const auto &sig = types_.at(obj.type).signature;
    // The stored words begin with the attribute's own header, so they can be read as a blob_attr.
    // Only the payload is put below, as blob_put() writes a new header.
    const auto *sig_attr = reinterpret_cast<const blob_attr *>(sig.data());
    blob_buf_init(&buf_, 0);
    blob_put_string(&buf_, UBUS_ATTR_OBJPATH, obj.path.c_str());
    blob_put_u32(&buf_, UBUS_ATTR_OBJID, id);
    blob_put_u32(&buf_, UBUS_ATTR_OBJTYPE, obj.type);
    blob_put(&buf_, UBUS_ATTR_SIGNATURE, blob_data(sig_attr), blob_len(sig_attr));
}

void Bus::on_lookup(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb)
{
    // Sends one DATA message per object. The closing STATUS is left to the code that calls it.
    auto describe = [&](uint32_t id) {
        const Object &obj = objects_.at(id);
        if (!obj.type)
            return;
        put_object_description(id, obj);
        send_built(client, UBUS_MSG_DATA, hdr.seq, ntohl(hdr.peer));
    };

    // Without a path, every named object is listed. Anonymous objects have no entry in paths_ and
    // never show up in a lookup.
    if (!tb[UBUS_ATTR_OBJPATH]) {
        for (const auto &[path, id] : paths_)
            describe(id);
        reply_status(client, hdr, UBUS_STATUS_OK);
        return;
    }
    std::string path = static_cast<const char *>(blob_data(tb[UBUS_ATTR_OBJPATH]));
    if (path.empty()) {
        reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    // A trailing * asks for a prefix match. For "net.*" the prefix is "net.": lower_bound() finds
    // the first path not below it, and as the map is sorted, the matches follow in one run that
    // ends at the first mismatch. A lone "*" leaves an empty prefix and lists everything. No match
    // still gives OK, unlike an exact path that is missing.
    if (path.back() == '*') {
        path.pop_back();
        for (auto it = paths_.lower_bound(path);
             it != paths_.end() && it->first.compare(0, path.size(), path) == 0; ++it)
            describe(it->second);
        reply_status(client, hdr, UBUS_STATUS_OK);
        return;
    }
    auto it = paths_.find(path);
    if (it == paths_.end()) {
        reply_status(client, hdr, UBUS_STATUS_NOT_FOUND);
        return;
    }
    describe(it->second);
    reply_status(client, hdr, UBUS_STATUS_OK);
}

void Bus::on_add_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb)
{
    if (!is_root(clients_.at(client))) {
        reply_status(client, hdr, UBUS_STATUS_PERMISSION_DENIED);
        return;
    }
    std::string path;
    if (tb[UBUS_ATTR_OBJPATH]) {
        path = static_cast<const char *>(blob_data(tb[UBUS_ATTR_OBJPATH]));
        if (path.empty() || paths_.count(path)) {
            reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
            return;
        }
    }

    uint32_t type = 0;
    if (tb[UBUS_ATTR_OBJTYPE]) {
        type = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
        if (!types_.count(type)) {
            reply_status(client, hdr, UBUS_STATUS_NOT_FOUND);
            return;
        }
    } else if (tb[UBUS_ATTR_SIGNATURE]) {
        if (!signature_valid(tb[UBUS_ATTR_SIGNATURE])) {
            reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
            return;
        }
        type = new_id();
        ObjType &t = types_[type];
        const blob_attr *sig = tb[UBUS_ATTR_SIGNATURE];
        t.signature.assign((blob_pad_len(sig) + 3) / 4, 0);
        std::memcpy(t.signature.data(), sig, blob_raw_len(sig));
    }
    if (!path.empty() && !type) {
        // A named object must say what it offers, or lookups could not describe it.
        reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }

    const uint32_t id = new_id();
    if (type)
        types_.at(type).refs++;
    objects_[id] = Object{client, path, type};
    if (!path.empty()) {
        paths_[path] = id;
        send_object_event(id, path, true);
    }

    reply_ids(client, hdr, id, type);
}

void Bus::on_remove_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID]) {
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
    // Read before drop_object() erases the entry behind it.
    const uint32_t type = it->second.type;
    bool type_freed = false;
    drop_object(id, &type_freed);

    // The type id is reported only when this removal freed the type; otherwise other objects still
    // use it.
    reply_ids(client, hdr, id, type_freed ? type : 0);
}

void Bus::on_invoke(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb)
{
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD]) {
        reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    const uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    const bool system_object = id == UBUS_SYSTEM_OBJECT_EVENT || id == UBUS_SYSTEM_OBJECT_MONITOR;
    auto it = objects_.find(id);
    if (!system_object && it == objects_.end()) {
        reply_status(client, hdr, UBUS_STATUS_NOT_FOUND);
        return;
    }
    const Peer &caller = clients_.at(client);
    if (!is_root(caller)) {
        reply_status(client, hdr, UBUS_STATUS_PERMISSION_DENIED);
        return;
    }
    if (system_object) {
        const char *method = static_cast<const char *>(blob_data(tb[UBUS_ATTR_METHOD]));
        const int status = id == UBUS_SYSTEM_OBJECT_EVENT
                               ? on_event_invoke(client, method, tb[UBUS_ATTR_DATA])
                               : on_monitor_invoke(client, method);
        reply_status(client, hdr, status);
        return;
    }

    blob_buf_init(&buf_, 0);
    blob_put_u32(&buf_, UBUS_ATTR_OBJID, id);
    blob_put_string(&buf_, UBUS_ATTR_METHOD,
                    static_cast<const char *>(blob_data(tb[UBUS_ATTR_METHOD])));
    blob_put_string(&buf_, UBUS_ATTR_USER, caller.user.c_str());
    blob_put_string(&buf_, UBUS_ATTR_GROUP, caller.group.c_str());
    if (tb[UBUS_ATTR_NO_REPLY])
        blob_put_u8(&buf_, UBUS_ATTR_NO_REPLY, blob_get_u8(tb[UBUS_ATTR_NO_REPLY]));
    if (tb[UBUS_ATTR_DATA])
        blob_put(&buf_, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]),
                 blob_len(tb[UBUS_ATTR_DATA]));
    if (!message_length_ok(blob_raw_len(buf_.head))) {
        // The added caller names pushed it over the limit: the server's
        // library would drop its connection over it, so refuse the call.
        reply_status(client, hdr, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    send_built(it->second.owner, UBUS_MSG_INVOKE, hdr.seq, client);
}

void Bus::on_reply(uint32_t client, Message &msg, blob_attr **tb)
{
    // Only the owner of the object may answer for it, and only to a live client.
    if (!tb[UBUS_ATTR_OBJID])
        return;
    const uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    auto it = objects_.find(id);
    if (it == objects_.end() || it->second.owner != client)
        return;
    const uint32_t target = ntohl(msg.hdr.peer);
    if (!clients_.count(target))
        return;
    ubus_msghdr hdr = msg.hdr;
    hdr.peer = htonl(id);
    emit(target, hdr, msg.blob());
}

}  // namespace ubusd
