// The agent's only link to the cloud: TCP to one IPv4 address, TLS 1.2 with
// the server certificate checked against the configured CA file and the host
// name connected to, carrying frames of 0xA1 0xB2, a 16-bit big-endian length
// and one JSON text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>
#include <pthread.h>

struct CloudConfig;

// sockfd and status are written by the connection loop only; the state dump
// on the worker thread reads them too, hence atomic.
struct CloudSocket {
    pthread_mutex_t lock;          // held for the whole of one frame
    std::atomic<int32_t> sockfd;   // -1 when closed
    SSL_CTX *ctx;
    SSL *ssl;
    char *cerFile;
    std::atomic<int32_t> status; // 0 disconnected, 1 connected (from the start of an attempt)
    char *expectedCn; // ssl_verify_cn, or nothing
    int32_t verifyTime; // ssl_verify_time
};

inline constexpr int CLOUD_SOCKET_RECV_ERROR = -1000;
inline constexpr int CLOUD_SOCKET_CLOSED_BY_PEER = -5000;
inline constexpr int CLOUD_SOCKET_BAD_MAGIC = -6000;

inline constexpr uint8_t CLOUD_FRAME_MAGIC0 = 0xA1;
inline constexpr uint8_t CLOUD_FRAME_MAGIC1 = 0xB2;
inline constexpr size_t CLOUD_FRAME_HEADER_SIZE = 4;
inline constexpr size_t CLOUD_FRAME_MAX_PAYLOAD = 65535;
// A peer that stops reading must not hold the main thread (and the queue lock
// of a send pass) for ever.
inline constexpr int CLOUD_SOCKET_SEND_TIMEOUT_MS = 5000;

CloudSocket *cloud_socket_init(const CloudConfig *config);
// host is the name the address was resolved from: sent as SNI and matched
// against the certificate. ip is the dotted-quad address to connect to.
int cloud_socket_connect(CloudSocket *socket, const char *host, const char *ip, int port, int timeout_ms);
int cloud_socket_disconnect(CloudSocket *socket);
void cloud_socket_destroy(CloudSocket *socket);
int cloud_socket_send(CloudSocket *socket, const char *text);
int cloud_socket_recv(CloudSocket *socket, char **out, int timeout_ms);
// Whether a frame's bytes are there to be read, without waiting: TLS records
// that carry no application data (a renegotiation, an empty record) are
// taken in and leave nothing to read. 1 data, 0 none yet, or
// cloud_socket_recv's -5000 (closed by the peer) or -1000 (broken).
int cloud_socket_poll_data(CloudSocket *socket);
int cloud_socket_send_buf(CloudSocket *socket, const uint8_t *data, int n);
int cloud_socket_recv_buf(CloudSocket *socket, uint8_t *buffer, int n, int timeout_ms);

int cloud_ssl_verify_callback(int ok, X509_STORE_CTX *ctx);

// What the verification callback decides, given the facts it found.
struct CloudVerifyPolicy {
    const char *expectedCn; // nothing or empty: names are not compared
    int32_t verifyTime;     // non-zero: validity dates always enforced
    int64_t nowS;           // wall clock, seconds
    int64_t buildS;         // build time, seconds
};
// 1 accept, 0 reject; logs the reason. cn is the certificate's common name,
// nothing when it has none.
int cloud_ssl_verify_decide(int ok, int err, int depth, const char *cn, const CloudVerifyPolicy &policy);

// The first common-name entry of the certificate's subject: 1 with the name
// in out, 0 without one, -1 when it cannot be a host name (a zero byte
// inside, or longer than size - 1).
int cloud_x509_common_name(X509 *cert, char *out, size_t size);

// Frame header for a payload of len bytes; -1 when it does not fit.
int cloud_frame_header(size_t len, uint8_t header[CLOUD_FRAME_HEADER_SIZE]);

// Reads exactly n bytes: n on success, 0 when the peer closed, negative on
// error or time-out, another count when cut short.
using CloudFrameReadFn = int (*)(void *ctx, uint8_t *buffer, int n, int timeout_ms);
// Reads one frame through read; on 0 *out is a pool text the caller owns.
int cloud_frame_read(CloudFrameReadFn read, void *ctx, char **out, int timeout_ms);
