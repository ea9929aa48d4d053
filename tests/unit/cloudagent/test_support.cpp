/*
 * Sets up the pool and the cJSON hooks before the tests run and supplies their capture, snapshot
 * and formatting helpers. StdoutCapture points the standard output descriptor at a memory file and
 * back again, so stdio's buffer is flushed before each switch and each read, or text would end up
 * on the wrong side.
 */
#include "test_support.h"

#include "util/cloud_log.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The agent's pool and JSON hooks, set up once as at start-up.
class AgentEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        mmmInit(CLOUD_POOL_TABLE);
        cJSON_Hooks hooks = {[](size_t n) { return mmmAlloc(n); }, [](void *p) { mmmFree(p); }};
        cJSON_InitHooks(&hooks);
        cloud_log_set_threshold(CLOUD_LOG_DEBUG);
    }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

} // namespace

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    memfd_ = memfd_create("stdout-capture", 0);
    dup2(memfd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(memfd_);
}

std::string StdoutCapture::text()
{
    fflush(stdout);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    // pread leaves the file position alone. The duplicated descriptor shares that position, so a
    // plain read from the start would move the place where later output is written.
    while ((n = pread(memfd_, buf, sizeof(buf), offset)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

PoolSnapshot pool_snapshot()
{
    PoolSnapshot s;
    for (int i = 0; const MmmPoolHead *head = mmm_pool_head(i); ++i)
        s.free.push_back(head->free);
    for (const MmmHeapBlock *b = mmm_table()->chainhead; b; b = b->next)
        s.chain++;
    return s;
}

int pool_index_of(const void *p)
{
    return mmm_block_pool(p);
}

std::string format(const char *fmt, ...)
{
    // Longer results are cut to 511 characters.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}
