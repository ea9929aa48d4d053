#include "cloud_socket.h"

#include "cloud_config.h"
#include "util/cloud_build_info.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRecvPollMs = 20;
constexpr int kSendPollMs = 1;
constexpr int kHandshakeBudgetFactor = 7;
constexpr size_t kSubjectMax = 512;
// The plaintext of one full TLS record: a frame's first write holds the header
// and the start of the text, up to this many bytes.
constexpr size_t kRecordPayload = 16384;
// Frames up to this size (most of them) are assembled on the stack; a larger
// first write takes a pool block, so the thread's stack stays as deep as it was.
constexpr size_t kStackFrame = 2048 + 4;

// Waits until fd is ready for the direction the TLS library asked for.
// Returns poll's result.
int wait_fd(int fd, bool for_write, int timeout_ms)
{
    struct pollfd pfd = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r;
    do {
        // poll takes a negative timeout as endless, so it is turned into 0. A signal restarts the
        // wait with the full timeout.
        r = poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Frees whatever a connection left behind, also after the status has already
// dropped to 0 (a peer shutdown seen while writing), so that nothing leaks
// into the next attempt.
void release_connection(CloudSocket *s)
{
    // The order matters: the close notification needs the descriptor still open. SSL_free does not
    // close a descriptor given by SSL_set_fd, so that is done separately at the end.
    if (s->ssl) {
        LOG_DEBUG("shut down and free the SSL");
        // The close notification, once and without waiting for the peer's;
        // a half-done handshake has no session to close.
        if (SSL_is_init_finished(s->ssl))
            SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    if (s->ctx) {
        LOG_DEBUG("free the CTX");
        SSL_CTX_free(s->ctx);
        s->ctx = nullptr;
    }
    if (s->sockfd >= 0) {
        LOG_DEBUG("close the socket");
        close(s->sockfd);
        s->sockfd = -1;
    }
}

// True while anything is left to release, even if only part of the connection was set up.
bool holds_connection(const CloudSocket *s)
{
    return s->ssl || s->ctx || s->sockfd >= 0;
}

int tcp_connect(CloudSocket *s, const char *ip, int port, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("create socket error, error:%d", errno);
        return -1;
    }
    // Stored at once, so that on each later error the caller's disconnect finds the descriptor and
    // closes it.
    s->sockfd = fd;
    int flags = fcntl(fd, F_GETFL, 0);
    // Set before connect, which then returns at once and leaves the time limit to poll instead of
    // the system. The TLS calls rely on it too.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // A frame longer than one TLS record goes out as several; waiting for an
    // ACK between them would add a delayed-ACK pause to every such request.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Takes only a numeric IPv4 address; names have to be resolved beforehand.
    if (inet_aton(ip, &addr.sin_addr) == 0) {
        LOG_ERROR("inet_aton error");
        return -1;
    }
    int r = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    if (r == 0) {
        LOG_DEBUG("connect to server success immediately");
        return 0;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; anything else is final.
    if (errno != EINPROGRESS) {
        LOG_ERROR("connect to server error, result:%d, errno:%d", r, errno);
        return -1;
    }
    r = wait_fd(fd, true, timeout_ms);
    if (r <= 0) {
        LOG_ERROR("select error, result:%d, errno:%d:%s", r, errno, r == 0 ? "timeout" : strerror(errno));
        return -1;
    }
    // A socket also becomes writable when the connection was refused, so SO_ERROR has to tell
    // success from failure.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        LOG_ERROR("select error, result:%d, error:%d, %s", r, err, strerror(err));
        return -1;
    }
    LOG_DEBUG("tcp connect to the server success");
    return 0;
}

// The certificate must be for the host we meant to reach: SNI tells the server
// which one, and the library's host-name check holds it to that.
bool bind_host_name(SSL *ssl, const char *host)
{
    struct in_addr literal;
    // A numeric host is checked against the addresses in the certificate and sent without SNI,
    // which is defined for names only.
    if (inet_aton(host, &literal) != 0)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    if (SSL_set_tlsext_host_name(ssl, host) != 1)
        return false;
    return SSL_set1_host(ssl, host) == 1;
}

// The agent's own floor, whatever the system's OpenSSL configuration says:
// security level 2 (RSA and DH keys of 2048 bits and more, no SHA-1
// signatures) and, TLS 1.2 being the only version, forward secrecy and
// authenticated encryption only: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305.
constexpr int kSecurityLevel = 2;
constexpr const char *kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int tls_setup(CloudSocket *s, const char *host)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    s->ctx = SSL_CTX_new(TLS_client_method());
    if (!s->ctx || SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(s->ctx, TLS1_2_VERSION) != 1) {
        LOG_ERROR("create SSL_CTX error");
        return -1;
    }
    SSL_CTX_set_security_level(s->ctx, kSecurityLevel);
    if (SSL_CTX_set_cipher_list(s->ctx, kCipherList) != 1) {
        LOG_ERROR("set cipher list error");
        return -1;
    }
    LOG_DEBUG("ctx:%p, cerfile:%s", static_cast<void *>(s->ctx), s->cerFile);
    int r = SSL_CTX_load_verify_locations(s->ctx, s->cerFile, nullptr);
    if (r != 1)
        LOG_ERROR("load cer file error, result:%d", r); // verification will fail
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, cloud_ssl_verify_callback);
    s->ssl = SSL_new(s->ctx);
    if (!s->ssl) {
        LOG_ERROR("create SSL error");
        return -1;
    }
    SSL_set_app_data(s->ssl, s);
    // Each read takes whatever the kernel holds, a record's header and body
    // together; whoever waits on the descriptor asks SSL_has_pending first.
    SSL_set_read_ahead(s->ssl, 1);
    if (!bind_host_name(s->ssl, host)) {
        LOG_ERROR("set ssl host name error, host:%s", host);
        return -1;
    }
    if (SSL_set_fd(s->ssl, s->sockfd) != 1) {
        LOG_ERROR("set ssl fd error");
        return -1;
    }
    return 0;
}

// Repeats SSL_connect until it is done, waiting in between for what it asks for. Only the time
// spent in poll is charged: of 35000 ms, a wait of 200 ms leaves 34800 for the next round.
int tls_handshake(CloudSocket *s, int timeout_ms)
{
    int64_t budget = static_cast<int64_t>(timeout_ms) * kHandshakeBudgetFactor;
    int64_t spent = 0;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue; an old entry there would make a
        // harmless wish to wait look like a fatal error. The read and write loops below clear it
        // for the same reason.
        ERR_clear_error();
        int r = SSL_connect(s->ssl);
        if (r == 1)
            return 0;
        int err = SSL_get_error(s->ssl, r);
        if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
            budget -= spent;
            if (budget < 0) {
                LOG_ERROR("ssl connect timeout");
                return -1;
            }
            int64_t start = cloud_monotonic_ms();
            // The result is not needed: after a timeout the next SSL_connect asks to wait again,
            // and the used-up budget ends the loop.
            wait_fd(s->sockfd, err == SSL_ERROR_WANT_WRITE, static_cast<int>(budget));
            spent = cloud_monotonic_ms() - start;
            continue;
        }
        LOG_ERROR("ssl connect error, err:%d", err);
        return -1;
    }
}

// Adapts the TLS read loop to the frame reader.
int socket_read(void *ctx, uint8_t *buffer, int n, int timeout_ms)
{
    // Keeps the frame reader free of TLS, so that it works with any source of bytes that follows
    // the same return values.
    return cloud_socket_recv_buf(static_cast<CloudSocket *>(ctx), buffer, n, timeout_ms);
}

// 0 read, otherwise the result code the frame reader reports.
int read_part(CloudFrameReadFn read, void *ctx, uint8_t *buffer, int n, int timeout_ms)
{
    int r = read(ctx, buffer, n, timeout_ms);
    // Tested before the length, because 0 stands for a close even when n is 0. A short count,
    // which means the stream broke off, ends as a receive error.
    if (r == 0) {
        LOG_ERROR("socket closed by peer");
        return CLOUD_SOCKET_CLOSED_BY_PEER;
    }
    if (r != n) {
        LOG_ERROR("socket recv error, result:%d", r);
        return CLOUD_SOCKET_RECV_ERROR;
    }
    return 0;
}

int read_magic(CloudFrameReadFn read, void *ctx, int timeout_ms)
{
    uint8_t magic[2];
    int r = read_part(read, ctx, magic, 2, timeout_ms);
    if (r != 0)
        return r;
    // There is no search for the next frame start: the two bytes are consumed and the caller
    // learns that the stream is out of step.
    if (magic[0] != CLOUD_FRAME_MAGIC0 || magic[1] != CLOUD_FRAME_MAGIC1) {
        LOG_ERROR("socket recv magic header error,0x%02x%02x", magic[0], magic[1]);
        return CLOUD_SOCKET_BAD_MAGIC;
    }
    return 0;
}

} // namespace

int cloud_frame_header(size_t len, uint8_t header[CLOUD_FRAME_HEADER_SIZE])
{
    // header stays unwritten when the length does not fit.
    if (len > CLOUD_FRAME_MAX_PAYLOAD)
        return -1;
    header[0] = CLOUD_FRAME_MAGIC0;
    header[1] = CLOUD_FRAME_MAGIC1;
    // High byte first: a length of 300 is 0x012C and is written as 0x01, 0x2C.
    header[2] = static_cast<uint8_t>(len >> 8);
    header[3] = static_cast<uint8_t>(len & 0xFF);
    return 0;
}

int cloud_frame_read(CloudFrameReadFn read, void *ctx, char **out, int timeout_ms)
{
    *out = nullptr;
    int r = read_magic(read, ctx, timeout_ms);
    if (r != 0)
        return r;
    uint8_t length_bytes[2];
    if ((r = read_part(read, ctx, length_bytes, 2, timeout_ms)) != 0)
        return r;
    int length = (length_bytes[0] << 8) | length_bytes[1];
    auto *text = static_cast<char *>(mmmAlloc(static_cast<size_t>(length) + 1));
    if (!text) {
        LOG_ERROR("malloc error");
        return CLOUD_SOCKET_RECV_ERROR;
    }
    text[length] = '\0';  // the payload is read over the rest
    // A zero-length payload reads as a close, as the frame format has no
    // empty message.
    if ((r = read_part(read, ctx, reinterpret_cast<uint8_t *>(text), length, timeout_ms)) != 0) {
        mmmFree(text);
        return r;
    }
    *out = text;
    return 0;
}

CloudSocket *cloud_socket_init(const CloudConfig *config)
{
    if (!config) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    auto *s = static_cast<CloudSocket *>(mmmAlloc(sizeof(CloudSocket)));
    if (!s) {
        LOG_ERROR("cloud socket malloc error");
        return nullptr;
    }
    new (s) CloudSocket{};
    s->sockfd = -1;
    s->cerFile = cloud_strdup(config->cer_file ? config->cer_file : "");
    s->expectedCn = config->ssl_verify_cn ? cloud_strdup(config->ssl_verify_cn) : nullptr;
    if (!s->cerFile || (config->ssl_verify_cn && !s->expectedCn)) {
        LOG_ERROR("cloud socket malloc error");
        mmmFree(s->cerFile);
        mmmFree(s->expectedCn);
        mmmFree(s);
        return nullptr;
    }
    s->verifyTime = config->ssl_verify_time;
    pthread_mutex_init(&s->lock, nullptr);
    return s;
}

int cloud_socket_connect(CloudSocket *s, const char *host, const char *ip, int port, int timeout_ms)
{
    if (!s || !ip || !host) {
        LOG_ERROR("parameter error");
        return -1;
    }
    if (port < 1 || port > 65535) {
        LOG_ERROR("the port is out of range");
        return -1;
    }
    // Host and address are not compared, so a connection to one server has to be closed before
    // another is asked for.
    if (s->status == 1) {
        LOG_WARN("the ssl socket already connected");
        return 0;
    }
    // status can already be 0 after a peer's close while the old objects remain; they would be
    // overwritten and leaked otherwise.
    release_connection(s);
    LOG_DEBUG("begin to connect the socket, ip:%s, port:%d", ip, port);
    s->status = 1;
    // Each step builds on the one before, and the first failure skips the rest. The disconnect
    // then releases whatever was created and sets status back to 0.
    if (tcp_connect(s, ip, port, timeout_ms) != 0 || tls_setup(s, host) != 0 || tls_handshake(s, timeout_ms) != 0) {
        LOG_DEBUG("fail to connect the server, ip:%s, port:%d", ip, port);
        cloud_socket_disconnect(s);
        return -1;
    }
    LOG_DEBUG("ssl connect to the server success, ip:%s, port:%d", ip, port);
    return 0;
}

int cloud_socket_disconnect(CloudSocket *s)
{
    if (!s) {
        LOG_ERROR("parameter error");
        return -1;
    }
    // status alone is not enough: after a close seen while writing it is 0, but there are still
    // objects to free.
    if (s->status == 0 && !holds_connection(s)) {
        LOG_WARN("the ssl socket is already disconnected");
        return 0;
    }
    LOG_DEBUG("begin to disconnect the socket");
    s->status = 0;
    release_connection(s);
    LOG_DEBUG("end to disconnect the socket");
    return 0;
}

// No other thread may be sending or receiving any more, as the lock and the socket itself go away
// here.
void cloud_socket_destroy(CloudSocket *s)
{
    if (!s) {
        LOG_ERROR("parameter error");
        return;
    }
    LOG_DEBUG("begin cloud socket destroy");
    cloud_socket_disconnect(s);
    mmmFree(s->cerFile);
    mmmFree(s->expectedCn);
    pthread_mutex_destroy(&s->lock);
    mmmFree(s);
    LOG_DEBUG("end cloud socket destroy");
}

int cloud_socket_send_buf(CloudSocket *s, const uint8_t *data, int n)
{
    if (!s || s->status == 0 || !s->ssl) {
        LOG_WARN("the ssl socket is disconnected");
        return -1;
    }
    int64_t start = cloud_monotonic_ms();
    for (;;) {
        ERR_clear_error();
        // In the library's default mode a positive result means that all n bytes were written.
        // After a wish to wait, the call must be repeated with the same data and length, which the
        // loop does.
        int r = SSL_write(s->ssl, data, n);
        if (r > 0)
            return 0;
        int err = SSL_get_error(s->ssl, r);
        // A write can also have to wait for incoming data, so both directions are handled.
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            if (cloud_monotonic_ms() - start > CLOUD_SOCKET_SEND_TIMEOUT_MS) {
                LOG_ERROR("send timeout");
                return -1;
            }
            wait_fd(s->sockfd, err == SSL_ERROR_WANT_WRITE, kSendPollMs);
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            LOG_WARN("the socket is disconnected, result:%d", r);
            // Only the peer's orderly close changes status, which makes later sends and reads fail
            // at once; freeing is left to the next disconnect or connect.
            s->status = 0;
        }
        return -1;
    }
}

// Returns n when everything has arrived, 0 when the peer closed, even in the middle, and -1 on
// timeout, even if some bytes came. After another error it returns the bytes read so far, or -1 if
// there were none.
int cloud_socket_recv_buf(CloudSocket *s, uint8_t *buffer, int n, int timeout_ms)
{
    if (!s || s->status == 0 || !s->ssl) {
        LOG_WARN("the ssl socket is disconnected");
        return -1;
    }
    if (n <= 0)
        return 0;
    int64_t start = cloud_monotonic_ms();
    int got = 0;
    while (got < n) {
        ERR_clear_error();
        int r = SSL_read(s->ssl, buffer + got, n - got);
        if (r > 0) {
            got += r;
            continue;
        }
        int err = SSL_get_error(s->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int64_t elapsed = cloud_monotonic_ms() - start;
            // The limit covers all n bytes together and does not start again when some arrive.
            if (elapsed > timeout_ms) {
                LOG_DEBUG("recv timeout");
                return -1;
            }
            // Wake as soon as data arrive, but look again at least every 20 ms.
            int64_t left = timeout_ms - elapsed + 1;
            // The 1 ms added to left lets the last poll end just past the limit: with a timeout of
            // 50 and 45 elapsed it waits 6 ms, and the next look can end the read.
            wait_fd(s->sockfd, err == SSL_ERROR_WANT_WRITE, static_cast<int>(left < kRecvPollMs ? left : kRecvPollMs));
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            LOG_WARN("the socket is disconnected, result:%d", r);
            return 0;
        }
        return got > 0 ? got : -1;
    }
    return got;
}

int cloud_socket_send(CloudSocket *s, const char *text)
{
    if (!s || !text) {
        LOG_ERROR("parameter error");
        return -1;
    }
    if (s->status == 0) {
        LOG_WARN("the ssl socket is disconnected");
        return -1;
    }
    size_t len = strlen(text);
    uint8_t header[CLOUD_FRAME_HEADER_SIZE];
    // A longer text cannot be described by the 16-bit length; sending its
    // low 16 bits would desynchronise the stream.
    if (cloud_frame_header(len, header) != 0) {
        LOG_ERROR("message too long for one frame, length:%zu", len);
        return -1;
    }
    // Header and text in one write, so that no TLS record carries the header
    // alone: a frame of up to 16 KiB is one record. A longer one fills its
    // first record from the copy and the rest straight from the text, which
    // gives the same, fewest, records without copying all of it.
    size_t first_len = sizeof(header) + len < kRecordPayload ? sizeof(header) + len : kRecordPayload;
    uint8_t stack_frame[kStackFrame];
    uint8_t *first = first_len <= sizeof(stack_frame) ? stack_frame : static_cast<uint8_t *>(mmmAlloc(first_len));
    // Without a block the header goes alone, one record more.
    size_t head = first ? first_len - sizeof(header) : 0;
    if (first) {
        memcpy(first, header, sizeof(header));
        memcpy(first + sizeof(header), text, head);
    }
    pthread_mutex_lock(&s->lock);
    int r = cloud_socket_send_buf(s, first ? first : header, static_cast<int>(sizeof(header) + head));
    if (r == 0 && head < len)
        r = cloud_socket_send_buf(s, reinterpret_cast<const uint8_t *>(text) + head, static_cast<int>(len - head));
    pthread_mutex_unlock(&s->lock);
    if (first && first != stack_frame)
        mmmFree(first);
    if (r != 0) {
        LOG_ERROR("socket send error, result:%d", r);
        return -1;
    }
    return 0;
}

int cloud_socket_recv(CloudSocket *s, char **out, int timeout_ms)
{
    if (!s || !out) {
        LOG_ERROR("parameter error");
        return -1;
    }
    // Held for the whole frame including its waits, so a sender may have to wait as long as the
    // timeouts allow.
    pthread_mutex_lock(&s->lock);
    int r = cloud_frame_read(socket_read, s, out, timeout_ms);
    pthread_mutex_unlock(&s->lock);
    return r;
}

int cloud_socket_poll_data(CloudSocket *s)
{
    if (!s || s->status == 0 || !s->ssl) {
        LOG_WARN("the ssl socket is disconnected");
        return CLOUD_SOCKET_RECV_ERROR;
    }
    pthread_mutex_lock(&s->lock);
    int result = 1;
    if (SSL_pending(s->ssl) == 0) {
        ERR_clear_error();
        uint8_t byte;
        int r = SSL_peek(s->ssl, &byte, 1);
        int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            result = 0; // the records that came carried no data
        } else if (err == SSL_ERROR_ZERO_RETURN) {
            LOG_WARN("the socket is disconnected, result:%d", r);
            LOG_ERROR("socket closed by peer");
            result = CLOUD_SOCKET_CLOSED_BY_PEER;
        } else if (err != SSL_ERROR_NONE) {
            LOG_ERROR("socket recv error, result:%d", -1);
            result = CLOUD_SOCKET_RECV_ERROR;
        }
    }
    pthread_mutex_unlock(&s->lock);
    return result;
}

// Returns 1 to accept a certificate and 0 to end the handshake. Clock, build time and settings
// come in through policy, so the decision depends on the arguments alone.
int cloud_ssl_verify_decide(int ok, int err, int depth, const char *cn, const CloudVerifyPolicy &policy)
{
    if (ok) {
        // Depth 0 is the server's own certificate; those above it belong to issuers and carry
        // other names. A null or empty expectedCn turns the name check off.
        if (depth != 0 || !policy.expectedCn || !*policy.expectedCn)
            return 1;
        if (!cn) {
            LOG_ERROR("verify error:no CN");
            return 0;
        }
        if (strcmp(cn, policy.expectedCn) != 0) {
            LOG_ERROR("verify error:CN mismatch(%s,%s)", cn, policy.expectedCn);
            return 0;
        }
        return 1;
    }
    // Only these two errors can be excused, and only while verifyTime is off and the clock is
    // behind the build. A device that starts in 1970 passes a certificate that is not yet valid;
    // with the clock set, the same error refuses it.
    bool date_error = err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED;
    // Validity dates mean nothing while the clock still reads earlier than
    // the build; once it is plausible they are enforced.
    if (!policy.verifyTime && date_error && policy.nowS < policy.buildS) {
        LOG_WARN("verify expired, ignore error num %d", err);
        return 1;
    }
    LOG_ERROR("verify error:num=%d:%s", err, X509_verify_cert_error_string(err));
    return 0;
}

int cloud_ssl_verify_callback(int ok, X509_STORE_CTX *ctx)
{
    X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    char subject[kSubjectMax] = "";
    if (cert)
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    LOG_INFO("depth=%d:%s", depth, subject);
    // The name is read from the common-name entries themselves: the one-line
    // text cannot tell "/CN=" inside another field from a real entry.
    char cn[kSubjectMax];
    bool has_cn = cert && cloud_x509_common_name(cert, cn, sizeof(cn)) == 1;
    // The library passes no argument of ours, so the way leads from the store context to the SSL
    // object and from there to its CloudSocket.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *s = ssl ? static_cast<CloudSocket *>(SSL_get_app_data(ssl)) : nullptr;
    CloudVerifyPolicy policy{};
    policy.expectedCn = s ? s->expectedCn : nullptr;
    // Without a socket the stricter setting applies and date errors are not excused.
    policy.verifyTime = s ? s->verifyTime : 1;
    policy.nowS = static_cast<int64_t>(time(nullptr));
    policy.buildS = CLOUD_BUILD_EPOCH_S;
    return cloud_ssl_verify_decide(ok, err, depth, has_cn ? cn : nullptr, policy);
}

// Returns 1 with the name in out, 0 when there is no common name, and -1 when there is one that
// cannot be used. The callback treats both failures as no name.
int cloud_x509_common_name(X509 *cert, char *out, size_t size)
{
    X509_NAME *name = cert ? X509_get_subject_name(cert) : nullptr;
    // Searching from -1 finds the first common name; further ones are not looked at.
    int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (index < 0)
        return 0;
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    int len = data ? ASN1_STRING_length(data) : -1;
    const unsigned char *bytes = data ? ASN1_STRING_get0_data(data) : nullptr;
    // A zero byte inside the name would end the later strcmp early, so that only the part before
    // it was compared. A name also needs room for its terminator: 512 bytes take at most 511
    // characters.
    if (len < 0 || !bytes || static_cast<size_t>(len) >= size || memchr(bytes, 0, static_cast<size_t>(len)))
        return -1;
    memcpy(out, bytes, static_cast<size_t>(len));
    out[len] = '\0';
    return 1;
}
