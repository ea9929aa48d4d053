// The script dispatcher with real child processes, real Lua and the real
// clock (its time bound is what is tested).
#include "cloud_connect_type.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string script(const std::string &name, const std::string &body)
{
    std::string path = std::string(CLOUD_TEST_TMPDIR) + "/" + name + "-" + std::to_string(getpid()) + ".lua";
    std::ofstream(path, std::ios::trunc) << body;
    return path;
}

std::string call(const std::string &path, int kind, const char *argument, int timeout_ms = 5000)
{
    char *r = cloud_dispatch_script_at(path.c_str(), kind, argument, timeout_ms);
    std::string text = r ? r : "(nothing)";
    free(r);
    return text;
}

TEST(Dispatch, KindsArgumentsAndResults)
{
    std::string echo = script("echo", "function dispatcher(kind, arg) return type(kind) .. kind .. ':' .. arg end");
    EXPECT_EQ(call(echo, 0, "{\"id\":1}"), "number0:{\"id\":1}");
    EXPECT_EQ(call(echo, 1, nullptr), "number1:{}") << "no argument is passed as {}";

    std::string kinds = script("kinds", R"(function dispatcher(kind, arg)
  if kind == 0 then error("refused") end
  if kind == 1 then return {1, 2} end
  if kind == 2 then return 42 end
end)");
    EXPECT_NE(call(kinds, 0, "x").find("refused"), std::string::npos) << "the error text becomes the result";
    EXPECT_EQ(call(kinds, 1, "x"), "") << "a table has no string form";
    EXPECT_EQ(call(kinds, 2, "x"), "42");
    EXPECT_EQ(call(kinds, 3, "x"), "") << "nil";

    std::string broken = script("broken", "function dispatcher(");
    EXPECT_NE(call(broken, 0, "x").find("broken"), std::string::npos) << "the load error names the file";
    EXPECT_NE(call(CLOUD_TEST_TMPDIR "/no-such-script.lua", 0, "x").find("cannot open"), std::string::npos);
}

TEST(Dispatch, OutputIsCapped)
{
    std::string big = script("big", "function dispatcher() return string.rep('a', 30000) end");
    EXPECT_EQ(call(big, 0, "x"), std::string(CLOUD_DISPATCH_OUTPUT_MAX, 'a'));
}

TEST(Dispatch, ACallThatNeverEndsIsKilledAndReaped)
{
    std::string pidfile = std::string(CLOUD_TEST_TMPDIR) + "/forever-" + std::to_string(getpid()) + ".pid";
    // The script starts a program of its own too: it is killed with the child.
    std::string body = "function dispatcher()\n"
                       "  os.execute('sh -c \"echo $$ > " + pidfile + "; exec sleep 60\" &')\n"
                       "  while true do end\n"
                       "end\n";
    std::string forever = script("forever", body);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(forever, 0, "x", 300), "(nothing)");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 10000) << "given up after its 300 ms";
    std::ifstream in(pidfile);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    for (int i = 0; i < 100 && kill(helper, 0) == 0; ++i)
        usleep(10000); // the helper's parent (init) reaps it
    EXPECT_NE(kill(helper, 0), 0) << "the script's own program is gone too";
    unlink(pidfile.c_str());
}

} // namespace
