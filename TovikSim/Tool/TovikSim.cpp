// TovikSim: runs programs on a simulated Tovik board system and edits it.
// The command never calls exit(): under the preload that would be recorded as
// an exit of the program being tested.
#include "Rehearse.h"
#include "SimBoard.h"
#include "SimFaults.h"
#include "SimState.h"
#include "TovikSimState.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs one command per invocation against a simulated board system kept in a directory. main hands
// argv to parseArgs, and dispatch picks a handler that edits or prints the state through the
// toviksim functions. For run, the parent prepares the directory and forks; the child sets up the
// preload environment and execs the program, while the parent forwards signals, waits and takes
// over its status. Handlers return their exit status up to main and report trouble by throwing:
// UsageError ends in status 2, other exceptions in 1.
constexpr const char* kUsage = R"(Usage: TovikSim COMMAND [OPTIONS]
Simulated Tovik boards on Linux i2c-dev buses, for programs run under it.

  TovikSim run [--state DIR] [--] PROGRAM [ARG...]
      Run PROGRAM on the simulated system in DIR (created with the default
      system when it has no state file; a fresh temporary one, removed
      afterwards, without --state). The exit status is PROGRAM's (128+N when
      signal N ended it); SIGTERM, SIGINT, SIGHUP and SIGQUIT are passed on.
  TovikSim rehearse [--state DIR] -- TovikPower ARGS... -d ...
      Run that daemon line on the simulated system (a temporary one without
      --state), set and clear the power on/off input, take V2 below the
      minimum and back, set and clear the watchdog bit, for each monitor the
      line enables, and print a timeline of the board changes, the daemon's
      log lines and its commands' outcomes. The commands run for real, with
      TOVIK_REHEARSAL=1 in their environment. Exit status 0 when every event
      fired and every command ended with status 0, 1 otherwise, 2 for a line
      that is not a daemon line (no -d).
  TovikSim init --state DIR [--force]
      Create DIR with the default system: bus 1, a PoE PSU board at 0x10.
      --force replaces an existing state and empties trace, log and exits.
  TovikSim set --state DIR [--bus N] [--addr A] KEY=VALUE...
      Set board keys (default bus 1, address 0x10); "bus.KEY=VALUE" sets a key
      of the bus. The bus and the board are created when missing. An empty
      VALUE ("fault.38=") removes the key.
  TovikSim get --state DIR [--bus N] [--addr A] KEY      ("bus.KEY" for a bus key)
  TovikSim remove --state DIR --bus N [--addr A]         remove a bus or a board
  TovikSim show --state DIR                              print the state file
  TovikSim trace --state DIR [--clear]                   print or empty the trace
  TovikSim log --state DIR [--clear]                     print or empty the captured log
  TovikSim exits --state DIR [--clear]                   print or empty the exits
  TovikSim --help

Board keys: type mode revision serial sw_version sw_date base status v1 v2 vp
  temp v5 i5 power_cycles power_cycles_wdog power_cycles_overtemp gpio fan
  on_delay off_delay v2_ctrl wdog_time wdog_signal wdog_resets saves
  eeprom.<setting> calib_select calib_set_bits calib.0..calib.15 transfers
  fail_from pointer
)";

// After the fault kinds, which come from their table.
constexpr const char* kUsageEnd = R"(                     fault.N.read=..., fault.N.write=...  one direction only
                     fail_from=K       from the K-th transfer on the board NACKs
Bus keys: bus.nack=EREMOTEIO|ENXIO  bus.funcs=normal|refuse[:ERRNO]|tenbit|MASK
          bus.claimed="0x10 0x11"  bus.open_error=ERRNO; a missing bus: remove.
          bus.bus_speed=HZ  each transfer lasts its bits on the wire, summed in
          bus.bus_time_ns (write 0 to reset).
Numbers are decimal or 0x-hex; errno values are numbers or names (EIO).
Environment of the preload: TOVIKSIM_STATE=DIR (set by run), TOVIKSIM_DEBUG=1.
The preload is ../lib/libTovikSimPreload.so next to this program, or $TOVIKSIM_PRELOAD.
Formats: TovikSim/README.md.
)";

// Assembled on each call because the fault kinds come from faultHelp; the operands stand in
// printing order.
std::string usage()
{
    return kUsage + toviksim::faultHelp() + kUsageEnd;
}

// The defaults alone cannot show whether --bus or --addr was typed, so busGiven and addrGiven
// record it for remove. The meaning of rest depends on the command: an argv for run and rehearse,
// KEY=VALUE pairs for set, a single key for get.
struct Args
{
    std::string command;
    std::optional<std::string> state;
    int bus = 1;
    int addr = 0x10;
    bool addrGiven = false;
    bool busGiven = false;
    bool force = false;
    bool clear = false;
    std::vector<std::string> rest;
};

// Derives from std::runtime_error, so main must catch it before std::exception, or a bad command
// line would end with status 1 instead of 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The limit is checked on the unsigned value before the cast, so max has to fit in an int. With
// max 0x7f, an address of 128 is refused and 127 is accepted.
int number(const std::string& text, unsigned long max, const char* what)
{
    auto v = toviksim::parseNumber(text);
    if (!v || *v > max)
        throw UsageError(std::string("bad ") + what + ": " + text);
    return static_cast<int>(*v);
}

// Options count only before the first operand; from there on, every word goes to rest unread. In
// "set gpio=1 --bus 2" the words "--bus" and "2" are therefore operands, which cmdSet rejects
// because they have no '='.
Args parseArgs(int argc, char** argv)
{
    Args a;
    // Needs argc of at least 2, which main checks before calling.
    a.command = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        std::string s = argv[i];
        // Captures i by reference and advances it, so the loop does not look at the option's value
        // again as an argument of its own.
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                throw UsageError(s + " needs a value");
            return argv[++i];
        };
        // Everything after "--" is taken literally, which lets a program name or argument begin
        // with dashes.
        if (s == "--")
        {
            for (++i; i < argc; ++i)
                a.rest.emplace_back(argv[i]);
        }
        else if (s == "--state")
        {
            a.state = value();
        }
        else if (s == "--bus")
        {
            a.bus = number(value(), 1000000, "bus");
            a.busGiven = true;
        }
        else if (s == "--addr")
        {
            a.addr = number(value(), 0x7f, "address");
            a.addrGiven = true;
        }
        else if (s == "--force")
        {
            a.force = true;
        }
        else if (s == "--clear")
        {
            a.clear = true;
        }
        else if (s.rfind("--", 0) == 0 && a.rest.empty())
        {
            throw UsageError("unknown option " + s);
        }
        else
        {
            // run: the program and its arguments start at the first operand.
            for (; i < argc; ++i)
                a.rest.emplace_back(argv[i]);
        }
    }
    return a;
}

// The reference points into the Args, so it is valid only as long as that object lives.
const std::string& needState(const Args& a)
{
    if (!a.state)
        throw UsageError(a.command + " needs --state DIR");
    return *a.state;
}

// ---- run ----------------------------------------------------------------------

volatile sig_atomic_t gChild = 0;

// Runs as a signal handler, so it does nothing but call kill, which is async-signal-safe. The test
// matters: kill with pid 0 would signal the whole process group, this process included.
void forward(int sig)
{
    if (gChild > 0)
        kill(static_cast<pid_t>(gChild), sig);
}

// One list serves three places that must agree: the signals blocked around fork, those reset in
// the child and those handled in the parent.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

std::string preloadPath()
{
    // An empty variable counts as unset.
    if (const char* p = std::getenv("TOVIKSIM_PRELOAD"); p && *p)
        return p;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw toviksim::Error("cannot find this program: " + ec.message());
    // Goes up two levels from the executable: /opt/sim/bin/TovikSim gives
    // /opt/sim/lib/libTovikSimPreload.so.
    auto lib = exe.parent_path().parent_path() / "lib" / "libTovikSimPreload.so";
    return lib.string();
}

// Changes the environment of the calling process, so it belongs in a child after fork. execChild
// calls it there, and dispatch hands it to rehearse for the same use.
void setChildEnv(const std::string& dir, const std::string& preload)
{
    setenv("TOVIKSIM_STATE", dir.c_str(), 1);
    const char* old = std::getenv("LD_PRELOAD");
    std::string list = old ? old : "";
    // Libraries already listed stay in front, and the path is not added twice when one run is
    // nested in another.
    if (list.find(preload) == std::string::npos)
        list = list.empty() ? preload : list + ":" + preload;
    setenv("LD_PRELOAD", list.c_str(), 1);
    // The preload comes before a shared sanitizer runtime; let it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = asan ? asan : "";
    // A setting the user already made is kept, whatever its value. Otherwise the option is
    // appended, so "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    if (opts.find("verify_asan_link_order") == std::string::npos)
    {
        opts = opts.empty() ? "verify_asan_link_order=0" : opts + ":verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
    }
}

[[noreturn]] void execChild(const std::vector<std::string>& argvIn, const std::string& dir,
                            const std::string& preload)
{
    // An ignored signal stays ignored across exec, so the defaults are restored for the program.
    for (int sig : kForwarded)
        signal(sig, SIG_DFL);
    // The signal mask also survives exec. cmdRun blocked the forwarded signals before fork, and
    // without this the program would start with SIGTERM held back.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setChildEnv(dir, preload);
    std::vector<char*> argv;
    // The pointers refer to the strings in argvIn, which must stay unchanged until exec.
    for (const auto& s : argvIn)
        argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Saved at once, since fprintf may change errno.
    int err = errno;
    std::fprintf(stderr, "TovikSim: cannot run %s: %s\n", argv[0], std::strerror(err));
    // Follows the shell convention: 127 for a program not found, 126 for one that could not be
    // run. _exit skips the exit handlers inherited from the parent.
    _exit(err == ENOENT ? 127 : 126);
}

// Turns the wait status into a shell-style exit status: a child ended by SIGTERM, signal 15, gives
// 143.
int waitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        // The handlers are installed without SA_RESTART, so a forwarded signal interrupts waitpid.
        // Waiting again gives the child time to react to it.
        if (errno != EINTR)
            return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 127;
}

int cmdRun(const Args& a)
{
    if (a.rest.empty())
        throw UsageError("run needs a program");
    std::string preload = preloadPath();
    // Checked up front because the dynamic loader only warns about a missing preload and starts
    // the program anyway, which would then open the real devices.
    if (access(preload.c_str(), R_OK) != 0)
        throw toviksim::Error("no preload library at " + preload);
    std::string dir;
    bool temporary = !a.state;
    if (temporary)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/toviksim.XXXXXX";
        // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
        if (mkdtemp(templ.data()) == nullptr)
            throw toviksim::Error("cannot create a state directory: " +
                                  std::string(std::strerror(errno)));
        dir = templ;
    }
    else
    {
        // Made absolute because the program finds the directory through its environment and may
        // change its working directory, as daemons do.
        dir = std::filesystem::absolute(*a.state).lexically_normal().string();
    }
    // Without force an existing state is kept, so successive runs on one --state directory build
    // on each other.
    toviksim::createDefault(dir, false);

    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kForwarded)
        sigaddset(&block, sig);
    // Blocked from before fork until the handlers are ready. A SIGTERM in that window stays
    // pending and is then forwarded, instead of ending the parent with the child still running and
    // a temporary directory left behind.
    sigprocmask(SIG_BLOCK, &block, &old);
    // Empties the stdio buffers so the child does not inherit a copy of unwritten output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        execChild(a.rest, dir, preload);
    int status = 127;
    if (pid < 0)
    {
        std::fprintf(stderr, "TovikSim: fork: %s\n", std::strerror(errno));
    }
    else
    {
        // Must be set before the signals are unblocked, or a pending one would find 0 and be
        // dropped.
        gChild = pid;
        struct sigaction sa
        {
        };
        sa.sa_handler = forward;
        sigemptyset(&sa.sa_mask);
        for (int sig : kForwarded)
            sigaction(sig, &sa, nullptr);
        // Restores the caller's mask rather than an empty one, so signals it had blocked itself
        // stay blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        status = waitChild(pid);
    }
    if (temporary)
    {
        // A failed cleanup is ignored so that the program's status is still returned.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return status;
}

// ---- state edits ----------------------------------------------------------------

int cmdSet(const Args& a)
{
    const std::string& dir = needState(a);
    if (a.rest.empty())
        throw UsageError("set needs KEY=VALUE");
    // Pairs are applied one by one in order, so when one is rejected those before it are already
    // stored.
    for (const auto& kv : a.rest)
    {
        // Splits at the first '=', so a value may contain more of them.
        size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("expected KEY=VALUE: " + kv);
        std::string key = kv.substr(0, eq);
        std::string value = kv.substr(eq + 1);
        bool busKey = key.rfind("bus.", 0) == 0;
        if (busKey)
            key = key.substr(4);
        // A "bus." key goes to the bus itself and --addr has no effect on it: "bus.funcs=refuse"
        // sets funcs at kBus.
        int addr = busKey ? toviksim::kBus : a.addr;
        if (value.empty())
        {
            toviksim::unsetKey(dir, a.bus, addr, key);
        }
        else
        {
            toviksim::setKey(dir, a.bus, addr, key, value);
        }
    }
    return 0;
}

int cmdGet(const Args& a)
{
    const std::string& dir = needState(a);
    if (a.rest.size() != 1)
        throw UsageError("get needs one KEY");
    std::string key = a.rest[0];
    bool busKey = key.rfind("bus.", 0) == 0;
    auto v = toviksim::getKey(dir, a.bus, busKey ? toviksim::kBus : a.addr,
                              busKey ? key.substr(4) : key);
    // An unset key is an answer rather than an exception: nothing on standard output and status 1.
    if (!v)
    {
        std::fprintf(stderr, "TovikSim: %s: not set\n", key.c_str());
        return 1;
    }
    std::printf("%s\n", v->c_str());
    return 0;
}

int cmdRemove(const Args& a)
{
    const std::string& dir = needState(a);
    // The default bus is not accepted here, since leaving out both options would otherwise remove
    // bus 1 with all its boards.
    if (!a.busGiven)
        throw UsageError("remove needs --bus N");
    if (a.addrGiven)
    {
        toviksim::removeBoard(dir, a.bus, a.addr);
    }
    else
    {
        toviksim::removeBus(dir, a.bus);
    }
    return 0;
}

int cmdRecord(const Args& a, const char* file, void (*clear)(const std::string&))
{
    const std::string& dir = needState(a);
    // Makes a mistyped directory an error instead of something that looks like an empty record.
    if (!std::filesystem::is_directory(dir))
        throw toviksim::Error(dir + ": no such state directory");
    if (a.clear)
    {
        clear(dir);
        return 0;
    }
    bool found = false;
    std::string text = toviksim::readFile(dir + "/" + file, &found);
    // Written by length, so the bytes come out unchanged and no newline is added.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int dispatch(const Args& a)
{
    if (a.command == "run")
        return cmdRun(a);
    // The values follow the field order of RehearseRequest. A missing state is passed on as it is,
    // because rehearse makes its own temporary system.
    if (a.command == "rehearse")
        return toviksim_tool::rehearse({a.state, a.rest, preloadPath(), setChildEnv});
    if (a.command == "init")
    {
        const std::string& dir = needState(a);
        // Tests for the state file, not the directory, so an existing directory without one can be
        // initialised without --force.
        if (!a.force && std::filesystem::exists(dir + "/state"))
            throw toviksim::Error(dir + ": state exists (use --force)");
        toviksim::createDefault(dir, a.force);
        return 0;
    }
    if (a.command == "set")
        return cmdSet(a);
    if (a.command == "get")
        return cmdGet(a);
    if (a.command == "remove")
        return cmdRemove(a);
    if (a.command == "show")
    {
        std::string text = toviksim::stateText(needState(a));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (a.command == "trace")
        return cmdRecord(a, "trace", toviksim::clearTrace);
    if (a.command == "log")
        return cmdRecord(a, "log", toviksim::clearLog);
    if (a.command == "exits")
        return cmdRecord(a, "exits", toviksim::clearExits);
    throw UsageError("unknown command " + a.command);
}

} // namespace

int main(int argc, char** argv)
{
    // Usage goes to standard error with status 2 when the command is missing, but to standard
    // output with status 0 when asked for.
    if (argc < 2)
    {
        std::fputs(usage().c_str(), stderr);
        return 2;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help")
    {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    try
    {
        return dispatch(parseArgs(argc, argv));
    }
    catch (const UsageError& e)
    {
        std::fprintf(stderr, "TovikSim: %s (see TovikSim --help)\n", e.what());
        return 2;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "TovikSim: %s\n", e.what());
        return 1;
    }
}
