// The local socket's wire format and its listening socket. A frame is an
// 8-byte header (magic 0xA1B2, message type, text length; network byte order)
// followed by the text, without a terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr uint16_t CLOUD_IPC_MAGIC = 0xA1B2;
inline constexpr size_t CLOUD_IPC_HEADER_SIZE = 8;
inline constexpr int CLOUD_IPC_LISTEN_BACKLOG = 512;

// How long one frame may take to arrive or to leave: a client that stalls
// half-way holds the worker thread no longer than this.
inline constexpr int CLOUD_IPC_IO_TIMEOUT_MS = 3000;

// The longest text a client may send: whatever reaches the cloud has to fit
// one cloud frame (65535 bytes) together with the ',"id":65534' the agent
// appends, so anything longer is refused before it is allocated.
inline constexpr size_t CLOUD_IPC_ID_ROOM = 11;
inline constexpr size_t CLOUD_IPC_MAX_TEXT = 65535 - CLOUD_IPC_ID_ROOM;

inline constexpr int CLOUD_IPC_ERROR = -1000;
inline constexpr int CLOUD_IPC_SERVER_INIT_ERROR = -2000;
inline constexpr int CLOUD_IPC_SEND_ERROR = -2001;
inline constexpr int CLOUD_IPC_PEER_CLOSED = -2002;

// Message types.
inline constexpr uint16_t IPC_ACCEPT_RESULT = 16;
inline constexpr uint16_t IPC_REGISTER = 32;
inline constexpr uint16_t IPC_REGISTER_RESULT = 33;
inline constexpr uint16_t IPC_UNREGISTER = 48;
inline constexpr uint16_t IPC_REQUEST = 64;
inline constexpr uint16_t IPC_REQUEST_RESULT = 65;
inline constexpr uint16_t IPC_REQUEST_NOACCOUNT = 66;
inline constexpr uint16_t IPC_GET_RESPONSE_RESULT = 67;
inline constexpr uint16_t IPC_GET_RESPONSE = 68;
inline constexpr uint16_t IPC_NOTIFY = 80;
inline constexpr uint16_t IPC_NOTIFY_RESULT = 81;
inline constexpr uint16_t IPC_GET_LINK_STATUS = 96;
inline constexpr uint16_t IPC_LINK_STATUS_RESULT = 97;
inline constexpr uint16_t IPC_GET_ACCOUNT_STATUS = 98;
inline constexpr uint16_t IPC_ACCOUNT_STATUS_RESULT = 99;
inline constexpr uint16_t IPC_RESPONSE_CLOUD = 113;

// Who may connect besides root and the agent's own user.
struct CloudIpcAccess {
    bool hasGroup;
    gid_t group;
};

// Listening socket at path, reachable only by its owner (and the group when
// access names one), or -2000. The caller removes a stale path beforehand.
int cloud_ipc_server_init(const char *path, const CloudIpcAccess *access);

// 1 when the peer on fd may use the socket, 0 when not (logged).
int cloud_ipc_peer_allowed(int fd, const CloudIpcAccess *access);

// Reads exactly n bytes, waiting CLOUD_IPC_IO_TIMEOUT_MS at most for all of
// them: n, the count read before end of file or failure, or -1 when a failure
// (a time-out sets errno to ETIME) came before any byte.
ssize_t cloud_read_all(int fd, void *buffer, size_t n);
// Writes all n bytes within CLOUD_IPC_IO_TIMEOUT_MS: n, the count written
// before a failure, or -1 when nothing was written.
ssize_t cloud_write_all(int fd, const void *buffer, size_t n);

// One frame: 0 with its type and a pool text (nothing when the length is 0),
// -2002 when the peer closed or the header was cut short, -1000 for a bad
// magic, a text longer than CLOUD_IPC_MAX_TEXT, no memory or a short text.
int cloud_ipc_recv(int fd, uint16_t *type, char **text);
// 0, or -2001 when the frame could not be written whole.
// (errno tells why; cloud_ipc_peer_gone() after a failure: the client left.)
int cloud_ipc_send(int fd, uint16_t type, const char *text);
bool cloud_ipc_peer_gone();

// Header bytes for a frame; the reader's half for callers that hold the bytes.
void cloud_ipc_header(uint16_t type, uint32_t length, uint8_t header[CLOUD_IPC_HEADER_SIZE]);
