/*
 * Routes cJSON's allocations through the agent's pool once per process, then lets a target compare
 * the pool's state before and after an input.
 */
#include "fuzz_pool.h"

#include "util/cloud_log.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>

void fuzz_pool_setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mmmInit(CLOUD_POOL_TABLE);
    cJSON_Hooks hooks = {[](size_t n) { return mmmAlloc(n); }, [](void *p) { mmmFree(p); }};
    cJSON_InitHooks(&hooks);
    cloud_log_set_threshold(CLOUD_LOG_EMRG + 1); // quiet
}

std::vector<int> fuzz_pool_state()
{
    std::vector<int> state;
    for (int i = 0; const MmmPoolHead *head = mmm_pool_head(i); ++i)
        state.push_back(head->free);
    // The chain length goes last, so a block left on the heap chain shows even when every pool's
    // free count matches.
    int chain = 0;
    for (const MmmHeapBlock *b = mmm_table()->chainhead; b; b = b->next)
        chain++;
    state.push_back(chain);
    return state;
}

void fuzz_pool_expect(const std::vector<int> &before)
{
    if (fuzz_pool_state() != before) {
        fprintf(stderr, "pool blocks were not given back\n");
        abort();
    }
}
