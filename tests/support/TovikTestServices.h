// Outside programs for end-to-end tests (node_exporter, NUT, promtool): a temporary
// directory, a free loopback port, a background service that is ended by its pid, and a
// plain HTTP GET. Failures of the helpers themselves throw std::runtime_error.
#pragma once

#include "TovikTestSupport.h"

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tovik_test
{

// A fresh directory under /tmp (short: NUT puts its sockets there), removed with its
// content on destruction.
class TempDir
{
  public:
    explicit TempDir(const std::string& prefix = "tovik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const
    {
        return path_;
    }
    std::string operator/(const std::string& name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// The first of paths that is an executable file, or "" when none is.
std::string findProgram(std::initializer_list<const char*> paths);

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
int freeLoopbackPort();

// Writes text to path (replacing it) with the given mode; throws on failure.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFileText(const std::string& path); // "" when it cannot be read

// A program running in the background with its output in a log file. It gets this
// process's environment without the simulator's variables, plus env. Ended by its pid
// with SIGTERM (then SIGKILL) on stop() or destruction.
class Service
{
  public:
    Service(std::vector<std::string> argv, const std::string& logPath,
            const std::vector<std::string>& env = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    bool running(); // reaps the process when it has ended
    // Ends the process; its wait status, or nullopt when it had already been reaped.
    std::optional<int> stop(Millis grace = 5s);
    std::string log() const
    {
        return readFileText(logPath_);
    }
    std::optional<int> status() const
    {
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::string logPath_;
    std::optional<int> status_;
};

// GET path from 127.0.0.1:port over HTTP/1.0; the body of a 200 answer, nullopt otherwise.
std::optional<std::string> httpGet(int port, const std::string& path, Millis timeout = 2s);

} // namespace tovik_test
