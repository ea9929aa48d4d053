// What the dispatcher script hands back, through the agent's own child runner
// and a real Lua script in a private tmpfs: the text it returns (or raises as
// an error) must come back as it was, cut at the output bound; a table gives
// nothing; the helloCloud description built from it must hold exactly the
// twelve "params" texts it names. The child runner alone, with a body that
// writes the input in pieces to its output and its standard error, must keep
// exactly the first bytes up to each bound and say when it cut.
//
// Input: [mode][text]. mode bits 0-1, the script: 0 returns the text, 1 the
// text repeated past the bound, 2 a table, 3 raises the text; bits 3-7 equal
// to 1: the description from a run of its own. Bit 2: the child runner alone;
// bits 3-4 choose its output bound (a quarter of the text's length each),
// bits 5-7 the size of its pieces.
#include "cloud_connect_type.h"
#include "cloud_handshake.h"
#include "fuzz_pool.h"
#include "util/cloud_child.h"
#include "../scratch_dir.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kTimeoutMs = 10000;
std::string script;

const char kScript[] = R"(local function slurp(name)
  local f = io.open(DIR .. "/" .. name, "rb")
  if not f then return "" end
  local t = f:read("*a")
  f:close()
  return t
end
local mode = tonumber(slurp("mode")) or 0
local text = slurp("answer")
function dispatcher(kind, argument)
  if mode == 0 then return text end
  if mode == 1 then return string.rep(text, math.floor(25600 / math.max(#text, 1)) + 2) end
  if mode == 2 then return {text} end
  error(text, 0)
end
)";

const cJSON *member(const cJSON *object, const char *name)
{
    for (const cJSON *c = cJSON_IsObject(object) ? object->child : nullptr; c; c = c->next)
        if (c->string && strcasecmp(c->string, name) == 0)
            return c;
    return nullptr;
}

// What the script's result reads as, for a caller taking a C string.
std::string expected_output(int mode, const std::string &text)
{
    std::string out;
    if (mode == 0 || mode == 3)
        out = text;
    else if (mode == 1 && !text.empty())
        while (out.size() < CLOUD_DISPATCH_OUTPUT_MAX)
            out += text;
    out = out.substr(0, CLOUD_DISPATCH_OUTPUT_MAX);
    return out.substr(0, out.find('\0'));
}

void check_script(int mode, bool hello_run, const std::string &text)
{
    const std::string mode_text = std::to_string(mode);
    if (!scratch_write("mode", mode_text.data(), mode_text.size()) || !scratch_write("answer", text.data(), text.size()))
        abort();
    const std::string want = expected_output(mode, text);
    char *got = cloud_dispatch_script_at(script.c_str(), DISPATCH_CLOUD_REQUEST, "{}", kTimeoutMs);
    if (!got || want != got)
        abort();
    free(got);

    // A child costs much in a fuzzer (its fork copies the sanitizers' tables):
    // the description comes from the answer already had, now and then from a
    // run of its own.
    HelloCloudInfo *info = hello_run ? cloud_ct_build_hellocloud_at(script.c_str(), kTimeoutMs)
                                     : cloud_ct_hello_from_answer(want.c_str());
    if (!info)
        abort();
    cJSON *root = want.empty() ? nullptr : cJSON_Parse(want.c_str());
    const cJSON *params = member(root, "params");
    for (const HelloCloudField &field : HELLOCLOUD_FIELDS) {
        char *value = *reinterpret_cast<char **>(reinterpret_cast<char *>(info) + field.offset);
        const cJSON *m = cJSON_IsObject(params) ? member(params, field.name) : nullptr;
        const char *text_value = cJSON_IsString(m) ? m->valuestring : nullptr;
        if ((value == nullptr) != (text_value == nullptr) || (value && strcmp(value, text_value) != 0))
            abort();
        free(value);
    }
    free(info);
    cJSON_Delete(root);
}

struct Writes {
    const std::string *text;
    size_t piece;
};

void write_pieces(void *arg, int fd)
{
    const auto *w = static_cast<const Writes *>(arg);
    for (size_t off = 0; off < w->text->size(); off += w->piece) {
        const size_t n = std::min(w->piece, w->text->size() - off);
        if (cloud_write_fully(fd, w->text->data() + off, n) != 0 || cloud_write_fully(2, w->text->data() + off, n) != 0)
            return;
    }
}

void check_runner(uint8_t mode, const std::string &text)
{
    const size_t cap = text.size() * ((mode >> 3) & 3) / 4 + ((mode >> 3) & 3 ? 0 : text.size());
    Writes w{&text, static_cast<size_t>((mode >> 5) + 1) * 37};
    CloudChildResult r = cloud_child_run(write_pieces, &w, kTimeoutMs, cap);
    const size_t kept = std::min(cap, text.size());
    if (!r.text || r.timedOut || r.length != kept || memcmp(r.text, text.data(), kept) != 0 || r.text[kept] != '\0' ||
        r.cut != (text.size() > cap))
        abort();
    const size_t errors = std::min(CLOUD_CHILD_STDERR_MAX, text.size());
    if (memcmp(r.errors, text.data(), errors) != 0 || r.errors[errors] != '\0' ||
        r.errorsCut != (text.size() > CLOUD_CHILD_STDERR_MAX))
        abort();
    free(r.text);
}

} // namespace

// Every call forks, and a fork copies the page tables of all the memory the
// process holds: a small quarantine keeps that small.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &dir = scratch_dir();
    const std::string text = "local DIR = \"" + dir + "\"\n" + kScript;
    if (!scratch_write("dispatcher.lua", text.data(), text.size()))
        abort();
    script = dir + "/dispatcher.lua";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 4)
        check_runner(data[0], text);
    else
        check_script(data[0] & 3, (data[0] & 0xF8) == 0x08, text);
    fuzz_pool_expect(before);
    return 0;
}
