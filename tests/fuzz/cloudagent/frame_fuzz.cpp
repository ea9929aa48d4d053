#include "cloud_socket.h"
#include "fuzz_pool.h"
#include "util/mmm.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The input after its first byte is the byte stream; the first byte sets the
// largest piece one read returns (as TLS records would cut it) and whether
// the end of the data is a clean close or an error.
struct Stream {
    const uint8_t *data;
    size_t size;
    size_t pos;
    int piece;
    int at_end;
};

int stream_read(void *ctx, uint8_t *buffer, int n, int)
{
    auto *s = static_cast<Stream *>(ctx);
    int got = 0;
    while (got < n) {
        if (s->pos == s->size)
            return got > 0 ? got : s->at_end;
        size_t take = std::min({static_cast<size_t>(n - got), s->size - s->pos, static_cast<size_t>(s->piece)});
        memcpy(buffer + got, s->data + s->pos, take);
        s->pos += take;
        got += static_cast<int>(take);
    }
    return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    Stream s{data + 1, size - 1, 0, (data[0] & 0x7F) + 1, (data[0] & 0x80) ? -1 : 0};
    for (;;) {
        size_t start = s.pos;
        char *text = nullptr;
        int r = cloud_frame_read(stream_read, &s, &text, 1000);
        if (r != 0) {
            if (text || (r != CLOUD_SOCKET_RECV_ERROR && r != CLOUD_SOCKET_CLOSED_BY_PEER && r != CLOUD_SOCKET_BAD_MAGIC))
                abort();
            break;
        }
        // A frame is its header and exactly the length it declares.
        size_t length = (static_cast<size_t>(s.data[start + 2]) << 8) | s.data[start + 3];
        if (s.pos - start != CLOUD_FRAME_HEADER_SIZE + length || length == 0 || text[length] != '\0' ||
            memcmp(text, s.data + start + CLOUD_FRAME_HEADER_SIZE, length) != 0)
            abort();
        mmmFree(text);
    }
    fuzz_pool_expect(before);
    return 0;
}
