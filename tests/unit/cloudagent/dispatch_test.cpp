// The script dispatcher with real child processes, real Lua and the real
// clock (its time bound is what is tested).
#include "cloud_connect_type.h"
#include "util/cloud_child.h"
#include "util/cloud_log.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

// What the process writes to standard output (the log) while it lives.
class Stdout {
public:
    Stdout() : saved_(dup(STDOUT_FILENO)), memfd_(memfd_create("stdout", 0))
    {
        fflush(stdout);
        dup2(memfd_, STDOUT_FILENO);
    }
    ~Stdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(memfd_);
    }
    std::string text()
    {
        fflush(stdout);
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(memfd_, buf, sizeof(buf), at)) > 0; at += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int saved_;
    int memfd_;
};

// Whether pid still runs (a zombie that nobody has reaped yet does not).
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// The session of pid, or -1.
pid_t session_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid, pgrp, session;
    return rest >> state >> ppid >> pgrp >> session ? session : -1;
}

// Whether this process is the subreaper of what its calls leave behind (an
// emulator may not pass the request on to the kernel).
bool subreaper()
{
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on;
}

std::vector<pid_t> pids_in(const std::string &path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// The stream closes within its statement, so the script is complete before a child process opens
// it.
std::string script(const std::string &name, const std::string &body)
{
    std::string path = std::string(CLOUD_TEST_TMPDIR) + "/" + name + "-" + std::to_string(getpid()) + ".lua";
    std::ofstream(path, std::ios::trunc) << body;
    return path;
}

// Takes over the returned buffer and frees it. Null becomes "(nothing)", which keeps a call
// without a result distinct from one that returned an empty string.
std::string call(const std::string &path, int kind, const char *argument, int timeout_ms = 5000)
{
    char *r = cloud_dispatch_script_at(path.c_str(), kind, argument, timeout_ms);
    std::string text = r ? r : "(nothing)";
    free(r);
    return text;
}

TEST(Dispatch, KindsArgumentsAndResults)
{
    // Returning type(kind) shows that the kind reaches Lua as a number and not as text.
    std::string echo = script("echo", "function dispatcher(kind, arg) return type(kind) .. kind .. ':' .. arg end");
    EXPECT_EQ(call(echo, 0, "{\"id\":1}"), "number0:{\"id\":1}");
    EXPECT_EQ(call(echo, 1, nullptr), "number1:{}") << "no argument is passed as {}";

    std::string kinds = script("kinds", R"(function dispatcher(kind, arg)
  if kind == 0 then error("refused") end
  if kind == 1 then return {1, 2} end
  if kind == 2 then return 42 end
end)");
    // Lua puts the script position in front of an error message, hence a search rather than an
    // exact match.
    EXPECT_NE(call(kinds, 0, "x").find("refused"), std::string::npos) << "the error text becomes the result";
    EXPECT_EQ(call(kinds, 1, "x"), "") << "a table has no string form";
    EXPECT_EQ(call(kinds, 2, "x"), "42");
    EXPECT_EQ(call(kinds, 3, "x"), "") << "nil";

    std::string broken = script("broken", "function dispatcher(");
    EXPECT_NE(call(broken, 0, "x").find("broken"), std::string::npos) << "the load error names the file";
    EXPECT_NE(call(CLOUD_TEST_TMPDIR "/no-such-script.lua", 0, "x").find("cannot open"), std::string::npos);
}

TEST(Dispatch, OutputIsCappedAndTheCutSaidSo)
{
    std::string big = script("big", "function dispatcher() return string.rep('a', 30000) end");
    Stdout out;
    EXPECT_EQ(call(big, 0, "x"), std::string(CLOUD_DISPATCH_OUTPUT_MAX, 'a'));
    EXPECT_NE(out.text().find("| - dispatcher kind 0 answer longer than 25600 bytes, cut there\n"), std::string::npos)
        << out.text();
}

TEST(Dispatch, TheScriptSpeaksOnlyThroughItsPipeAndItsErrorsAreBounded)
{
    // What it prints goes nowhere; what it writes to standard error comes
    // back as one bounded log line.
    std::string noisy = script("noisy", R"(function dispatcher()
  for i = 1, 200 do print(string.rep('p', 1000)) end
  os.execute('echo from-a-program')
  io.stderr:write('first line\nsecond line\n', string.rep('e', 3000))
  return 'answer'
end)");
    cloud_log_set_threshold(CLOUD_LOG_WARN);
    Stdout out;
    EXPECT_EQ(call(noisy, 0, "x"), "answer");
    std::string log = out.text();
    cloud_log_set_threshold(CLOUD_LOG_ERROR);
    EXPECT_EQ(log.find("ppppp"), std::string::npos);
    EXPECT_EQ(log.find("from-a-program"), std::string::npos);
    size_t at = log.find("| - dispatcher kind 0 stderr (cut): first line^second line^eee");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.size(), std::string("| - dispatcher kind 0 stderr (cut): ").size() + CLOUD_CHILD_STDERR_MAX);
}

TEST(Dispatch, NothingTheScriptStartsOutlivesTheCall)
{
    // Programs left running in the background, and one that leaves the
    // call's process group for a session of its own, all end with the call.
    std::string pidfile = std::string(CLOUD_TEST_TMPDIR) + "/strays-" + std::to_string(getpid()) + ".pids";
    std::string body = "function dispatcher()\n"
                       "  for i = 1, 20 do\n"
                       "    os.execute(\"sh -c 'echo $$ >> " + pidfile + "; exec sleep 60' &\")\n"
                       "  end\n"
                       "  os.execute(\"setsid sh -c 'echo $$ >> " + pidfile + "; exec sleep 60' &\")\n"
                       "  os.execute('sleep 0.2')\n"
                       "  return 'done'\n"
                       "end\n";
    std::string leaver = script("leaver", body);
    EXPECT_EQ(call(leaver, 0, "x"), "done");
    std::vector<pid_t> pids = pids_in(pidfile);
    unlink(pidfile.c_str());
    ASSERT_EQ(pids.size(), 21u);
    // The twenty in the call's group end with it in any case; the one with a
    // session of its own only through the subreaper.
    bool escaped = false;
    for (pid_t pid : pids) {
        if (running(pid) && session_of(pid) == pid && !subreaper()) {
            escaped = true;
            kill(pid, SIGKILL); // ours to end: the test started it
            continue;
        }
        EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the call";
    }
    if (escaped)
        GTEST_SKIP() << "no subreaper here (an emulator?): the group was checked, the session not";
}

TEST(Dispatch, ACallThatNeverEndsIsKilledAndReaped)
{
    std::string pidfile = std::string(CLOUD_TEST_TMPDIR) + "/forever-" + std::to_string(getpid()) + ".pid";
    // The script starts a program of its own too (its shell's $$ is the
    // program's pid once it execs): it is killed with the child.
    std::string body = "function dispatcher()\n"
                       "  os.execute(\"sh -c 'echo $$ > " + pidfile + "; exec sleep 60' &\")\n"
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
    for (int i = 0; i < 100 && running(helper); ++i)
        usleep(10000);
    EXPECT_FALSE(running(helper)) << "the script's own program is gone too";
    unlink(pidfile.c_str());
}

} // namespace
