// "TovikSim rehearse": starts a TovikPower daemon line on a simulated board, plays an outage for
// each monitor the line enables, follows the daemon through its captured log and prints what
// happened when. The rehearsal is the subreaper of everything it starts, so a daemon that
// forked itself away is still its child: it is reaped, its status seen, and never left behind.
#include "Rehearse.h"

#include "SimState.h"
#include "TovikSimState.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace toviksim_tool
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits here are polls: the log, the children and the interrupt flag are looked at again after
// each pause, so this step also limits how exact the times in the printed table can be.
constexpr auto kPollStep = 10ms;
constexpr auto kStartWait = 5s;
constexpr auto kEventWait = 3s; // three ticks of the daemon
constexpr auto kCommandWait = 20s;
// The failure text in stop() spells this limit out as "5 s", so the two have to be changed
// together.
constexpr auto kStopWait = 5s;

constexpr unsigned kPowerBit = 0x01;
constexpr unsigned kWatchdogBit = 0x10;
// The highest count planV2 tries. Its loop variable is a wider unsigned, so stepping past 65535
// ends the loop instead of wrapping to 0.
constexpr unsigned kRawMax = 0xffff;

// The daemon's own lines.
constexpr std::string_view kStarted = "Monitor started\n";
// This line and kStarted are compared whole, newline included, while the ones below are only
// matched as the start of a line.
constexpr std::string_view kStopped = "Monitor stopped\n";
constexpr std::string_view kPowerLine = "Power on/off triggered";
constexpr std::string_view kV2BelowLine = "V2+ < minimum=";
// Compared letter by letter with the logged text, so the spelling has to stay as the daemon writes
// it.
constexpr std::string_view kV2AboveLine = "V2+ >= minumim=";
constexpr std::string_view kWatchdogLine = "Watchdog signalled";
constexpr std::string_view kOutcomeLine = "Command for ";

// The handler does nothing but set this flag. The waiting loops and run() look at it, so cleanup
// happens in normal code and not inside a signal handler.
volatile sig_atomic_t gInterrupted = 0;

void interrupted(int)
{
    gInterrupted = 1;
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// ---- the daemon line ----------------------------------------------------------------------

struct DaemonLine
{
    // The defaults stand for options the line leaves out: with neither bus, base nor id given, the
    // board is on bus 1 at address 16 + 0 = 0x10.
    bool daemon = false;
    long bus = 1;
    long base = 16;
    long boardId = 0;
    bool power = false;
    long powerMode = 0;
    // Empty when no positional entry follows the option; play() then waits for the event line only
    // and not for a command's outcome.
    std::optional<std::string> powerCmd;
    bool v2 = false;
    float v2Min = 0.0F;
    std::optional<std::string> v2BelowCmd;
    std::optional<std::string> v2AboveCmd;
    bool watchdog = false;
    long watchdogMode = 0;
    std::optional<std::string> watchdogCmd;
};

// The value of an option whose text starts with key, as TovikPower reads it (one more '='
// after the key is skipped).
std::optional<std::string_view> optionValue(std::string_view option, std::string_view key)
{
    if (!option.starts_with(key))
        return std::nullopt;
    option.remove_prefix(key.size());
    if (option.starts_with('='))
        option.remove_prefix(1);
    return option;
}

long leadingLong(std::string_view text)
{
    // The copy supplies the terminating zero strtol needs, which a string_view does not promise.
    // Text without leading digits gives 0, and trailing text is ignored: "12abc" gives 12.
    return std::strtol(std::string(text).c_str(), nullptr, 10);
}

// TovikPower's grammar as far as the rehearsal needs it: an entry starting with '-' is an
// option, the first key that starts its text decides (none of the keys below is shadowed by
// an earlier one), and an option's command is the positional entry right after it. Whether the
// values are valid is the daemon's to say when it starts.
DaemonLine parseDaemonLine(const std::vector<std::string>& argv)
{
    DaemonLine line;
    auto isPositional = [&](size_t i) { return argv[i].empty() || argv[i][0] != '-'; };
    auto after = [&](size_t i, size_t distance) -> std::optional<std::string>
    {
        // The range test has to come first, because isPositional indexes argv without a check of
        // its own.
        if (i + distance < argv.size() && isPositional(i + distance))
            return argv[i + distance];
        return std::nullopt;
    };
    size_t positionals = 0;
    for (size_t i = 0; i < argv.size(); ++i)
    {
        if (isPositional(i))
        {
            // The program name is positional number one, so the second one holds the board id: in
            // "TovikPower 2 -d" the id is 2. Commands after options are positionals too and are
            // counted here as well.
            if (positionals++ == 1)
                line.boardId = leadingLong(argv[i]);
            continue;
        }
        const std::string_view option = std::string_view(argv[i]).substr(1);
        // The order of the tests matters only where one key starts another. "i2cAddr=" does not
        // start with "i2c=", as its fourth character differs, but the bare "d" takes any option
        // whose text begins with that letter.
        if (auto v = optionValue(option, "i2c="))
            line.bus = leadingLong(*v);
        else if (auto b = optionValue(option, "i2cAddr="))
            line.base = leadingLong(*b);
        else if (option.starts_with('d'))
            line.daemon = true;
        else if (auto p = optionValue(option, "pwrm="))
        {
            line.power = true;
            line.powerMode = leadingLong(*p);
            line.powerCmd = after(i, 1);
        }
        else if (auto m = optionValue(option, "v2min="))
        {
            line.v2 = true;
            line.v2Min = std::strtof(std::string(*m).c_str(), nullptr);
            line.v2BelowCmd = after(i, 1);
            line.v2AboveCmd = after(i, 2);
        }
        else if (auto w = optionValue(option, "wdm="))
        {
            line.watchdog = true;
            line.watchdogMode = leadingLong(*w);
            line.watchdogCmd = after(i, 1);
        }
    }
    return line;
}

// ---- the board ------------------------------------------------------------------------------

struct Board
{
    std::string dir;
    int bus = 1;
    int addr = 0x10;

    std::optional<std::string> get(const std::string& key) const
    {
        // Nothing is cached: each read goes to the state directory, which the daemon under
        // rehearsal works on as well.
        return toviksim::getKey(dir, bus, addr, key);
    }
    void set(const std::string& key, const std::string& value) const
    {
        toviksim::setKey(dir, bus, addr, key, value);
    }
    unsigned number(const std::string& key) const
    {
        auto v = get(key);
        auto n = v ? toviksim::parseNumber(*v) : std::nullopt;
        // A missing key and a value that is no number end the same way, as an exception that
        // leaves run() and is reported by rehearse().
        if (!n)
            throw toviksim::Error("the board has no " + key);
        return static_cast<unsigned>(*n);
    }
};

// V2 in volts for a raw count, computed as the daemon computes it from the board's
// calibration: single-precision zero and span widened, offset first, then the span.
struct V2Scale
{
    float zero = 0.0F;
    float span = 0.0F;
    double volts(unsigned raw) const
    {
        // With zero -10 and span 0.5 a raw count of 30 gives 0.5 * (-10 + 30) = 10 V. Adding the
        // offset after the multiplication would give another result and could put a count on the
        // wrong side of the minimum.
        return static_cast<double>(span) * (static_cast<double>(zero) + raw);
    }
};

V2Scale v2Scale(const Board& board)
{
    // The key holds zero and span as two words separated by blanks, in that order; anything after
    // the second word is not read.
    const auto calib = board.get("calib.1");
    std::istringstream in(calib.value_or(""));
    std::string zero;
    std::string span;
    in >> zero >> span;
    auto z = toviksim::parseFloat(zero);
    auto s = toviksim::parseFloat(span);
    if (!z || !s)
        throw toviksim::Error("the board's V2 calibration (calib.1) is not two numbers");
    return {*z, *s};
}

// Counts a volt below the minimum, as in a real outage, and back to the board's own reading
// (a volt above the minimum when that is below it), or the nearest the board's counts get;
// none when no count lands on that side (a minimum that is not a number, or out
// of the board's range).
struct V2Plan
{
    std::optional<unsigned> below;
    std::optional<unsigned> above;
};

V2Plan planV2(const V2Scale& scale, float minimumF, unsigned current)
{
    const double minimum = minimumF;
    const double belowTarget = minimum - 1.0;
    // With span 0.5, zero 0 and a minimum of 12 V, the target below is 11 V, count 22. A current
    // count of 30 reads 15 V and is kept as the value above; a current count of 10 reads 5 V, so
    // the target becomes 13 V, count 26.
    const double aboveTarget =
        scale.volts(current) >= minimum ? scale.volts(current) : minimum + 1.0;
    V2Plan plan;
    // Trying all 65536 counts needs no inverse of the scale, so a negative or zero span needs no
    // special case: a zero span just leaves one of the two sides empty.
    for (unsigned raw = 0; raw <= kRawMax; ++raw)
    {
        const double v = scale.volts(raw);
        auto& pick = v < minimum ? plan.below : plan.above;
        const double target = v < minimum ? belowTarget : aboveTarget;
        // Both comparisons are false when either side is not a number. Such a count must not
        // become a pick, so it is skipped before pick is written.
        if (!(v < minimum) && !(v >= minimum))
            continue;
        // The strict comparison keeps the lowest count when several are equally near the target.
        if (!pick || std::fabs(v - target) < std::fabs(scale.volts(*pick) - target))
            pick = raw;
    }
    return plan;
}

// ---- processes ------------------------------------------------------------------------------

class Children
{
  public:
    void reap()
    {
        // Waiting for -1 also collects orphans adopted as subreaper, whose pids were never
        // returned by fork here. The loop takes all that have ended so far and stops at 0 (some
        // still run) or -1 (no child left).
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            ended_[pid] = status;
    }
    std::optional<int> status(pid_t pid)
    {
        // An empty result means "not ended as far as known". The kernel hands out a wait status
        // only once, so it is kept in ended_ and the same pid can be asked about repeatedly.
        reap();
        auto it = ended_.find(pid);
        return it == ended_.end() ? std::nullopt : std::optional<int>(it->second);
    }
    void know(pid_t pid)
    {
        known_.push_back(pid);
    }
    // Direct children not yet reaped: the ones started and every orphan of theirs. Without
    // the kernel's list (no CONFIG_PROC_CHILDREN), the ones known by pid.
    std::optional<std::vector<pid_t>> listed()
    {
        // Reaping first keeps ended children out of the kernel's list, where they would otherwise
        // still appear as zombies and count as living.
        reap();
        // The file lists the children of one thread; the main thread's id equals the process id.
        // No value means the list is unavailable, which start() must tell apart from an empty
        // list, meaning that nothing is left.
        std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
        if (!in)
            return std::nullopt;
        std::vector<pid_t> pids;
        for (pid_t pid = 0; in >> pid;)
            pids.push_back(pid);
        return pids;
    }
    std::vector<pid_t> living()
    {
        if (auto pids = listed())
            return *pids;
        std::vector<pid_t> pids;
        for (pid_t pid : known_)
        {
            // The pid must be positive because kill() takes 0 and negative numbers as process
            // groups or as everything it may signal. Signal 0 delivers nothing and only tests
            // whether the process exists.
            if (pid > 0 && !ended_.contains(pid) && kill(pid, 0) == 0)
                pids.push_back(pid);
        }
        return pids;
    }
    void endAll()
    {
        // One pass is not enough: when a killed process had children of its own, they are adopted
        // by this process and show up only in a later round. The limit of 200 rounds at 10 ms ends
        // the effort after about two seconds.
        for (int round = 0; round < 200; ++round)
        {
            auto pids = living();
            if (pids.empty())
                return;
            for (pid_t pid : pids)
                kill(pid, SIGKILL);
            std::this_thread::sleep_for(kPollStep);
        }
    }

  private:
    std::map<pid_t, int> ended_;
    std::vector<pid_t> known_;
};

std::string describeStatus(int status)
{
    // Raw wait statuses are encoded, so the macros must take them apart: a plain exit(1) is
    // printed as "status 1", not as the number waitpid stored.
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// ---- what the daemon logged -----------------------------------------------------------------

struct Seen
{
    // Records are stamped when poll() reads them, so all lines found by one poll share the same
    // time and can be a little later than the moment they were logged.
    double at = 0.0; // seconds since the start, when the rehearsal saw it
    pid_t pid = 0;
    std::string text;
};

struct Change
{
    double at = 0.0;
    std::string text;
};

struct Outcome
{
    // One of the names the steps use ("power", "v2-below", "v2-above", "watchdog") when it is to
    // be matched; play() compares it with the event it waits for.
    std::string event;
    std::string status;
    std::string duration;
    bool ok = false;
};

std::string withoutNewline(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// "Command for EVENT exited with status N after S s", or killed by a signal, or not run.
std::optional<Outcome> parseOutcome(std::string_view text)
{
    if (!text.starts_with(kOutcomeLine))
        return std::nullopt;
    text.remove_prefix(kOutcomeLine.size());
    Outcome o;
    const size_t space = text.find(' ');
    // For "Command for power exited with status 0 after 0.1 s" the event is "power" and text
    // becomes "exited with status 0 after 0.1 s". Without a space the whole rest is the event and
    // text is empty.
    o.event = std::string(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    const size_t after = text.rfind(" after ");
    // The 7 skips " after " and the 9 also takes off the closing " s". In "exited with status 0
    // after 0.1 s" the total is 32 and " after " begins at 20, so 32 - 20 - 9 = 3 characters
    // remain: "0.1".
    if (after != std::string_view::npos && text.ends_with(" s"))
        o.duration = std::string(text.substr(after + 7, text.size() - after - 9));
    constexpr std::string_view exited = "exited with status ";
    constexpr std::string_view killed = "killed by signal ";
    constexpr std::string_view notRun = "could not be run: status ";
    // The first digits in the text are the status or signal number, since the duration comes
    // later. With no digit at all min() turns npos into the text's size, which gives an empty
    // string and n = 0 instead of an exception from substr.
    const std::string number(text.substr(std::min(text.size(), text.find_first_of("0123456789"))));
    const long n = std::strtol(number.c_str(), nullptr, 10);
    if (text.starts_with(exited))
        o.status = "exit " + std::to_string(n);
    else if (text.starts_with(killed))
        o.status = "signal " + std::to_string(n);
    else if (text.starts_with(notRun))
        o.status = "not run (" + std::to_string(n) + ")";
    else
        o.status = "not started";
    // Only a normal exit with 0 counts. Testing n alone would not do, because n is also 0 when the
    // text holds no number.
    o.ok = text.starts_with(exited) && n == 0;
    return o;
}

// ---- the script -----------------------------------------------------------------------------

struct Step
{
    std::string key;
    std::string value;
    std::string change;
    const char* event = nullptr; // the event it should fire, or none
    std::string_view line;       // the start of that event's log line
    // When set, play() waits for this command's outcome line after the event line, and a result
    // other than exit status 0 fails the rehearsal.
    std::optional<std::string> command;
};

std::string hexByte(unsigned value)
{
    char text[8];
    // The mask keeps the result at two digits, so the four characters and the terminating zero fit
    // the buffer.
    std::snprintf(text, sizeof text, "0x%02x", value & 0xffU);
    return text;
}

std::string voltsText(double volts)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f V", volts);
    return text;
}

class Rehearsal
{
  public:
    Rehearsal(std::string dir, DaemonLine line, const RehearseRequest& request)
        : dir_(std::move(dir)), line_(std::move(line)), request_(request)
    {
    }

    Rehearsal(const Rehearsal&) = delete;
    Rehearsal& operator=(const Rehearsal&) = delete;
    // Whatever happened, nothing the rehearsal started outlives it.
    ~Rehearsal()
    {
        // Needed when an exception leaves run() before its own endAll(). Without a successful fork
        // there is nothing to end.
        if (launched_ > 0)
            children_.endAll();
    }

    int run();

  private:
    void prepareBoard();
    std::vector<Step> script();
    void addPowerSteps(std::vector<Step>& steps);
    void addV2Steps(std::vector<Step>& steps);
    void addWatchdogSteps(std::vector<Step>& steps);
    bool start();
    void play(const Step& step);
    void stop();
    void restoreBoard();

    void poll();
    double now() const
    {
        return std::chrono::duration<double>(Clock::now() - t0_).count();
    }
    bool daemonEnded();
    // The index of the daemon's next line that satisfies match, or none (reason in why).
    template <typename Match>
    std::optional<size_t> await(Match match, Clock::duration wait, std::string& why);
    void change(const std::string& key, const std::string& value, const std::string& text);
    void fail(std::string reason)
    {
        // Failures are collected rather than thrown, so the rest of the script still plays and
        // verdict() can print all the reasons together.
        failures_.push_back(std::move(reason));
    }
    void printTimeline() const;
    int verdict() const;

    std::string dir_;
    DaemonLine line_;
    // Kept as a reference, so the request passed to the constructor must live as long as the
    // rehearsal.
    const RehearseRequest& request_;
    Board board_;
    unsigned originalStatus_ = 0;
    unsigned originalV2_ = 0;
    // The status with the power and watchdog bits clear. Steps build on it, so each sets just its
    // own bit and the clearing step after it returns to this value.
    unsigned status_ = 0;
    V2Plan v2Plan_;
    V2Scale v2Scale_;

    Children children_;
    pid_t launched_ = -1;
    pid_t daemon_ = -1;
    Clock::time_point t0_;
    // Number of log records already handled. Records that were there before the run are skipped
    // through it as well.
    size_t logBase_ = 0;
    size_t cursor_ = 0; // into seen_: the daemon's lines before it have been waited for
    std::vector<Seen> seen_;
    std::vector<Change> changes_;
    std::vector<std::string> failures_;
    std::string lastError_; // the daemon's last error line
    int eventsFired_ = 0;
    int commandsOk_ = 0;
};

// Brings the board to a quiet state before the daemon starts and computes what script() needs from
// it: status_, the V2 scale and the V2 plan.
void Rehearsal::prepareBoard()
{
    // The board id is added to the base address: base 16 and id 2 give 18, which is 0x12.
    const long address = line_.base + line_.boardId;
    board_ = {dir_, static_cast<int>(line_.bus), static_cast<int>(address)};
    // A default board is added only in a temporary state directory. In a directory the user named,
    // a missing board stays missing.
    if (!request_.state && !board_.get("type") && line_.bus >= 0 && address <= 0x7f)
        toviksim::addDefaultBoard(dir_, board_.bus, board_.addr);
    if (!board_.get("type"))
        return; // no board there: the daemon says so when it starts
    originalStatus_ = board_.number("status");
    originalV2_ = board_.number("v2");
    // Both bits start out clear so that setting one later is a real change. An original status of
    // 0x13 becomes 0x02, and the power step then writes 0x03.
    status_ = originalStatus_ & ~(kPowerBit | kWatchdogBit);
    board_.set("status", hexByte(status_));
    if (line_.v2)
    {
        v2Scale_ = v2Scale(board_);
        v2Plan_ = planV2(v2Scale_, line_.v2Min, originalV2_);
        // Starting at or above the minimum makes the later step below it a crossing, even when the
        // board's own reading was already too low.
        if (v2Plan_.above)
            board_.set("v2", std::to_string(*v2Plan_.above));
    }
}

void Rehearsal::restoreBoard()
{
    // The originals were read only if the board had a type, so without one there is nothing to
    // write back.
    if (!board_.get("type"))
        return;
    board_.set("status", hexByte(originalStatus_));
    board_.set("v2", std::to_string(originalV2_));
}

void Rehearsal::addPowerSteps(std::vector<Step>& steps)
{
    steps.push_back({"status", hexByte(status_ | kPowerBit), "power input set", "power",
                     kPowerLine, line_.powerCmd});
    steps.push_back({"status", hexByte(status_), "power input cleared", nullptr, {}, {}});
}

void Rehearsal::addV2Steps(std::vector<Step>& steps)
{
    char minimum[32];
    std::snprintf(minimum, sizeof minimum, "%g", static_cast<double>(line_.v2Min));
    if (!v2Plan_.below)
    {
        // Recorded while the script is built, before the daemon starts: the rehearsal then fails
        // in the end, but the other monitors are still played.
        fail(std::string("v2-below cannot fire: no reading of the board is below the minimum ") +
             minimum);
        return;
    }
    steps.push_back({"v2", std::to_string(*v2Plan_.below),
                     "V2 " + voltsText(v2Scale_.volts(*v2Plan_.below)) + " (below " + minimum + ")",
                     "v2-below", kV2BelowLine, line_.v2BelowCmd});
    // The step below the minimum is already in the list at this point and stays there; only the
    // way back is left out.
    if (!v2Plan_.above)
    {
        fail(std::string("v2-above cannot fire: no reading of the board reaches the minimum ") +
             minimum);
        return;
    }
    steps.push_back({"v2", std::to_string(*v2Plan_.above),
                     "V2 " + voltsText(v2Scale_.volts(*v2Plan_.above)) + " (back above)",
                     "v2-above", kV2AboveLine, line_.v2AboveCmd});
}

void Rehearsal::addWatchdogSteps(std::vector<Step>& steps)
{
    // In a mode other than 0 the watchdog monitor only looks at the readings of the others.
    if (line_.watchdogMode != 0 && !line_.power && !line_.v2)
    {
        fail("watchdog cannot fire: -wdm=" + std::to_string(line_.watchdogMode) +
             " takes no readings of its own, and no other monitor takes any");
        return;
    }
    steps.push_back({"status", hexByte(status_ | kWatchdogBit), "watchdog bit set", "watchdog",
                     kWatchdogLine, line_.watchdogCmd});
    steps.push_back({"status", hexByte(status_), "watchdog bit cleared", nullptr, {}, {}});
}

// Power on/off, V2, watchdog; but a power monitor in mode 0 switches itself off when it fires,
// and with it the readings a watchdog monitor in another mode depends on, so it goes last.
std::vector<Step> Rehearsal::script()
{
    std::vector<Step> steps;
    // With power in mode 0, V2 and watchdog enabled, the order is V2, watchdog, power; with power
    // in another mode it is power, V2, watchdog.
    const bool powerLast = line_.power && line_.powerMode == 0;
    if (line_.power && !powerLast)
        addPowerSteps(steps);
    if (line_.v2)
        addV2Steps(steps);
    if (line_.watchdog)
        addWatchdogSteps(steps);
    if (powerLast)
        addPowerSteps(steps);
    return steps;
}

void Rehearsal::poll()
{
    children_.reap();
    // The whole log is read at each poll, and logBase_ marks where the unseen records begin.
    const auto records = toviksim::readLog(dir_);
    const double at = now();
    for (size_t i = logBase_; i < records.size(); ++i)
    {
        const auto& r = records[i];
        if (r.kind != "syslog")
            continue;
        // The daemon may have forked itself away from the launched process, so its pid is taken
        // from the first "Monitor started" record of this run. From then on only lines with that
        // pid satisfy await().
        if (daemon_ < 0 && r.text == kStarted)
        {
            daemon_ = r.pid;
            children_.know(daemon_);
        }
        if (r.pid == daemon_ && r.text.starts_with(" *ERROR*"))
            lastError_ = withoutNewline(r.text);
        seen_.push_back({at, r.pid, r.text});
    }
    // The larger value is kept, so a log that reads shorter than before does not move the mark
    // back and bring handled records up a second time.
    logBase_ = std::max(logBase_, records.size());
}

bool Rehearsal::daemonEnded()
{
    return daemon_ > 0 && children_.status(daemon_).has_value();
}

template <typename Match>
std::optional<size_t> Rehearsal::await(Match match, Clock::duration wait, std::string& why)
{
    const auto deadline = Clock::now() + wait;
    for (;;)
    {
        poll();
        // Lines are consumed in order, whether they match or not. A wait therefore never matches a
        // line an earlier wait has passed, and an event that fired early is not taken for a later
        // one.
        for (; cursor_ < seen_.size(); ++cursor_)
        {
            const Seen& s = seen_[cursor_];
            if (s.pid != daemon_)
                continue;
            // The cursor moves past the match, so that waiting for a command's outcome begins
            // right after its event line.
            if (match(s.text))
                return cursor_++;
            // The cursor stays on the stop line, so any later wait ends here at once instead of
            // running into its time limit.
            if (s.text == kStopped)
            {
                why = "the daemon stopped";
                if (!lastError_.empty())
                    why += " after logging \"" + lastError_ + "\"";
                return std::nullopt;
            }
        }
        // Tested after the log lines, so that a matching line or the daemon's own last words are
        // preferred to the bare exit status.
        if (daemonEnded())
        {
            why = "the daemon ended with " + describeStatus(*children_.status(daemon_));
            return std::nullopt;
        }
        if (gInterrupted != 0)
        {
            why = "interrupted";
            return std::nullopt;
        }
        if (Clock::now() >= deadline)
        {
            why = "nothing within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                  " s";
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void Rehearsal::change(const std::string& key, const std::string& value, const std::string& text)
{
    board_.set(key, value);
    changes_.push_back({now(), key + " " + value + ": " + text});
}

bool Rehearsal::start()
{
    // Pending output is written before the fork, so the child does not start with a copy of it in
    // its own buffers.
    std::fflush(nullptr);
    t0_ = Clock::now();
    launched_ = fork();
    if (launched_ < 0)
    {
        fail(std::string("cannot start the daemon: ") + std::strerror(errno));
        return false;
    }
    if (launched_ == 0)
    {
        setenv("TOVIK_REHEARSAL", "1", 1);
        // A rehearsal daemon under -foreground must not report to the caller's service manager.
        unsetenv("NOTIFY_SOCKET");
        request_.childEnv(dir_, request_.preload);
        std::vector<char*> argv;
        // execvp wants pointers to non-const characters but does not change them, so the cast is
        // sound. The strings belong to request_, and the array must end with a null pointer.
        for (const auto& s : request_.daemon)
            argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        const int err = errno;
        std::fprintf(stderr, "TovikSim: cannot run %s: %s\n", argv[0], std::strerror(err));
        // _exit leaves the forked copy without running destructors or exit handlers, which belong
        // to the parent. The codes follow the shell's custom: 127 for a command not found, 126 for
        // one that could not be run.
        _exit(err == ENOENT ? 127 : 126);
    }
    children_.know(launched_);
    changes_.push_back({0.0, "(daemon line started)"});
    const auto deadline = Clock::now() + kStartWait;
    while (daemon_ < 0)
    {
        poll();
        const auto launched = children_.status(launched_);
        const auto listed = children_.listed();
        // The launched process has ended and no child remains, so nothing can log the start line
        // any more and waiting on is pointless. Without the kernel's list this stays false and the
        // deadline decides.
        const bool nothingLeft = launched && listed && listed->empty();
        // An exit with 0 is no failure here: it is what a process does after forking the real
        // daemon into the background.
        if (launched && *launched != 0)
        {
            fail("the daemon did not start: " + request_.daemon[0] + " ended with " +
                 describeStatus(*launched));
            return false;
        }
        if (gInterrupted != 0)
            return false;
        if (daemon_ < 0 && (nothingLeft || Clock::now() >= deadline))
        {
            fail("the daemon did not start: no \"Monitor started\" logged");
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

void Rehearsal::play(const Step& step)
{
    change(step.key, step.value, step.change);
    // Steps that only clear a bit expect no event and return at once, leaving the next step to
    // follow directly.
    if (step.event == nullptr)
        return;
    std::string why;
    const std::string_view expected = step.line;
    auto fired = await([&](const std::string& t) { return t.starts_with(expected); }, kEventWait,
                       why);
    if (!fired)
    {
        // An interrupt makes await() give up too, but that is not the event's failure; run()
        // reports it once for the whole rehearsal.
        if (gInterrupted == 0)
            fail(std::string(step.event) + " did not fire: " + why);
        return;
    }
    ++eventsFired_;
    if (!step.command)
        return;
    const std::string event = step.event;
    auto ended = await(
        [&](const std::string& t)
        {
            auto o = parseOutcome(t);
            // Outcomes of other events are passed over, so a slow command from an earlier step is
            // not taken for this one's.
            return o && o->event == event;
        },
        kCommandWait, why);
    if (!ended)
    {
        if (gInterrupted == 0)
            fail("the " + event + " command did not end: " + why);
        return;
    }
    const Outcome o = *parseOutcome(seen_[*ended].text);
    if (o.ok)
        ++commandsOk_;
    else
        fail("the " + event + " command failed: " + o.status);
}

void Rehearsal::stop()
{
    // Interrupted, the user wants out: everything goes at once.
    if (daemon_ <= 0 || daemonEnded() || gInterrupted != 0)
    {
        if (daemon_ > 0 && failures_.empty())
            fail("the daemon ended with " + describeStatus(*children_.status(daemon_)));
        return;
    }
    changes_.push_back({now(), "(SIGTERM to the daemon, pid " + std::to_string(daemon_) + ")"});
    kill(daemon_, SIGTERM);
    const auto deadline = Clock::now() + kStopWait;
    while (!daemonEnded() && Clock::now() < deadline)
        std::this_thread::sleep_for(kPollStep);
    // The daemon logs its last lines while stopping, so the log is read once more after it has
    // ended.
    poll();
    const auto status = children_.status(daemon_);
    if (!status)
        fail("the daemon did not stop within 5 s of SIGTERM");
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        fail("the daemon stopped with " + describeStatus(*status));
}

void Rehearsal::printTimeline() const
{
    struct Row
    {
        double at;
        std::string change, line, command, status, duration;
    };
    std::vector<Row> rows;
    for (const auto& c : changes_)
        rows.push_back({c.at, c.text, "", "", "", ""});
    auto commandOf = [&](const std::string& event) -> std::string
    {
        // The last choice takes whatever is not one of the first three names, so a new event needs
        // a branch of its own here as well as in the chain of line prefixes below.
        const std::optional<std::string>* cmd = event == "power"      ? &line_.powerCmd
                                                : event == "v2-below" ? &line_.v2BelowCmd
                                                : event == "v2-above" ? &line_.v2AboveCmd
                                                                      : &line_.watchdogCmd;
        return cmd->value_or("-");
    };
    Row* open = nullptr; // the row of the last event line, waiting for its command's outcome
    std::string openEvent;
    std::vector<Row> logged;
    // open points into this vector, so it must not reallocate while it is filled. At most one row
    // is added per seen line, so this reservation is enough.
    logged.reserve(seen_.size());
    for (const auto& s : seen_)
    {
        const std::string text = withoutNewline(s.text);
        auto outcome = parseOutcome(text);
        // An outcome joins the event's row only when it is the next line logged. After any other
        // line, open is null and the outcome gets a row to itself.
        if (outcome && open != nullptr && outcome->event == openEvent)
        {
            open->status = outcome->status;
            open->duration = outcome->duration.empty() ? "" : outcome->duration + " s";
            open = nullptr;
            continue;
        }
        logged.push_back({s.at, "", text, "", "", ""});
        open = nullptr;
        const char* event = text.starts_with(kPowerLine)      ? "power"
                            : text.starts_with(kV2BelowLine)  ? "v2-below"
                            : text.starts_with(kV2AboveLine)  ? "v2-above"
                            : text.starts_with(kWatchdogLine) ? "watchdog"
                                                              : nullptr;
        if (event != nullptr && s.pid == daemon_)
        {
            open = &logged.back();
            openEvent = event;
            open->command = commandOf(event);
            // Provisional text that stays in the table if no outcome line is joined to this row;
            // an event without a command shows "-" and no status.
            open->status = open->command == "-" ? "" : "no outcome";
        }
    }
    rows.insert(rows.end(), logged.begin(), logged.end());
    // The changes were put in before the log lines and a stable sort keeps that order for equal
    // times, so a cause is listed ahead of its effect.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.at < b.at; });
    // Widths start from the headings and grow to the longest cell. Each cell is then no longer
    // than its column, so the padding subtractions in print cannot go below zero.
    size_t w[4] = {std::strlen("BOARD CHANGE"), std::strlen("LOG LINE"), std::strlen("COMMAND"),
                   std::strlen("STATUS")};
    for (const auto& r : rows)
    {
        w[0] = std::max(w[0], r.change.size());
        w[1] = std::max(w[1], r.line.size());
        w[2] = std::max(w[2], r.command.size());
        w[3] = std::max(w[3], r.status.size());
    }
    auto print = [&](const std::string& at, const Row& r)
    {
        std::string out = at + "  " + r.change + std::string(w[0] - r.change.size(), ' ') + "  " +
                          r.line + std::string(w[1] - r.line.size(), ' ') + "  " + r.command +
                          std::string(w[2] - r.command.size(), ' ') + "  " + r.status +
                          std::string(w[3] - r.status.size(), ' ') + "  " + r.duration;
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        std::printf("%s\n", out.c_str());
    };
    print("   TIME", {0, "BOARD CHANGE", "LOG LINE", "COMMAND", "STATUS", "DURATION"});
    for (const auto& r : rows)
    {
        char at[16];
        std::snprintf(at, sizeof at, "%7.3f", r.at);
        print(at, r);
    }
}

int Rehearsal::verdict() const
{
    if (failures_.empty())
    {
        std::printf("rehearsal passed: %d event%s fired, %d command%s ended with status 0\n",
                    eventsFired_, eventsFired_ == 1 ? "" : "s", commandsOk_,
                    commandsOk_ == 1 ? "" : "s");
        return 0;
    }
    // Standard output may be buffered while standard error is not; flushing keeps the table ahead
    // of the failures when both go to the same place.
    std::fflush(stdout);
    for (const auto& f : failures_)
        std::fprintf(stderr, "TovikSim: rehearsal failed: %s\n", f.c_str());
    return 1;
}

int Rehearsal::run()
{
    // This must precede the fork. Otherwise a daemon that detached itself would be adopted by
    // another process, and its exit status could not be collected here.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw toviksim::Error(std::string("cannot adopt the daemon: ") + std::strerror(errno));
    // Taken before anything is started, so that records left by earlier use of the same directory
    // are not mistaken for this run's.
    logBase_ = toviksim::readLog(dir_).size();
    prepareBoard();
    // Comes after prepareBoard(), whose status_ and V2 plan the steps are built from.
    const std::vector<Step> steps = script();
    if (!line_.power && !line_.v2 && !line_.watchdog)
        fail("the line enables no monitor (-pwrm, -v2min, -wdm): nothing to rehearse");
    if (start())
    {
        for (const auto& step : steps)
        {
            if (gInterrupted != 0 || daemonEnded())
                break;
            play(step);
        }
        stop();
    }
    // Everything is ended before the board is restored, so no running daemon can react to the
    // original values; the poll in between picks up the last lines for the table.
    children_.endAll();
    poll();
    restoreBoard();
    printTimeline();
    if (gInterrupted != 0)
        fail("interrupted");
    return verdict();
}

std::string makeStateDir(const RehearseRequest& request, bool& temporary)
{
    temporary = !request.state;
    // An absolute path stays valid for a process that changes its working directory, as daemons
    // commonly do.
    if (!temporary)
        return std::filesystem::absolute(*request.state).lexically_normal().string();
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/toviksim.XXXXXX";
    // mkdtemp writes the name it chose over the six X characters, so templ holds the final path
    // afterwards. An empty TMPDIR counts as unset.
    if (mkdtemp(templ.data()) == nullptr)
        throw toviksim::Error("cannot create a state directory: " +
                              std::string(std::strerror(errno)));
    return templ;
}

} // namespace

int rehearse(const RehearseRequest& request)
{
    // Return values: 2 for a command line that cannot be rehearsed, 1 for a failed rehearsal or an
    // error, 0 when it passed. This test also guarantees the daemon[0] that start() uses.
    if (request.daemon.empty())
    {
        std::fprintf(stderr, "TovikSim: rehearse needs a daemon command line after -- "
                             "(see TovikSim --help)\n");
        return 2;
    }
    DaemonLine line = parseDaemonLine(request.daemon);
    if (!line.daemon)
    {
        std::fprintf(stderr,
                     "TovikSim: rehearse: not a daemon command line (it has no -d option)\n");
        return 2;
    }
    if (access(request.preload.c_str(), R_OK) != 0)
    {
        std::fprintf(stderr, "TovikSim: no preload library at %s\n", request.preload.c_str());
        return 1;
    }
    bool temporary = false;
    const std::string dir = makeStateDir(request, temporary);
    struct sigaction sa
    {
    };
    sa.sa_handler = interrupted;
    sigemptyset(&sa.sa_mask);
    struct sigaction old[std::size(kInterrupts)];
    // Installed before the state is filled, so an interrupt lets the rehearsal end its children
    // and the temporary directory is still removed. The daemon does not inherit the handler: exec
    // sets caught signals back to their default.
    for (size_t i = 0; i < std::size(kInterrupts); ++i)
        sigaction(kInterrupts[i], &sa, &old[i]);
    // Stays 1 when an exception skips the assignment in the try block.
    int status = 1;
    try
    {
        toviksim::createDefault(dir, false);
        // Its scope ends with the try block, so its destructor has dealt with the children before
        // a temporary directory is deleted.
        Rehearsal rehearsal(dir, std::move(line), request);
        status = rehearsal.run();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "TovikSim: rehearse: %s\n", e.what());
    }
    for (size_t i = 0; i < std::size(kInterrupts); ++i)
        sigaction(kInterrupts[i], &old[i], nullptr);
    if (temporary)
    {
        std::error_code ec;
        // The error code overload does not throw on file system errors, and a failed removal
        // leaves the result of the rehearsal as it is.
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}

} // namespace toviksim_tool
