// Test support: a fresh simulated Tovik system per test, a process runner that captures
// output and status, a pseudo-terminal runner, and readers for the simulator's trace, log
// and exit records (formats in TovikSim/README.md).
//
// Environment (set by ctest): TOVIKSIM_BIN (the TovikSim command), TOVIKSIM_PRELOAD (the
// preload library), TOVIKPOWER_BIN (default program of run/PtyRun), LD_PRELOAD (the
// preload, so that in-process library tests see the simulated buses once
// SimSystem::useInProcess has pointed TOVIKSIM_STATE at their system).
//
// Helpers report their own failures (a missing variable, a bad key) by throwing
// std::runtime_error (toviksim::Error for the state), which gtest turns into a failure of the
// running test. The state is edited through TovikSimCore (TovikSimState.h), under its lock.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik_test
{

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One line of the trace file. Fields not used by the event keep their defaults.
struct TraceRecord
{
    pid_t pid = 0;
    std::string event; // "open", "close", "ioctl" or "xfer"
    int bus = -1;
    std::string request;       // ioctl: "FUNCS", "TENBIT", "SLAVE" or "SLAVE_FORCE"
    unsigned long arg = 0;     // ioctl argument
    int err = 0;               // errno of open, ioctl or xfer; 0 on success
    unsigned addr = 0;         // xfer: seven-bit address
    char dir = 0;              // xfer: 'R' or 'W'
    std::string size;          // xfer: "i2c_block", "byte_data", ...
    int cmd = -1;              // xfer: command code, -1 for quick and receive byte
    std::vector<uint8_t> data; // xfer: the bytes moved (returned by a read, sent by a write)

    std::string str() const; // the record in the trace's own format, for messages
};

// One line of the captured log. text is decoded (a logged "\n" is a real newline).
struct LogRecord
{
    pid_t pid = 0;
    std::string event; // "openlog", "syslog" or "closelog"
    std::string ident; // openlog: identity, "" for none
    int options = 0;   // openlog
    int facility = 0;  // openlog, syslog
    int priority = 0;  // syslog
    std::string text;  // syslog, decoded (a trailing "\n" is kept)

    std::string str() const; // the record in the log's own format, for messages
};

struct ExitRecord
{
    pid_t pid = 0;
    int status = 0;
};

// A fresh state directory with the default system (bus 1, one PoE PSU board at 0x10),
// removed with everything in it on destruction. Not copyable.
class SimSystem
{
  public:
    SimSystem();
    ~SimSystem();
    SimSystem(const SimSystem&) = delete;
    SimSystem& operator=(const SimSystem&) = delete;

    const std::string& dir() const
    {
        return dir_;
    }

    // Board keys (see the state format); value as written in the state file.
    void set(const std::string& key, const std::string& value, int bus = 1, unsigned addr = 0x10);
    std::optional<std::string> get(const std::string& key, int bus = 1, unsigned addr = 0x10) const;
    void unset(const std::string& key, int bus = 1, unsigned addr = 0x10); // a fault, say
    // Bus keys without the "bus." prefix: setBus(1, "funcs", "refuse").
    void setBus(int bus, const std::string& key, const std::string& value);
    void removeBus(int bus);
    void removeBoard(int bus, unsigned addr);
    void addBoard(int bus, unsigned addr); // a default PoE PSU board (replacing one there)
    std::string stateText() const;         // the state file as it is now

    std::vector<TraceRecord> trace() const;    // every record, in order
    std::vector<TraceRecord> xfers() const;    // transfer records only
    std::vector<LogRecord> log() const;        // syslog records only
    std::vector<LogRecord> logAll() const;     // openlog, syslog and closelog records
    std::vector<std::string> logTexts() const; // decoded texts of the syslog records
    std::vector<ExitRecord> exits() const;
    void clearTrace();
    void clearLog();
    void clearExits();

    // Points TOVIKSIM_STATE of this process at this system, for tests that call the library
    // directly; the previous value comes back on destruction.
    void useInProcess();

  private:
    std::string dir_;
    bool inProcess_ = false;
    std::optional<std::string> savedState_;
};

struct RunOptions
{
    std::string program;              // empty: $TOVIKPOWER_BIN
    std::optional<std::string> input; // standard input; none: /dev/null
    Millis timeout = 20s;             // then the process group is killed (timedOut)
    Millis drainAfterExit = 1s;       // output read after exit (a daemon may hold the pipes)
    std::vector<std::string> env;     // extra or replacing "NAME=value" entries
    bool simulated = true;            // false: neither LD_PRELOAD nor TOVIKSIM_STATE
};

struct RunResult
{
    pid_t pid = -1;
    int exitCode = -1;     // exit status, or -1 when it did not exit normally
    int signal = 0;        // terminating signal, 0 if none
    bool timedOut = false; // killed after RunOptions::timeout
    std::string out;
    std::string err;

    bool exited(int code) const
    {
        return !timedOut && signal == 0 && exitCode == code;
    }
    std::string describe() const; // status and both streams, for failure messages
};
std::ostream& operator<<(std::ostream& os, const RunResult& r);
std::ostream& operator<<(std::ostream& os, const TraceRecord& r);
std::ostream& operator<<(std::ostream& os, const LogRecord& r);

// fork/exec without a shell: argv[0] is passed as given, the program is opts.program or
// $TOVIKPOWER_BIN, run on the simulated system sim.
RunResult run(const SimSystem& sim, std::vector<std::string> argv, const RunOptions& opts = {});
// TovikPower ($TOVIKPOWER_BIN) with "TovikPower" as argv[0], as a user would type it.
RunResult runPower(const SimSystem& sim, std::vector<std::string> args,
                   const RunOptions& opts = {});

// A program on a pseudo-terminal (80x24, default attributes: ECHO and ICANON on, so output
// "\n" arrives as "\r\n"), as the controlling terminal of a session of its own. The slave
// side stays open here too, so the attributes the program left behind can be read after it
// has exited. The process group is killed on destruction if still running.
class PtyRun
{
  public:
    PtyRun(const SimSystem& sim, std::vector<std::string> argv, const RunOptions& opts = {});
    ~PtyRun();
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    // Reads until everything read so far contains pattern; false on timeout or exit first.
    bool readUntil(std::string_view pattern, Millis timeout = 5s);
    void readFor(Millis duration); // reads whatever arrives in that time
    const std::string& output() const
    {
        return output_;
    }
    void send(std::string_view bytes); // as typed on the keyboard
    // Waits for the exit, reading output meanwhile; the result has out = output() and
    // timedOut set (process left running) when it did not end in time.
    RunResult wait(Millis timeout = 5s);
    struct termios attributes() const; // as the terminal has them now
    bool echo() const
    {
        return (attributes().c_lflag & ECHO) != 0;
    }
    bool canonical() const
    {
        return (attributes().c_lflag & ICANON) != 0;
    }

  private:
    bool readSome(Millis timeout);
    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string output_;
};

// Descriptors open in this process (the directory stream's own excluded).
int openFdCount();
std::vector<int> openFds();
std::string fdTarget(int fd); // readlink of /proc/self/fd/N, "" if not open
// Descriptors open in another process, -1 when it does not exist.
int procFdCount(pid_t pid);
// First number of a /proc/PID/status line such as "VmRSS" (kB) or "Threads".
std::optional<long> procStatusField(pid_t pid, const std::string& field);
bool processAlive(pid_t pid); // exists and is not a zombie

// "11 22 0a": lower-case hex pairs separated by blanks, as in the trace.
std::string hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> bytesFromHex(std::string_view text); // inverse of hex

// Polls cond every step until it holds or timeout passes; the last value of cond.
bool waitFor(const std::function<bool()>& cond, Millis timeout, Millis step = 20ms);

// The exit status the simulator recorded for pid, if it has ended.
std::optional<int> exitStatusOf(const SimSystem& sim, pid_t pid);
// Waits for pid's exit record and for the process to be gone; its status, or -1 when it did
// not exit within timeout.
int waitExitOf(const SimSystem& sim, pid_t pid, Millis timeout);

// Path of a program from its environment variable; throws when it is not set.
std::string envPath(const char* name);

// True when the tests run under a user-mode emulator (TOVIK_TEST_EMULATOR is set, as the
// cross-architecture CI does): it adds a thread to every process, answers unknown ioctls with
// ENOSYS, and the machine's native tools cannot load the target's preload library.
bool underEmulation();

// True when this process's ioctl is the simulator's (the preload is loaded).
bool simPreloaded();

// The board's conversions, written out independently of the program: a linear calibration
// (span times zero plus the count), and the thermistor (0.002 V per count across 10 kohm at
// 25 C, beta 3950, under 30 kohm to 3.3 V).
double expectedLinear(float zero, float span, unsigned raw);
double expectedBoardTemp(unsigned raw);

} // namespace tovik_test
