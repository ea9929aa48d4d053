// A scripted fake bus daemon for the client library's tests: it runs the
// daemon's side of one conversation on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <libubus.h>

#include "test_util.h"

// Binds a Unix socket and plays the daemon for one accepted client, with the conversation supplied
// by the test. script() starts the thread that accepts, greets the client and runs the test's
// function, which talks through send() and read_msg(); done is set after that function returns.
// Meanwhile pump() lets the library handle incoming traffic on the test's thread, so both sides
// can make progress.
class FakeDaemon {
public:
    FakeDaemon()
    {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ubus-fake-" +
                std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".sock";
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path_.c_str(), sizeof(sun.sun_path) - 1);
        unlink(path_.c_str());
        // Listening starts here rather than on the script's thread, so a client may connect before
        // accept() is reached.
        if (bind(listen_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(listen_, 4) < 0)
            ADD_FAILURE() << "cannot listen on " << path_;
    }
    ~FakeDaemon()
    {
        if (thread_.joinable())
            thread_.join();
        close_client();
        close(listen_);
        unlink(path_.c_str());
    }

    const char *path() const { return path_.c_str(); }

    // Runs the daemon's side of a conversation on its own thread.
    template <typename F>
    void script(F &&f)
    {
        thread_ = std::thread([this, f = std::forward<F>(f)] {
            client_ = accept(listen_, nullptr, nullptr);
            send(hex("00 00 00 00 4a 8b 91 3a 00 00 00 04"));
            f(*this);
            done = true;
        });
    }
    void join() { thread_.join(); }

    void send(const Bytes &b) { ASSERT_EQ(write(client_, b.data(), b.size()), ssize_t(b.size())); }
    Bytes read_msg()
    {
        Bytes b(12);
        if (!read_exact(b.data(), 12))
            return {};
        uint32_t raw;
        std::memcpy(&raw, b.data() + 8, 4);
        // The low 24 bits give the blob's length including its own 4-byte header: 0x14 means 28
        // bytes in total, 16 of them still to be read.
        raw = ntohl(raw) & 0xffffff;
        b.resize(8 + raw);
        if (!read_exact(b.data() + 12, raw - 4))
            return {};
        return b;
    }
    void close_client()
    {
        if (client_ >= 0)
            close(client_);
        // Lets the script hang up early and the destructor call this again without closing a
        // reused descriptor.
        client_ = -1;
    }

    std::atomic<bool> done{false};

private:
    bool read_exact(uint8_t *p, size_t n)
    {
        while (n) {
            const ssize_t r = read(client_, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    static inline int counter_ = 0;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;
    std::thread thread_;
};

// Handles socket traffic until the fake daemon has finished its script.
inline void pump(ubus_context *ctx, FakeDaemon &d)
{
    // With no traffic each round waits up to 10 ms, so a script that does not finish holds this
    // loop for about 5 s.
    for (int i = 0; i < 500 && !d.done; i++) {
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            ubus_handle_event(ctx);
    }
}

