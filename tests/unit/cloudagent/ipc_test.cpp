// The local socket: frames, the worker thread and its client table, who may
// connect, and how long one client can hold the worker.
#include "cloud_client_handle.h"
#include "cloud_mq.h"
#include "local_support.h"
#include "test_support.h"
#include "util/cloud_ipc.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A time-out is checked against twice its length: that tells it from one that
// restarts with every byte or never ends, and leaves room for a loaded machine.
int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Both ends of a connected stream socket, without a worker. The code under test gets the agent
// end; the test plays the client on the other. Both ends are closed with the object.
class Pair {
public:
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    ~Pair()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    int agent() const { return fds_[0]; }
    int client() const { return fds_[1]; }
    void close_client()
    {
        close(fds_[1]);
        // Marks the end as closed, so the destructor does not close the same number a second time.
        fds_[1] = -1;
    }
    void put(const std::string &bytes)
    {
        // The socket blocks, so a frame larger than its buffer holds this call until the other end
        // reads.
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fds_[2] = {-1, -1};
};

TEST(IpcFrame, RoundTripWithAndWithoutText)
{
    Pair pair;
    ASSERT_EQ(cloud_ipc_send(pair.client(), IPC_REQUEST, "{\"a\":1}"), 0);
    ASSERT_EQ(cloud_ipc_send(pair.client(), IPC_GET_LINK_STATUS, nullptr), 0);
    Reply first = read_reply(pair.agent());
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.type, IPC_REQUEST);
    EXPECT_EQ(first.text, "{\"a\":1}");
    Reply second = read_reply(pair.agent());
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.type, IPC_GET_LINK_STATUS);
    EXPECT_TRUE(second.none) << "length 0 is a message without text";

    // The header is magic, type and length in network byte order.
    ASSERT_EQ(cloud_ipc_send(pair.agent(), 0x1234, "xy"), 0);
    char bytes[10];
    ASSERT_EQ(read(pair.client(), bytes, sizeof(bytes)), 10);
    // A1 B2 is the magic, 12 34 the type and 00 00 00 02 the length of "xy". The length 10 is
    // given explicitly because the zero bytes would end a C string early.
    EXPECT_EQ(std::string(bytes, 10), std::string("\xA1\xB2\x12\x34\x00\x00\x00\x02xy", 10));
}

TEST(IpcFrame, FaultyInputIsRefusedWithoutAllocating)
{
    struct Case {
        const char *name;
        std::string bytes;
        // Where this is false the client stays open, so the refusal must come from the header
        // alone and not from the end of the stream.
        bool close_after;
        int result;
        const char *log; // nothing: no log line at all
    };
    const std::string text(CLOUD_IPC_MAX_TEXT, 'x');
    // A stream that ends inside the header counts as a closed peer; one that ends inside the text
    // is an error, because the header had promised more. The limits sit side by side: 65524 bytes
    // is the most, 65525 is refused.
    const Case cases[] = {
        {"closed at once", "", true, CLOUD_IPC_PEER_CLOSED, nullptr},
        {"short header", std::string("\xA1\xB2\x00", 3), true, CLOUD_IPC_PEER_CLOSED,
         "message header receive error, n:3"},
        {"byte-swapped magic", raw_frame(0xB2A1, IPC_REQUEST, 2, "{}"), false, CLOUD_IPC_ERROR,
         "message header magic error"},
        {"one byte too long", raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, CLOUD_IPC_MAX_TEXT + 1, ""), false,
         CLOUD_IPC_ERROR, "message length error, length:65525, most:65524"},
        {"4 GiB", raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 0xFFFFFFFFu, ""), false, CLOUD_IPC_ERROR,
         "message length error, length:4294967295"},
        {"text cut short", raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 10, "abc"), true, CLOUD_IPC_ERROR,
         "message body receive error, n:3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.put(c.bytes);
        if (c.close_after)
            pair.close_client();
        // Taken after the frame is in the socket, so only what read_reply does can change the
        // figures.
        PoolSnapshot before = pool_snapshot();
        int dynamic = mmm_table()->dynamictimes;
        StdoutCapture out;
        Reply r = read_reply(pair.agent());
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.none);
        EXPECT_EQ(pool_snapshot(), before);
        EXPECT_EQ(mmm_table()->dynamictimes, dynamic) << "nothing is allocated for a refused length";
        if (c.log) {
            EXPECT_NE(out.text().find(c.log), std::string::npos) << out.text();
        } else {
            EXPECT_EQ(out.text(), "");
        }
    }

    // A client that leaves without reading what it was sent resets the
    // connection: a close like any other, without a log line.
    {
        Pair pair;
        ASSERT_EQ(cloud_ipc_send(pair.agent(), IPC_ACCEPT_RESULT, "{\"errorcode\":0,\"result\":0}"), 0);
        pair.close_client();
        StdoutCapture out;
        EXPECT_EQ(read_reply(pair.agent()).result, CLOUD_IPC_PEER_CLOSED);
        EXPECT_EQ(out.text(), "");
    }

    // The longest text that can still reach the cloud is taken.
    Pair pair;
    // Written from a second thread, since the frame may not fit into the socket buffer and put
    // would then wait for a reader that has not started.
    std::thread writer([&] { pair.put(raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, text.size(), text)); });
    Reply r = read_reply(pair.agent());
    writer.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text.size(), text.size());
}

TEST(IpcFrame, AStalledOrTricklingSenderIsCutOffAfterThreeSecondsOverall)
{
    // A header and then nothing.
    {
        Pair pair;
        // The header promises 5 bytes that do not come, and the client end stays open, so only the
        // time limit can end this read.
        pair.put(raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 5, ""));
        auto start = Clock::now();
        EXPECT_EQ(read_reply(pair.agent()).result, CLOUD_IPC_ERROR);
        // 100 ms of slack below the limit; without a lower bound a read that gives up at once
        // would pass.
        EXPECT_GE(ms_since(start), CLOUD_IPC_IO_TIMEOUT_MS - 100);
        EXPECT_LT(ms_since(start), 2 * CLOUD_IPC_IO_TIMEOUT_MS);
    }
    // One byte every 700 ms: each wait alone is short, the frame as a whole is not.
    {
        Pair pair;
        std::atomic<bool> stop{false};
        // 8 header bytes and 40 of text would take over 33 seconds at this pace. Within 3 seconds
        // only about five bytes arrive (at 0, 0.7, 1.4, 2.1 and 2.8 s), so the cut falls inside
        // the header and the result differs from the case above.
        std::string frame = raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 40, std::string(40, 'x'));
        std::thread trickle([&] {
            for (char c : frame) {
                if (stop || send(pair.client(), &c, 1, MSG_NOSIGNAL) != 1)
                    return;
                // The 700 ms are slept in steps of 100, so the thread notices stop soon and the
                // join below is short.
                for (int i = 0; i < 7 && !stop; ++i)
                    usleep(100000);
            }
        });
        auto start = Clock::now();
        EXPECT_EQ(read_reply(pair.agent()).result, CLOUD_IPC_PEER_CLOSED) << "the header never completed";
        EXPECT_LT(ms_since(start), 2 * CLOUD_IPC_IO_TIMEOUT_MS);
        stop = true;
        trickle.join();
    }
}

TEST(IpcFrame, AReaderThatStopsReadingCannotHoldTheWriter)
{
    Pair pair;
    int size = 4096;
    // A small send buffer and a megabyte of data make sure that the write cannot finish while
    // nobody reads.
    setsockopt(pair.agent(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    fcntl(pair.agent(), F_SETFL, O_NONBLOCK);
    std::string big(1 << 20, 'z');
    auto start = Clock::now();
    ssize_t n = cloud_write_all(pair.agent(), big.data(), big.size());
    // A short count, not an error: part of the data went out before the time was up.
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<ssize_t>(big.size()));
    EXPECT_LT(ms_since(start), 2 * CLOUD_IPC_IO_TIMEOUT_MS);
    // Nobody has read in between, so the socket is still full when this send starts.
    EXPECT_EQ(cloud_ipc_send(pair.agent(), IPC_GET_RESPONSE_RESULT, big.c_str()), CLOUD_IPC_SEND_ERROR);
}

// Takes the accept result that the worker sends first on each connection. A test has to read it
// before it asks for anything, or its next read would return this frame in place of the reply.
Reply greeting(LocalClient &client)
{
    return client.read();
}

TEST(Worker, TableOfTwiceMaxClientsRefusesTheNextWithResultOne)
{
    // A maximum of 1 gives a table of 2 slots, which a and b fill.
    WorkerRig rig(1);
    // Held by pointer so that the connection can be closed and made anew in the middle of the
    // test.
    auto a = std::make_unique<LocalClient>(rig.path());
    LocalClient b(rig.path());
    for (LocalClient *c : {a.get(), &b}) {
        Reply r = greeting(*c);
        EXPECT_EQ(r.type, IPC_ACCEPT_RESULT);
        EXPECT_EQ(r.text, "{\"errorcode\":0,\"result\":0}");
    }
    LocalClient third(rig.path());
    Reply r = greeting(third);
    EXPECT_EQ(r.type, IPC_ACCEPT_RESULT);
    EXPECT_EQ(r.text, "{\"errorcode\":0,\"result\":1}");
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_EQ(rig.used_slots(), 2);

    // A client that leaves gives its slot back.
    a.reset();
    a = std::make_unique<LocalClient>(rig.path());
    EXPECT_EQ(greeting(*a).text, "{\"errorcode\":0,\"result\":0}");
    EXPECT_EQ(rig.used_slots(), 2);
}

TEST(Worker, AFaultyFrameClosesOnlyThatClient)
{
    WorkerRig rig(4);
    LocalClient good(rig.path());
    greeting(good);
    const std::string faults[] = {
        raw_frame(0xB2A1, IPC_GET_LINK_STATUS, 0, ""),
        raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 0x7FFFFFFF, ""),
        raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, CLOUD_IPC_MAX_TEXT + 1, "{"),
    };
    for (const std::string &fault : faults) {
        LocalClient bad(rig.path());
        greeting(bad);
        bad.send_raw(fault);
        EXPECT_TRUE(bad.closed_by_peer());
    }
    // The good client connected before the faulty ones and must still be answered after them.
    good.send_empty(IPC_GET_LINK_STATUS);
    Reply r = good.read();
    EXPECT_EQ(r.type, IPC_LINK_STATUS_RESULT);
    EXPECT_EQ(r.text, "{\"errorcode\":0,\"status\":1}");
    EXPECT_EQ(rig.used_slots(), 1);
}

TEST(Worker, UnknownTypeGetsNoReplyAndTheConnectionStays)
{
    WorkerRig rig(2);
    LocalClient c(rig.path());
    greeting(c);
    StdoutCapture out;
    // Both frames are sent before anything is read. If the unknown type were answered, that reply
    // would come first and the type check below would fail.
    c.send(200, "{}");
    c.send_empty(IPC_GET_ACCOUNT_STATUS);
    Reply r = c.read();
    EXPECT_EQ(r.type, IPC_ACCOUNT_STATUS_RESULT) << "the first reply is the status one";
    EXPECT_NE(out.text().find("|3|cloud_client_handle.cpp:"), std::string::npos);
    EXPECT_NE(out.text().find("| - dispatch error\n"), std::string::npos);
}

TEST(Worker, ConnectAndCloseAtOnceLeavesNoErrorLine)
{
    WorkerRig rig(2);
    StdoutCapture out;
    for (int i = 0; i < 5; ++i)
        LocalClient c(rig.path());
    {
        // Connections are accepted in order: once this one has its greeting,
        // the worker has taken in all five (an emulated build may not have yet
        // when the loop below would start).
        LocalClient probe(rig.path());
        EXPECT_EQ(probe.read().type, IPC_ACCEPT_RESULT);
    }
    for (int i = 0; i < LOADED_MACHINE_WAIT_MS / 10 && rig.used_slots() != 0; ++i)
        usleep(10000);
    // The slots are free by now; the extra 100 ms give a late error line time to show up in the
    // log.
    usleep(100000);
    EXPECT_EQ(rig.used_slots(), 0);
    std::string log = out.text();
    EXPECT_NE(log.find(" close\n"), std::string::npos) << log;
    // |3| is the mark that the dispatch error line in the test above carries.
    EXPECT_EQ(log.find("|3|"), std::string::npos) << log;
}

TEST(Worker, HalfFramesCostOnlyTheirSenders)
{
    // Fourteen clients stop half-way through a header, one half-way through
    // a text: the sixteenth is served at once, and each staller is closed
    // when its own frame time is up.
    WorkerRig rig(8);
    // With a maximum of 8 the table has 16 slots: 15 for the stallers and one for the client that
    // behaves.
    std::vector<std::unique_ptr<LocalClient>> stallers;
    for (int i = 0; i < 15; ++i) {
        stallers.push_back(std::make_unique<LocalClient>(rig.path()));
        greeting(*stallers.back());
        // The two forms leave different traces: 3 header bytes, or a whole header that promises
        // 100 bytes followed by the 7 of {"timeo. The log lines at the end name these counts.
        stallers.back()->send_raw(i < 14 ? std::string("\xA1\xB2\x00", 3)
                                         : raw_frame(CLOUD_IPC_MAGIC, IPC_REQUEST, 100, "{\"timeo"));
    }
    LocalClient other(rig.path());
    StdoutCapture out;
    greeting(other);
    for (int i = 0; i < 3; ++i) {
        other.send_empty(IPC_GET_LINK_STATUS);
        EXPECT_EQ(other.read().type, IPC_LINK_STATUS_RESULT);
    }
    EXPECT_EQ(rig.used_slots(), 16) << "the stallers are still there, and yet the newcomer was served";
    // Each staller must be closed by its own time limit, as it neither sends more nor leaves.
    for (auto &staller : stallers)
        EXPECT_TRUE(staller->closed_by_peer());
    for (int i = 0; i < LOADED_MACHINE_WAIT_MS / 10 && rig.used_slots() != 1; ++i)
        usleep(10000);
    EXPECT_EQ(rig.used_slots(), 1);
    std::string log = out.text();
    EXPECT_NE(log.find("| - message header receive error, n:3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| - message body receive error, n:7\n"), std::string::npos) << log;
}

// True when the peer closed fd within the wait, after whatever it had sent.
bool closed_after_reading(int fd, int wait_ms = LOADED_MACHINE_WAIT_MS)
{
    auto start = Clock::now();
    char buffer[65536];
    while (ms_since(start) < wait_ms) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // A quiet 100 ms is no answer yet; the loop goes on until the whole wait is used up.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Data still buffered is read and thrown away first. The end then shows as 0 or, if the
        // peer closed with unread data of its own, as a reset; both count as closed.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
    return false;
}

// An answer whose reply is as long as a reply can be: every byte of a full
// cloud frame becomes a six-byte escape in the "response" string.
std::string longest_answer()
{
    return "{\"a\":" + std::string(65535 - 7, '\x01') + "1}";
}

// Puts a request into the queue and answers it at once, so that a client asking for the returned
// id finds its response ready and no cloud side is needed.
int32_t queue_answered(CloudCycle *cycle, const std::string &answer)
{
    int32_t id = cloud_mq_get_id(cycle->mq);
    EXPECT_EQ(cloud_mq_insert_request(cycle->mq, cloud_strdup("{\"method\":\"x\"}"), id, -1, 60000), 0);
    EXPECT_EQ(cloud_mq_set_response(cycle->mq, id, cloud_strdup(answer.c_str())), 0);
    return id;
}

TEST(Worker, ALongReplyGoesOutAsTheClientTakesItAndOnlyItsReaderWaits)
{
    // Taken outside the inner block, so the comparison at the end runs after the rig and all
    // clients are gone.
    PoolSnapshot before = pool_snapshot();
    {
        WorkerRig rig(2);
        int32_t ignored = queue_answered(rig.cycle(), longest_answer());
        int32_t read = queue_answered(rig.cycle(), longest_answer());
        LocalClient sleeper(rig.path()), reader(rig.path()), other(rig.path());
        for (LocalClient *c : {&sleeper, &reader, &other})
            greeting(*c);
        StdoutCapture out;
        // A reply far larger than the socket takes at once, to a client that
        // never reads it: the others are served meanwhile.
        sleeper.send(IPC_GET_RESPONSE, format("{\"id\":%d}", ignored));
        reader.send(IPC_GET_RESPONSE, format("{\"id\":%d}", read));
        other.send_empty(IPC_GET_ACCOUNT_STATUS);
        EXPECT_EQ(other.read().type, IPC_ACCOUNT_STATUS_RESULT);
        // The reader takes its reply whole, however long.
        uint16_t type = 0;
        char *text = nullptr;
        // The reply is several times CLOUD_IPC_MAX_TEXT, so it needs the receive call that takes a
        // limit of its own.
        ASSERT_EQ(cloud_ipc_recv_limit(reader.fd(), &type, &text, CLOUD_IPC_MAX_REPLY_TEXT), 0);
        EXPECT_EQ(type, IPC_GET_RESPONSE_RESULT);
        EXPECT_GT(strlen(text), 6u * 65000);
        EXPECT_LE(strlen(text), CLOUD_IPC_MAX_REPLY_TEXT);
        cJSON *reply = cJSON_Parse(text);
        ASSERT_NE(reply, nullptr);
        // Parsing undoes the escapes; the text must then be the queued answer byte for byte.
        EXPECT_EQ(std::string(cJSON_GetObjectItem(reply, "response")->valuestring), longest_answer());
        cJSON_Delete(reply);
        mmmFree(text);
        // The sleeper is closed once its reply's time is up (what had gone
        // out of it is still in its socket); nobody else is.
        for (int i = 0; i < LOADED_MACHINE_WAIT_MS / 10 && rig.used_slots() == 3; ++i)
            usleep(10000);
        // The wait above ends as soon as the count leaves 3, so a value of 2 shows that one client
        // was dropped and not several.
        EXPECT_EQ(rig.used_slots(), 2);
        EXPECT_TRUE(closed_after_reading(sleeper.fd()));
        EXPECT_NE(out.text().find(" did not take its reply within 3000 ms\n"), std::string::npos);
        other.send_empty(IPC_GET_LINK_STATUS);
        EXPECT_EQ(other.read().type, IPC_LINK_STATUS_RESULT);
        reader.send_empty(IPC_GET_LINK_STATUS);
        EXPECT_EQ(reader.read().type, IPC_LINK_STATUS_RESULT);
    }
    EXPECT_EQ(pool_snapshot(), before) << "a reply cut off is given back";
}

TEST(Worker, AFullTableMakesRoomByClosingItsLongestIdleClient)
{
    WorkerRig rig(1);
    LocalClient idle(rig.path()), busy(rig.path());
    greeting(idle);
    greeting(busy);
    LocalClient early(rig.path());
    // This has to come before idleEvictMs is lowered: with both slots taken and no client idle for
    // long enough, the newcomer is the one turned away.
    EXPECT_EQ(greeting(early).text, "{\"errorcode\":0,\"result\":1}") << "nobody has been idle long enough";
    rig.worker()->idleEvictMs = 200;
    // Both clients are now idle for longer than 200 ms. The request that follows makes busy active
    // again, which leaves idle as the only one to close.
    usleep(300000);
    busy.send_empty(IPC_GET_LINK_STATUS);
    EXPECT_EQ(busy.read().type, IPC_LINK_STATUS_RESULT);
    StdoutCapture out;
    LocalClient newcomer(rig.path());
    EXPECT_EQ(greeting(newcomer).text, "{\"errorcode\":0,\"result\":0}");
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_NE(out.text().find(" idle for "), std::string::npos);
    busy.send_empty(IPC_GET_LINK_STATUS);
    EXPECT_EQ(busy.read().type, IPC_LINK_STATUS_RESULT);
    newcomer.send_empty(IPC_GET_LINK_STATUS);
    EXPECT_EQ(newcomer.read().type, IPC_LINK_STATUS_RESULT);
}

TEST(Worker, StopEndsTheThreadAndClosesItsClients)
{
    auto rig = std::make_unique<WorkerRig>(2);
    LocalClient c(rig->path());
    greeting(c);
    EXPECT_EQ(cloud_worker_stop(rig->worker()), 0);
    // The rig still exists here, so the worker's state can be read after its thread has ended.
    EXPECT_EQ(rig->worker()->state.load(), CLOUD_WORKER_STOPPED);
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(WorkerInit, RefusesWhatCannotBeATable)
{
    TestCycle cycle;
    CloudConfig config{};
    PoolSnapshot before = pool_snapshot();
    // The table takes twice this number, so INT32_MAX also tests that the doubling is not done
    // before the range check: the product does not fit into 32 bits.
    for (int32_t n : {-1, CLOUD_WORKER_MAX_CLIENT_NUMBER + 1, INT32_MAX}) {
        config.max_client_number = n;
        EXPECT_EQ(cloud_worker_init(&config, &cycle.cycle, "/nonexistent/x"), nullptr) << n;
    }
    config.max_client_number = 1;
    EXPECT_EQ(cloud_worker_init(nullptr, &cycle.cycle, "/x"), nullptr);
    // An array and not a literal, because ipc_group points to writable characters. A group that
    // cannot be found is refused by init, before any thread exists.
    char group[] = "no-such-group-here";
    config.ipc_group = group;
    EXPECT_EQ(cloud_worker_init(&config, &cycle.cycle, "/x"), nullptr);
    EXPECT_EQ(pool_snapshot(), before);

    // A socket that cannot be made ends the thread; nothing else.
    config.ipc_group = nullptr;
    // Init succeeds although the directory is missing: the socket is made only by the thread,
    // which then reports the failure through its state and the log.
    CloudWorker *worker = cloud_worker_init(&config, &cycle.cycle, "/nonexistent-dir/socket");
    ASSERT_NE(worker, nullptr);
    StdoutCapture out;
    ASSERT_EQ(cloud_worker_spawn(worker), 0);
    for (int i = 0; i < 300 && worker->state.load() != CLOUD_WORKER_STOPPED; ++i)
        usleep(10000);
    EXPECT_EQ(worker->state.load(), CLOUD_WORKER_STOPPED);
    EXPECT_NE(out.text().find("| - cloud worker start error\n"), std::string::npos);
    // Stopping a worker whose thread has already ended succeeds too, and destroy is still needed
    // to give its memory back.
    EXPECT_EQ(cloud_worker_stop(worker), 0);
    cloud_worker_destroy(worker);
    EXPECT_EQ(pool_snapshot(), before);
}

// Runs fn in a child process with the given ids; its exit status.
template <typename Fn> int as_user(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The groups are set first and the user last, because once the process has given up root
        // it may no longer change its groups. Setting the real, effective and saved ids together
        // leaves no way back to root.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(100);
        // _exit skips the destructors and exit handlers the child inherited, so it does not tear
        // down the parent's rig or print test results of its own.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 means the ids could not be changed and 101 that the child did not exit normally. Both
    // lie outside the 0 to 4 of try_client, so neither passes for an access result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// 0 greeted, 1 connect refused by the file mode, 2 closed without greeting.
int try_client(const std::string &path)
{
    LocalClient c(path);
    // errno is read straight after the constructor; any call put in between could overwrite it. 3
    // stands for a connect failure other than a refused permission.
    if (!c.connected())
        return errno == EACCES ? 1 : 3;
    Reply r = c.read();
    if (r.result == 0 && r.type == IPC_ACCEPT_RESULT)
        return 0;
    // 4 is what remains: a frame of another type, or a read that failed in some other way.
    return r.result == CLOUD_IPC_PEER_CLOSED ? 2 : 4;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kOtherGroup = 100;

TEST(WorkerAccess, OnlyRootAndTheConfiguredGroupGetIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    {
        // Without a configured group the socket belongs to root alone, hence mode 0600.
        WorkerRig rig(4);
        struct stat st;
        ASSERT_EQ(stat(rig.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(try_client(rig.path()), 0) << "root";
        EXPECT_EQ(as_user(kNobody, kNogroup, {}, [&] { return try_client(rig.path()); }), 1);
        // Even when the file mode is loosened, the peer check refuses the stranger.
        chmod(rig.path().c_str(), 0666);
        StdoutCapture out;
        EXPECT_EQ(as_user(kNobody, kNogroup, {}, [&] { return try_client(rig.path()); }), 2);
        EXPECT_NE(out.text().find("uid:65534, gid:65534"), std::string::npos) << out.text();
        EXPECT_EQ(rig.used_slots(), 0);
    }
    // The rig takes a group by name, so the name that belongs to the id is looked up on this
    // machine.
    struct group *g = getgrgid(kNogroup);
    ASSERT_NE(g, nullptr);
    WorkerRig rig(4, g->gr_name);
    struct stat st;
    ASSERT_EQ(stat(rig.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, kNogroup);
    EXPECT_EQ(as_user(kNobody, kNogroup, {}, [&] { return try_client(rig.path()); }), 0) << "primary group";
    // The primary group is a different one here, so access rests on the supplementary list alone.
    EXPECT_EQ(as_user(kNobody, kOtherGroup, {kNogroup}, [&] { return try_client(rig.path()); }), 0)
        << "supplementary group";
    EXPECT_EQ(as_user(kNobody, kOtherGroup, {}, [&] { return try_client(rig.path()); }), 1);
    chmod(rig.path().c_str(), 0666);
    // The mode now lets everyone connect, so the change from 1 to 2 is the work of the peer check.
    EXPECT_EQ(as_user(kNobody, kOtherGroup, {}, [&] { return try_client(rig.path()); }), 2);
}

// Plays the connection side: every queued request is answered with its own
// id and its "n" echoed.
class FakeCloud {
public:
    // The thread starts in the initialiser list and uses cycle_ and stop_ at once. Both are
    // declared before thread_ and so are ready by then; moving thread_ up would break that.
    explicit FakeCloud(CloudCycle *cycle) : cycle_(cycle), thread_([this] { run(); }) {}
    ~FakeCloud()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        MsgQueue *mq = cycle_->mq;
        while (!stop_) {
            struct pollfd pfd = {cycle_->wakeFd.load(), POLLIN, 0};
            // The 20 ms limit lets the loop see stop_ without a wake-up, so the destructor does
            // not wait long.
            poll(&pfd, 1, 20);
            uint64_t n;
            // Takes the pending wake-up off the descriptor, or the next poll would return at once.
            ssize_t ignored = read(pfd.fd, &n, sizeof(n));
            (void)ignored;
            std::vector<std::pair<int32_t, std::string>> sent;
            pthread_mutex_lock(&mq->lock);
            for (int i = 0; i < mq->nodeTotal; ++i) {
                MsgNode &node = mq->node[i];
                if (node.status == MSG_NODE_QUEUED) {
                    // Changed under the same lock as the check, so a request is picked up once.
                    // Its text is copied for use after the unlock, which keeps the lock from being
                    // held while answers are built and set.
                    node.status = MSG_NODE_SENT;
                    sent.emplace_back(node.id, node.reqStr);
                }
            }
            pthread_mutex_unlock(&mq->lock);
            for (auto &[id, text] : sent) {
                cJSON *req = cJSON_Parse(text.c_str());
                std::string answer = format("{\"id\":%d,\"n\":\"%s\"}", id,
                                            cJSON_GetObjectItem(req, "n")->valuestring);
                cJSON_Delete(req);
                cloud_mq_set_response(mq, id, cloud_strdup(answer.c_str()));
            }
        }
    }

    CloudCycle *cycle_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WorkerLoad, SixtyFourClientsEachGetEveryAnswerByItsId)
{
    constexpr int kClients = 64;
    constexpr int kRequests = 100;
    PoolSnapshot before = pool_snapshot();
    {
        // 32 gives a table of 64 slots, exactly one for each client. The cloud is declared after
        // the rig and so ends first, while the queue it works on still exists.
        WorkerRig rig(kClients / 2);
        FakeCloud cloud(rig.cycle());
        cloud_log_set_threshold(CLOUD_LOG_ERROR);
        // The client threads only count; the checks are made by the test's own thread once all
        // have been joined.
        std::atomic<int> answered{0}, mismatched{0}, refused{0}, broken{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                LocalClient client(rig.path());
                if (client.read().text != "{\"errorcode\":0,\"result\":0}") {
                    broken++;
                    return;
                }
                for (int i = 0; i < kRequests; ++i) {
                    // Client and round together, such as "3-7", make every request unique, so an
                    // answer that went to the wrong client cannot look right.
                    std::string n = format("%d-%d", c, i);
                    // The request travels as a string inside another JSON text, so its quotes are
                    // sent with a backslash: {\"n\":\"3-7\"}.
                    std::string inner = format("{\\\"n\\\":\\\"%s\\\"}", n.c_str());
                    int id = -1;
                    // The queue is shared by all 64 clients and may be full for a moment. A
                    // refusal is counted and tried again after 1 ms; id stays -1 until a request
                    // is taken.
                    for (int attempt = 0; attempt < 1000 && id < 0; ++attempt) {
                        client.send(IPC_REQUEST, "{\"timeout\":60000,\"flag\":0,\"request\":\"" + inner + "\"}");
                        Reply r = client.read(10000);
                        cJSON *reply = cJSON_Parse(r.text.c_str());
                        if (r.type == IPC_REQUEST_RESULT && reply &&
                            cJSON_GetObjectItem(reply, "errorcode")->valueint == 0)
                            id = cJSON_GetObjectItem(reply, "id")->valueint;
                        else
                            refused++, usleep(1000); // queue full for a moment
                        cJSON_Delete(reply);
                    }
                    // The id appears twice: the outer one comes from the agent, the inner one from
                    // FakeCloud. The whole text is compared, so either being wrong counts as a
                    // mismatch.
                    std::string want = format("{\"id\":%d,\"errorcode\":0,\"response\":\"{\\\"id\\\":%d,\\\"n\\\":\\\"%s\\\"}\"}",
                                              id, id, n.c_str());
                    // The reply while no answer is there yet, compared to the letter, including
                    // the blank after the comma. It means ask again.
                    std::string miss = format("{\"id\":%d, \"errorcode\":-3001}", id);
                    for (int poll_count = 0; poll_count < 5000; ++poll_count) {
                        client.send(IPC_GET_RESPONSE, format("{\"id\":%d}", id));
                        Reply r = client.read(10000);
                        if (r.text == want) {
                            answered++;
                            break;
                        }
                        // Anything that is neither the answer nor "not yet" ends the round. If the
                        // polls run out instead, neither counter moves and the total of answers
                        // below falls short.
                        if (r.text != miss) {
                            mismatched++;
                            break;
                        }
                        usleep(500);
                    }
                }
            });
        }
        for (std::thread &t : clients)
            t.join();
        cloud_log_set_threshold(CLOUD_LOG_DEBUG);
        EXPECT_EQ(broken.load(), 0);
        EXPECT_EQ(mismatched.load(), 0);
        // 64 times 100, so 6400 answers. Refusals for a full queue are only reported, as they were
        // retried.
        EXPECT_EQ(answered.load(), kClients * kRequests) << "refused for a full queue: " << refused.load();
        for (int i = 0; i < 200 && rig.used_slots() != 0; ++i)
            usleep(10000);
        EXPECT_EQ(rig.used_slots(), 0) << "every slot comes back";
    }
    EXPECT_EQ(pool_snapshot(), before);
}

} // namespace
