// The bus daemon's state and message handling: clients, objects, types,
// lookups and call routing.  Transport-free: messages come in as parsed
// frames and go out through BusOutput, so tests and the fuzzer drive it
// without sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ubusd_proto.h"

namespace ubusd {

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
    void drop_object(uint32_t id, bool *type_freed);

    void on_ping(uint32_t client, Message &msg);
    void on_lookup(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_add_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_remove_object(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_invoke(uint32_t client, const ubus_msghdr &hdr, blob_attr **tb);
    void on_reply(uint32_t client, Message &msg, blob_attr **tb);
    void put_object_description(uint32_t id, const Object &obj);

    BusOutput &out_;
    IdSource ids_;
    std::map<uint32_t, Peer> clients_;
    std::map<uint32_t, Object> objects_;
    std::map<std::string, uint32_t> paths_;  // sorted: lookups list in path order
    std::map<uint32_t, ObjType> types_;
    blob_buf buf_{};
};

}  // namespace ubusd
