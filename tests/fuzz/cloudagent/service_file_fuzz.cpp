// Any text as the service file, read by the agent's own file reader from a
// memory file into a fresh connect-type state (ct_init, as at start-up): the
// state must hold what the file's members say by the table of the service
// file (looked up here without regard to letter case, first match), and the
// connType must follow the rule from that state. A second read of the same
// file parses nothing again; the text given to ct_parse_config on top of the
// state merges into it as the same table says.
//
// Input: [file text][NUL][a second text, merged into the state]
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "fuzz_pool.h"
#include "../memory_file.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Expected {
    int32_t sysmode = 0;
    int32_t account_bind = 1;
    uint32_t services = 0;
};

const cJSON *member(const cJSON *object, const char *name)
{
    if (!cJSON_IsObject(object))
        return nullptr;
    for (const cJSON *c = object->child; c; c = c->next)
        if (c->string && strcasecmp(c->string, name) == 0)
            return c;
    return nullptr;
}

// An integer member: the number's whole part, saturated to 32 bits.
bool integer(const cJSON *object, const char *name, int32_t *out)
{
    const cJSON *m = member(object, name);
    if (!cJSON_IsNumber(m) || std::isnan(m->valuedouble))
        return false;
    const double v = std::trunc(m->valuedouble);
    *out = v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

// The table of the service file, applied to s.
void apply(const std::string &text, Expected *s)
{
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root)
        return;
    const cJSON *global = member(root, "global");
    if (cJSON_IsObject(global)) {
        if (const cJSON *mode = member(global, "sysmode")) {
            static const char *const names[] = {"ROUTER", "RE", "VDSL", "MIFI", "LTE_GATEWAY"};
            s->sysmode = 0;
            for (int i = 0; i < 5 && cJSON_IsString(mode); ++i)
                if (strcmp(mode->valuestring, names[i]) == 0)
                    s->sysmode = i + 1;
        }
        integer(global, "account_bind", &s->account_bind);
    }
    const cJSON *service = member(root, "service");
    if (cJSON_IsObject(service)) {
        static const char *const names[] = {"account_manage", "qz_ddns", "remote_manage", "private_cloud", "ifttt",
                                            "alexa"};
        for (int bit = 0; bit < 6; ++bit) {
            int32_t v = 0;
            if (integer(service, names[bit], &v))
                s->services = v != 0 ? s->services | 1u << bit : s->services & ~(1u << bit);
        }
    }
    cJSON_Delete(root);
}

int32_t conntype(const Expected &s)
{
    if (s.account_bind == 0)
        return s.sysmode == 2 ? CONN_ON_DEMAND : CONN_SHORT;
    // remote_manage, private_cloud, ifttt, alexa
    return (s.services & 0x3Cu) ? CONN_LONG : CONN_SHORT;
}

void check(const Expected &want)
{
    ConnectTypeState s = ct_state();
    if (s.sysmode != want.sysmode || s.account_bind != want.account_bind || s.services != want.services ||
        ct_compute_conntype() != conntype(want))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_pool_setup();
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string file = input.substr(0, nul);
    const std::string more = nul == std::string::npos ? "" : input.substr(nul + 1);
    const char *path = memory_file_with(reinterpret_cast<const uint8_t *>(file.data()), file.size());
    std::vector<int> before = fuzz_pool_state();

    // A fresh state read from the file; an empty file is refused and leaves it.
    if (ct_init(path) != 0)
        abort();
    Expected want;
    if (!file.empty())
        apply(file, &want);
    check(want);

    // Merged into it, and not undone by reading the unchanged file again.
    if (!more.empty()) {
        ct_parse_config(more.c_str());
        apply(more, &want);
        check(want);
        int32_t type = -1;
        if (ct_load_conntype(&type) != 0 || type != conntype(want))
            abort();
        check(want);
    }
    ct_free();
    fuzz_pool_expect(before);
    return 0;
}
