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

// The longest text the agent itself sends: a type-67 reply, whose answer of
// up to one cloud frame (65535 bytes) is escaped as a JSON string, each byte
// in at most six ("\u0001"), with room for the members around it. A client
// reads replies up to this length.
inline constexpr size_t CLOUD_IPC_MAX_REPLY_TEXT = 6 * 65535 + 64;

// A connected client that has sent nothing for this long, with nothing of
// its own in flight, gives its slot up to a newcomer when the table is full.
inline constexpr int CLOUD_IPC_IDLE_EVICT_MS = 10000;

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
// What the socket tells of a peer: its credentials and supplementary groups.
struct CloudIpcPeer {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    int groupCount;
};
// The rule behind it: root, the agent's own user (self), or a member of the
// group access names. 1 or 0.
int cloud_ipc_peer_permitted(const CloudIpcPeer &peer, uid_t self, const CloudIpcAccess *access);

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
// The whole frame must arrive within CLOUD_IPC_IO_TIMEOUT_MS.
int cloud_ipc_recv(int fd, uint16_t *type, char **text);
// The same with another bound on the text (a client reading the agent's
// replies allows CLOUD_IPC_MAX_REPLY_TEXT).
int cloud_ipc_recv_limit(int fd, uint16_t *type, char **text, size_t max_text);

// A frame read piece by piece as its bytes come in, so that one reader can
// serve many peers without waiting on any of them.
struct CloudIpcInput {
    uint8_t header[CLOUD_IPC_HEADER_SIZE];
    size_t headerGot;
    uint32_t length;
    char *text; // pool, length + 1 bytes once the header is complete
    uint32_t textGot;
    int64_t deadline; // monotonic ms by which the frame begun must be whole; 0 between frames
};
// Reads what fd has now (never waits): 1 with a whole frame (as
// cloud_ipc_recv gives it; the input is ready for the next), 0 when more is
// to come, or cloud_ipc_recv's failure codes (logged alike).
int cloud_ipc_read_frame(int fd, CloudIpcInput *in, size_t max_text, uint16_t *type, char **text);
// The failure code of a frame that did not come whole by its deadline (logged).
int cloud_ipc_read_timeout(const CloudIpcInput *in);
void cloud_ipc_input_reset(CloudIpcInput *in);

// A reply that the peer has not taken yet.
struct CloudIpcOutput {
    uint8_t *data; // pool: the frame's bytes
    size_t length;
    size_t sent;
    int64_t deadline; // monotonic ms by which the peer must have taken it all
};
inline bool cloud_ipc_output_pending(const CloudIpcOutput *out)
{
    return out->data != nullptr;
}
// Writes one frame without waiting: what the peer cannot take at once stays
// in out, to be taken within CLOUD_IPC_IO_TIMEOUT_MS. 0, or -2001 when the
// peer is gone, a reply is already pending or there is no memory (logged as
// cloud_ipc_send logs).
int cloud_ipc_queue(int fd, CloudIpcOutput *out, uint16_t type, const char *text);
// Writes what the peer takes now: 0 all out, 1 some left, -2001 failure.
int cloud_ipc_flush(int fd, CloudIpcOutput *out);
void cloud_ipc_output_reset(CloudIpcOutput *out);

int64_t cloud_ipc_clock_ms();
// 0, or -2001 when the frame could not be written whole.
// (errno tells why; cloud_ipc_peer_gone() after a failure: the client left.)
int cloud_ipc_send(int fd, uint16_t type, const char *text);
bool cloud_ipc_peer_gone();

// Header bytes for a frame; the reader's half for callers that hold the bytes.
void cloud_ipc_header(uint16_t type, uint32_t length, uint8_t header[CLOUD_IPC_HEADER_SIZE]);
