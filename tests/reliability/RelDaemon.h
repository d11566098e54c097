// A daemon under test: started on a fresh simulated system, found by its log lines, and
// reaped by this process, which is made the subreaper of everything it starts, so that the
// way each process of the daemon's chain ended (exit status or signal) can be seen.
#pragma once

#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovik_rel
{

using namespace std::chrono_literals;
using namespace tovik_test;

inline constexpr char kStarted[] = "Monitor started\n";
inline constexpr char kStopped[] = "Monitor stopped\n";
inline constexpr int kLogDaemon = 24;

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// How a process of the daemon's chain ended, as wait() reports it.
struct Ending
{
    bool seen = false;
    int exitCode = -1;
    int signal = 0;
};

class RelDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (tovik_test::underEmulation())
        {
            GTEST_SKIP() << "the emulator refuses PR_SET_CHILD_SUBREAPER, which these tests "
                            "need to see the daemon's own exit";
        }
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override
    {
        for (pid_t pid : chain())
            killIfOurs(pid);
        reapChain(2s);
        for (const auto& entry : std::filesystem::directory_iterator(sim().dir()))
        {
            if (entry.path().filename().string().rfind("sanitizer", 0) == 0)
                ADD_FAILURE() << "sanitizer report " << entry.path() << ":\n"
                              << readText(entry.path());
        }
    }

    std::string path(const std::string& name) const
    {
        return sim().dir() + "/" + name;
    }

    std::string note(const std::string& text, const std::string& file = "events") const
    {
        return "echo " + text + " >> '" + path(file) + "'";
    }

    // The environment of a run: the simulator, optionally behind the start-up hook, and the
    // sanitizers' reports in files (the daemon's own streams are /dev/null).
    RunOptions options(const std::string& termBefore = "") const
    {
        RunOptions opts;
        opts.simulated = false;
        opts.timeout = 10s;
        opts.drainAfterExit = 300ms;
        std::string preload = envPath("TOVIKSIM_PRELOAD");
        if (!termBefore.empty())
        {
            preload = envPath("TOVIKREL_HOOK") + ":" + preload;
            opts.env.push_back("TOVIKREL_TERM_BEFORE=" + termBefore);
        }
        opts.env.push_back("LD_PRELOAD=" + preload);
        opts.env.push_back("TOVIKSIM_STATE=" + sim().dir());
        for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        {
            if (const char* value = getenv(name))
                opts.env.push_back(std::string(name) + "=" + value +
                                   ":log_path=" + path("sanitizer"));
        }
        return opts;
    }

    RunResult startPower(std::vector<std::string> args, const std::string& termBefore = "")
    {
        args.insert(args.begin(), "TovikPower");
        starter_ = run(sim(), std::move(args), options(termBefore));
        return starter_;
    }

    // The processes after each fork, in order: they reopen the log for the daemon facility.
    std::vector<pid_t> chain() const
    {
        std::vector<pid_t> pids;
        for (const auto& r : sim().logAll())
        {
            if (r.event == "openlog" && r.facility == kLogDaemon && r.pid > 1 &&
                (pids.empty() || pids.back() != r.pid))
                pids.push_back(r.pid);
        }
        return pids;
    }

    std::optional<pid_t> daemonPid() const
    {
        const auto pids = chain();
        if (pids.size() < 2)
            return std::nullopt;
        return pids[1];
    }

    bool waitDaemonKnown(Millis timeout = 5s)
    {
        return waitFor([&] { return daemonPid().has_value(); }, timeout);
    }

    bool logged(const std::string& text) const
    {
        for (const auto& t : sim().logTexts())
            if (t == text)
                return true;
        return false;
    }

    std::vector<std::string> daemonLog() const
    {
        std::vector<std::string> out;
        const auto pid = daemonPid();
        // Each command's outcome line has tests of its own (test_daemon_events).
        for (const auto& r : sim().log())
            if (pid && r.pid == *pid && r.text.rfind("Command for ", 0) != 0)
                out.push_back(r.text);
        return out;
    }

    size_t readingsOf(pid_t pid) const
    {
        size_t n = 0;
        for (const auto& x : sim().xfers())
            n += x.pid == pid && x.cmd == 32;
        return n;
    }

    // Only processes of the daemon's chain, found in the log and still ours, are signalled.
    void killIfOurs(pid_t pid)
    {
        if (pid > 1 && pid != getpid() && processAlive(pid))
        {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string all((std::istreambuf_iterator<char>(stat)), {});
            const size_t paren = all.rfind(')');
            std::istringstream rest(paren == std::string::npos ? "" : all.substr(paren + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == getpid())
                kill(pid, SIGKILL);
        }
    }

    // Waits for the chain's processes, which this process inherits as their subreaper.
    void reapChain(Millis timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (pid_t pid : chain())
        {
            while (!endings_[pid].seen && std::chrono::steady_clock::now() < until)
            {
                int status = 0;
                const pid_t got = waitpid(pid, &status, WNOHANG);
                if (got == pid)
                {
                    Ending& e = endings_[pid];
                    e.seen = true;
                    e.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                }
                else if (got < 0)
                {
                    break; // not ours (yet) or already reaped
                }
                else
                {
                    std::this_thread::sleep_for(10ms);
                }
            }
        }
    }

    Ending endingOf(pid_t pid, Millis timeout = 5s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!endings_[pid].seen && std::chrono::steady_clock::now() < until)
        {
            reapChain(100ms);
            std::this_thread::sleep_for(10ms);
        }
        return endings_[pid];
    }

    int terminateDaemon()
    {
        const auto pid = daemonPid();
        if (!pid || *pid <= 1)
        {
            ADD_FAILURE() << "no daemon pid";
            return -1;
        }
        return kill(*pid, SIGTERM);
    }

    SimSystem& sim() const
    {
        return *sim_;
    }

    // A new simulated system for the next run; the last one's processes are reaped first.
    void fresh()
    {
        reapChain(2s);
        sim_ = std::make_unique<SimSystem>();
        endings_.clear();
    }

    std::unique_ptr<SimSystem> sim_ = std::make_unique<SimSystem>();
    RunResult starter_;
    std::map<pid_t, Ending> endings_;
};

} // namespace tovik_rel
