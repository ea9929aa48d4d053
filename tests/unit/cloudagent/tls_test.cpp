// CloudSocket against a TLS server in the test itself, where the test needs
// what a test cloud in Python cannot do: a server that renegotiates.
#include "cloud_config.h"
#include "cloud_socket.h"
#include "local_support.h"
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A self-signed certificate for 127.0.0.1 and its key; the certificate is
// also the client's CA file.
struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    std::string caPath;

    Identity()
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        caPath = std::string(CLOUD_TEST_TMPDIR) + "/tls-ca-" + std::to_string(getpid()) + ".pem";
        FILE *f = fopen(caPath.c_str(), "w");
        PEM_write_X509(f, cert);
        fclose(f);
    }
    ~Identity()
    {
        unlink(caPath.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Accepts one TLS 1.2 connection on loopback and runs the test's script on
// it in a thread of its own.
class Server {
public:
    Server(const Identity &id, std::function<void(SSL *)> script)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(bind(listen_, reinterpret_cast<struct sockaddr *>(&addr), len), 0);
        EXPECT_EQ(listen(listen_, 1), 0);
        getsockname(listen_, reinterpret_cast<struct sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script] {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            conn_ = fd;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                script(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        });
    }
    ~Server()
    {
        // A test that stopped half-way must not leave the script waiting.
        shutdown(listen_, SHUT_RDWR);
        if (conn_ >= 0)
            shutdown(conn_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    SSL_CTX *ctx_;
    int listen_;
    std::atomic<int> conn_{-1};
    int port_ = 0;
    std::thread thread_;
};

void send_frame(SSL *ssl, const std::string &text)
{
    uint8_t header[CLOUD_FRAME_HEADER_SIZE];
    ASSERT_EQ(cloud_frame_header(text.size(), header), 0);
    std::string frame(reinterpret_cast<const char *>(header), sizeof(header));
    frame += text;
    ASSERT_EQ(SSL_write(ssl, frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
}

// As the connection loop asks: bytes the TLS layer has already read ahead
// (a frame that came with the end of the handshake, for one) count first.
bool readable(const CloudSocket *s, int ms)
{
    if (s->ssl && SSL_has_pending(s->ssl) == 1)
        return true;
    struct pollfd pfd = {s->sockfd.load(), POLLIN, 0};
    return poll(&pfd, 1, ms) > 0;
}

TEST(Tls, ARenegotiationWithoutAFrameLeavesTheLinkAsItIs)
{
    // As in the agent: a close notification written to a peer already gone
    // is a failed write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    Identity id;
    std::atomic<bool> go{false};
    std::atomic<int> renegotiated{0};
    Server server(id, [&](SSL *ssl) {
        send_frame(ssl, "{\"id\":1}");
        while (!go)
            usleep(1000);
        // A renegotiation, then a second of nothing before the next frame.
        renegotiated = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1 ? 1 : -1;
        int fd = SSL_get_fd(ssl);
        fcntl(fd, F_SETFL, O_NONBLOCK); // the handshake comes in bit by bit
        auto start = Clock::now();
        while (SSL_renegotiate_pending(ssl) && Clock::now() - start < std::chrono::seconds(10)) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) > 0) {
                char byte;
                SSL_peek(ssl, &byte, 1); // takes the client's handshake in
            }
        }
        renegotiated = SSL_renegotiate_pending(ssl) ? -2 : 2;
        fcntl(fd, F_SETFL, 0);
        usleep(1000000);
        send_frame(ssl, "{\"id\":2}");
        char byte;
        SSL_read(ssl, &byte, 1); // until the client closes
    });

    // Lets the script go on whatever happens below, before the server is joined.
    struct Release {
        std::atomic<bool> &go;
        ~Release() { go = true; }
    } release{go};

    CloudConfig config{};
    config.cer_file = cloud_strdup(id.caPath.c_str());
    CloudSocket *s = cloud_socket_init(&config);
    mmmFree(config.cer_file);
    ASSERT_EQ(cloud_socket_connect(s, "127.0.0.1", "127.0.0.1", server.port(), 3000), 0);
    char *text = nullptr;
    ASSERT_TRUE(readable(s, LOADED_MACHINE_WAIT_MS));
    EXPECT_EQ(cloud_socket_poll_data(s), 1);
    ASSERT_EQ(cloud_socket_recv(s, &text, 1000), 0);
    EXPECT_STREQ(text, "{\"id\":1}");
    mmmFree(text);

    // As the connection loop does: whenever the socket is readable, look for
    // data first. The renegotiation's records make it readable, carry none,
    // and are no fault.
    go = true;
    int empty = 0;
    int got = 0;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(LOADED_MACHINE_WAIT_MS)) {
        if (!readable(s, 100))
            continue;
        got = cloud_socket_poll_data(s);
        if (got != 0)
            break;
        empty++;
    }
    EXPECT_EQ(got, 1);
    EXPECT_GT(empty, 0) << "the socket was readable without a frame";
    EXPECT_EQ(renegotiated.load(), 2);
    ASSERT_EQ(cloud_socket_recv(s, &text, 1000), 0);
    EXPECT_STREQ(text, "{\"id\":2}");
    mmmFree(text);
    cloud_socket_destroy(s);
}

} // namespace
