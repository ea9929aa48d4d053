// Feeds arbitrary bytes to the bus daemon as the streams of three clients
// (two privileged, one not), with an object already published, and checks
// that everything the daemon sends back is a well-formed frame.
//
// Input: records of [selector][length][bytes...]; selector % 4 picks
// client 0..2 to receive the bytes, or 3 to drop and reconnect one.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ubusd_bus.h"

namespace {

using ubusd::Bus;
using ubusd::Message;
using ubusd::ReadResult;
using ubusd::StreamReader;

struct CheckingSink : ubusd::BusOutput {
    uint32_t sum = 0;
    void send(uint32_t, const ubus_msghdr &hdr, const blob_attr *msg) override
    {
        const uint32_t raw = blob_raw_len(msg);
        if (hdr.version != 0 || raw < 4 || ((raw + 3) & ~3u) > UBUS_MAX_MSGLEN)
            __builtin_trap();
        // Read every byte so that the sanitizers see any overrun.
        const auto *p = reinterpret_cast<const uint8_t *>(msg);
        for (uint32_t i = 0; i < raw; i++)
            sum += p[i];
    }
};

// ADD_OBJECT "test" with methods hello(name, id) and fail, as a client sends it.
const uint8_t kPublish[] = {
    0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4c,
    0x02, 0x00, 0x00, 0x09, 't', 'e', 's', 't', 0x00, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x00, 0x3c,
    0x82, 0x00, 0x00, 0x2c, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00,
    0x85, 0x00, 0x00, 0x10, 0x00, 0x04, 'n', 'a', 'm', 'e', 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
    0x85, 0x00, 0x00, 0x10, 0x00, 0x02, 'i', 'd', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x82, 0x00, 0x00, 0x0c, 0x00, 0x04, 'f', 'a', 'i', 'l', 0x00, 0x00,
};

struct Client {
    uint32_t id = 0;
    uid_t uid = 0;
    std::unique_ptr<StreamReader> reader;
};

void connect(Bus &bus, Client &c)
{
    c.id = bus.add_client({c.uid, c.uid ? "nobody" : "root", "root"});
    bus.hello(c.id);
    c.reader = std::make_unique<StreamReader>();
}

void feed(Bus &bus, Client &c, const uint8_t *data, size_t len)
{
    c.reader->append(data, len);
    Message msg;
    for (;;) {
        const ReadResult r = c.reader->next(msg);
        if (r == ReadResult::kNeedMore)
            return;
        if (r == ReadResult::kFatal) {
            bus.remove_client(c.id);
            connect(bus, c);
            return;
        }
        bus.handle(c.id, msg);
    }
}

}  // namespace

// Every input frees and rebuilds connection buffers; a smaller quarantine
// keeps the run well inside the fuzz test's memory limit.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckingSink sink;
    uint32_t next_id = 1000;
    // Deterministic ids, a few of them below the dynamic range.
    Bus bus(sink, [&next_id] { return next_id += 97; });
    Client clients[3];
    clients[2].uid = 1000;
    for (auto &c : clients)
        connect(bus, c);
    feed(bus, clients[0], kPublish, sizeof(kPublish));

    size_t off = 0;
    while (off + 3 <= size) {
        const uint8_t sel = data[off];
        size_t len = (size_t{data[off + 1]} << 8) | data[off + 2];
        off += 3;
        if (len > size - off)
            len = size - off;
        if (sel % 4 == 3) {
            Client &c = clients[(sel >> 2) % 3];
            bus.remove_client(c.id);
            connect(bus, c);
        } else {
            feed(bus, clients[sel % 4], data + off, len);
        }
        off += len;
    }
    return 0;
}
