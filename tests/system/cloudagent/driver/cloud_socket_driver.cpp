// Drives one CloudSocket through a list of steps given on the command line
// and prints one "RESULT" line per step:
//   connect | disconnect | send:TEXT | sendn:N (an echo request of N bytes)
//   recv:MS (prints code, length and text) | sleep:MS
//   bench:COUNT:N (COUNT echo round trips of N bytes; prints microseconds)
//   flood:COUNT:N (up to COUNT sends of N bytes; prints how many went out)
// Options before the steps: --host NAME --ip ADDR --port N --ca FILE
//   [--cn NAME] [--verify-time N] [--timeout MS] [--log LEVEL]
#include "cloud_config.h"
#include "cloud_socket.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    const char *host = nullptr;
    const char *ip = "127.0.0.1";
    int port = 0;
    const char *ca = "";
    const char *cn = nullptr;
    int verifyTime = 0;
    int timeout = 5000;
    int log = CLOUD_LOG_DEBUG;
};

std::string echo_request(long n)
{
    const std::string head = "{\"cmd\":\"echo\",\"pad\":\"";
    const std::string tail = "\"}";
    long pad = n - static_cast<long>(head.size() + tail.size());
    return head + std::string(pad > 0 ? static_cast<size_t>(pad) : 0, 'x') + tail;
}

void result(const char *step, int code, const char *extra = "")
{
    printf("RESULT %s %d%s%s\n", step, code, *extra ? " " : "", extra);
    fflush(stdout);
}

int run_step(CloudSocket *s, const Options &o, const std::string &step)
{
    std::string name = step.substr(0, step.find(':'));
    std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    if (name == "connect") {
        result("connect", cloud_socket_connect(s, o.host, o.ip, o.port, o.timeout));
    } else if (name == "disconnect") {
        result("disconnect", cloud_socket_disconnect(s));
    } else if (name == "send") {
        result("send", cloud_socket_send(s, arg.c_str()));
    } else if (name == "sendn") {
        result("sendn", cloud_socket_send(s, echo_request(atol(arg.c_str())).c_str()));
    } else if (name == "recv") {
        char *text = nullptr;
        int r = cloud_socket_recv(s, &text, atoi(arg.c_str()));
        std::string extra = text ? std::to_string(strlen(text)) + " " + text : "";
        result("recv", r, extra.c_str());
        mmmFree(text);
    } else if (name == "sleep") {
        cloud_sleep_ms(atol(arg.c_str()));
    } else if (name == "flood") {
        long count = atol(arg.c_str());
        std::string request = echo_request(atol(arg.substr(arg.find(':') + 1).c_str()));
        long sent = 0;
        while (sent < count && cloud_socket_send(s, request.c_str()) == 0)
            sent++;
        result("flood", sent < count ? -1 : 0, std::to_string(sent).c_str());
    } else if (name == "bench") {
        long count = atol(arg.c_str());
        std::string request = echo_request(atol(arg.substr(arg.find(':') + 1).c_str()));
        // Microseconds: a millisecond clock would round a run of short round
        // trips by several per cent.
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) {
            char *text = nullptr;
            if (cloud_socket_send(s, request.c_str()) != 0 || cloud_socket_recv(s, &text, o.timeout) != 0 ||
                request != text) {
                mmmFree(text);
                result("bench", -1);
                return -1;
            }
            mmmFree(text);
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::string extra = std::to_string(count) + " " + std::to_string(us.count());
        result("bench", 0, extra.c_str());
    } else {
        fprintf(stderr, "unknown step %s\n", step.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        std::string opt = argv[i];
        const char *v = argv[i + 1];
        if (opt == "--host")
            o.host = v;
        else if (opt == "--ip")
            o.ip = v;
        else if (opt == "--port")
            o.port = atoi(v);
        else if (opt == "--ca")
            o.ca = v;
        else if (opt == "--cn")
            o.cn = v;
        else if (opt == "--verify-time")
            o.verifyTime = atoi(v);
        else if (opt == "--timeout")
            o.timeout = atoi(v);
        else if (opt == "--log")
            o.log = atoi(v);
        else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    // As in the agent, a write to a reset connection must not end the process.
    signal(SIGPIPE, SIG_IGN);
    mmmInit(CLOUD_POOL_TABLE);
    cloud_log_set_threshold(o.log);
    CloudConfig config{};
    config.cer_file = const_cast<char *>(o.ca);
    config.ssl_verify_cn = const_cast<char *>(o.cn);
    config.ssl_verify_time = o.verifyTime;
    CloudSocket *s = cloud_socket_init(&config);
    if (!s)
        return 1;
    int status = 0;
    for (; i < argc && status == 0; ++i)
        status = run_step(s, o, argv[i]);
    cloud_socket_destroy(s);
    return status == 0 ? 0 : 1;
}
