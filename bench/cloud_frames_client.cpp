// The baseline of bench/cloud_frames: a plain OpenSSL TLS 1.2 client that
// sends the same frames (0xA1 0xB2, 16-bit big-endian length, text) to the
// test cloud and reads each echo back, with blocking I/O and nothing else.
//   cloud_frames_client HOST PORT CA COUNT SIZE
// prints "RESULT bench 0 COUNT MICROSECONDS".
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SSL_read hands over at most one TLS record and may return less than was asked for, so the loop
// continues at the offset reached. On false the buffer may be partly filled; a closed connection
// and an error are not told apart.
bool read_exact(SSL *ssl, unsigned char *buffer, int n)
{
    int got = 0;
    while (got < n) {
        int r = SSL_read(ssl, buffer + got, n - got);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

// Returns the exit status, so main can leave with "return fail(...)". The OpenSSL error queue is
// printed after the message and adds nothing if the failure came from elsewhere.
int fail(const char *what)
{
    fprintf(stderr, "cloud_frames_client: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6)
        return fail("usage: cloud_frames_client HOST PORT CA COUNT SIZE");
    const char *host = argv[1];
    int port = atoi(argv[2]);
    long count = atol(argv[4]);
    long size = atol(argv[5]);
    const std::string head = "{\"cmd\":\"echo\",\"pad\":\"";
    const std::string tail = "\"}";
    // SIZE is the length of the whole JSON text. Head takes 21 characters and tail 2, so a SIZE of
    // 100 gives 77 characters of padding.
    std::string text = head + std::string(static_cast<size_t>(size) - head.size() - tail.size(), 'x') + tail;
    // High byte first: a text of 300 bytes is announced as 0x01 0x2C. Header and text are joined
    // once, before the timing, so each round is a single write.
    std::string frame = {static_cast<char>(0xA1), static_cast<char>(0xB2), static_cast<char>(text.size() >> 8),
                         static_cast<char>(text.size() & 0xFF)};
    frame += text;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The connection goes to the loopback address; HOST serves only as the server name sent in the
    // handshake and the name expected in the certificate.
    inet_aton("127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0)
        return fail("connect");
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small segment until earlier data is
    // acknowledged and add that wait to the measured time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // TLS_client_method negotiates the highest version both sides know, so both bounds are needed
    // to pin it to 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx, argv[3], nullptr) != 1)
        return fail("CA file");
    // With peer verification on, a chain that does not lead to the given CA makes SSL_connect
    // fail; SSL_set1_host below adds the check of the name.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set1_host(ssl, host);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
        return fail("TLS handshake");

    std::string echo(text.size(), '\0');
    // Started after the handshake, so connection set-up is not part of the result.
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        unsigned char header[4];
        // The order of the chain matters: the length is compared before the body is read, because
        // the body read takes exactly echo.size() bytes and a different length would put it out of
        // step with the stream.
        if (SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size()) ||
            !read_exact(ssl, header, 4) || ((header[2] << 8) | header[3]) != static_cast<int>(text.size()) ||
            !read_exact(ssl, reinterpret_cast<unsigned char *>(echo.data()), static_cast<int>(echo.size())) ||
            echo != text)
            return fail("round trip");
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    printf("RESULT bench 0 %ld %lld\n", count, static_cast<long long>(us));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return 0;
}
