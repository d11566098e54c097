// Test support: simulated systems, process and pseudo-terminal runners, /proc readers.
#include "TovikTestSupport.h"

#include "TovikSimState.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs programs against a simulated system kept in a temporary directory and reads back what they
// did. An ExecImage collects program, arguments and environment before the fork; run() then feeds
// and drains pipes, while PtyRun works through a pseudo-terminal, and both learn of a failed exec
// through a close-on-exec pipe. Children find the simulated state through TOVIKSIM_STATE, and the
// test process itself does so after useInProcess(). The remaining helpers read /proc, convert hex
// text, poll conditions and compute expected readings.
extern char** environ;

namespace tovik_test
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// Call it before anything else can change errno.
[[noreturn]] void failErrno(const std::string& what)
{
    fail(what + ": " + std::strerror(errno));
}

// Pads to two digits, so 8 gives "0x08"; larger values simply get longer.
std::string hexAddr(unsigned addr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", addr);
    return buf;
}

TraceRecord fromSim(const toviksim::TraceRecord& r)
{
    TraceRecord t;
    t.pid = r.pid;
    t.event = r.event;
    t.bus = r.bus;
    t.request = r.request;
    t.arg = r.arg;
    t.err = r.err;
    // A negative address becomes 0, because the test record's field is unsigned.
    t.addr = r.addr < 0 ? 0u : static_cast<unsigned>(r.addr);
    t.dir = r.rw;
    t.size = r.size;
    t.cmd = r.cmd;
    t.data.assign(r.bytes.begin(), r.bytes.end());
    return t;
}

LogRecord fromSim(const toviksim::LogRecord& r)
{
    // The values are matched by position, so their order must follow LogRecord; kind lands in its
    // event field.
    return LogRecord{r.pid, r.kind, r.ident, r.options, r.facility, r.priority, r.text};
}

// Keeps a record on one line: a tab becomes \x09 and a newline \n. The backslash itself is
// doubled, so an escape cannot be confused with the same characters in the original text.
std::string escapeLogText(const std::string& text)
{
    std::string out;
    // unsigned char matters here: as a negative char, a byte from 0x80 up would pass the test for
    // < 0x20 and UTF-8 text would be escaped.
    for (unsigned char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7f)
        {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Everything a child needs is built before fork: after it only async-signal-safe calls.
struct ExecImage
{
    // argv and envp point into argStore and envStore, so the stores must not change after
    // construction and a copied image would still point into the first one.
    std::string program;
    std::vector<std::string> argStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecImage(const SimSystem& sim, std::vector<std::string> args, const RunOptions& opts)
        : program(opts.program.empty() ? envPath("TOVIKPOWER_BIN") : opts.program),
          argStore(std::move(args))
    {
        if (argStore.empty())
            fail("run: argv needs at least argv[0]");
        auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        // Tells whether an inherited variable must be left out. The two simulator variables are
        // dropped even for an unsimulated run, so a test that is itself preloaded does not pass
        // the simulator on.
        auto replaced = [&](const std::string& name)
        {
            if (name == "LD_PRELOAD" || name == "TOVIKSIM_STATE")
                return true;
            for (const auto& e : opts.env)
                if (nameOf(e) == name)
                    return true;
            return false;
        };
        // An inherited entry is dropped when opts.env sets the same name, so the child does not
        // see two values for it.
        for (char** e = environ; *e != nullptr; ++e)
        {
            std::string entry = *e;
            if (!replaced(nameOf(entry)))
                envStore.push_back(entry);
        }
        if (opts.simulated)
        {
            envStore.push_back("LD_PRELOAD=" + envPath("TOVIKSIM_PRELOAD"));
            envStore.push_back("TOVIKSIM_STATE=" + sim.dir());
        }
        envStore.insert(envStore.end(), opts.env.begin(), opts.env.end());
        // Both stores are complete by now; taking the pointers earlier would leave them dangling
        // when a vector grows.
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// In the child: a clean signal state, since ignored signals and the mask survive exec.
void resetSignals()
{
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    // The call fails for SIGKILL and SIGSTOP, which cannot be changed, and the result is ignored.
    for (int sig = 1; sig < NSIG; ++sig)
        (void)sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reports an exec failure to the parent through a close-on-exec pipe.
[[noreturn]] void execOrReport(const ExecImage& image, int errFd)
{
    resetSignals();
    execve(image.program.c_str(), image.argv.data(), image.envp.data());
    // errno is saved at once, since write may change it. The bytes go out as a raw int that
    // execError() reads back in the same size.
    int err = errno;
    (void)!write(errFd, &err, sizeof err);
    _exit(127);
}

// The errno of a failed exec, 0 once the program runs; the failed child is reaped.
int execError(int errFd, pid_t pid)
{
    int err = 0;
    ssize_t n;
    do
        n = read(errFd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(errFd);
    // End of file without an int means the close-on-exec pipe closed with nothing reported.
    if (n != static_cast<ssize_t>(sizeof err))
        return 0;
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return err;
}

[[noreturn]] void failExec(int err, const std::string& program)
{
    errno = err;
    failErrno("cannot execute " + program);
}

// With SIGPIPE ignored, a write to a closed pipe returns EPIPE instead, which the loop in run()
// handles. The static initializer does this once per process.
void ignoreSigpipe()
{
    // A child that exits without reading its input must not kill the test with SIGPIPE.
    static const bool done = []
    {
        struct sigaction ign
        {
        };
        ign.sa_handler = SIG_IGN;
        (void)sigaction(SIGPIPE, &ign, nullptr);
        return true;
    }();
    (void)done;
}

void setNonBlocking(int fd)
{
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what can be read now; false at end of file or on error.
bool drain(int fd, std::string& into)
{
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
        {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;
    }
}

// Sets only the field that applies; the other keeps its default, and describe() tells the cases
// apart by signal being 0.
void fillStatus(RunResult& r, int status)
{
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
}

// Reaches what the child started as long as it stayed in the child's process group, then the child
// itself in case the group does not exist.
void killGroup(pid_t pid)
{
    // kill(-1, ...) as root would reach every process on the machine.
    if (pid <= 1)
        return;
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
}

// Returns -1 when the directory cannot be opened. With excludeOwn the descriptor that opendir
// itself holds is not counted, which matters when listing this process's own descriptors.
int countDir(const std::string& path, bool excludeOwn)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        if (excludeOwn && std::atoi(e->d_name) == own)
            continue;
        ++count;
    }
    closedir(d);
    return count;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// ---- records

std::string TraceRecord::str() const
{
    std::ostringstream os;
    os << pid << ' ' << event << ' ' << bus;
    if (event == "open")
        os << ' ' << err;
    else if (event == "ioctl")
        os << ' ' << request << ' ' << arg << ' ' << err;
    else if (event == "xfer")
    {
        os << ' ' << hexAddr(addr) << ' ' << dir << ' ' << size << ' ' << cmd << ' ' << err << ' '
           << data.size();
        if (!data.empty())
            os << ' ' << hex(data);
    }
    return os.str();
}

std::string LogRecord::str() const
{
    std::ostringstream os;
    os << pid << ' ' << event;
    if (event == "openlog")
        os << ' ' << (ident.empty() ? "-" : ident) << ' ' << options << ' ' << facility;
    else if (event == "syslog")
        os << ' ' << facility << ' ' << priority << ' ' << escapeLogText(text);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const TraceRecord& r)
{
    return os << r.str();
}

std::ostream& operator<<(std::ostream& os, const LogRecord& r)
{
    return os << r.str();
}

// ---- SimSystem

SimSystem::SimSystem()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tovik-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        failErrno("mkdtemp " + pattern);
    dir_ = pattern;
    toviksim::createDefault(dir_, true);
}

SimSystem::~SimSystem()
{
    // The environment is restored before the directory goes away, so TOVIKSIM_STATE does not name
    // a removed directory. Two systems used in-process at once must be destroyed in reverse order,
    // because each puts back the value it found.
    if (inProcess_)
    {
        if (savedState_)
            setenv("TOVIKSIM_STATE", savedState_->c_str(), 1);
        else
            unsetenv("TOVIKSIM_STATE");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void SimSystem::set(const std::string& key, const std::string& value, int bus, unsigned addr)
{
    toviksim::setKey(dir_, bus, static_cast<int>(addr), key, value);
}

std::optional<std::string> SimSystem::get(const std::string& key, int bus, unsigned addr) const
{
    return toviksim::getKey(dir_, bus, static_cast<int>(addr), key);
}

void SimSystem::unset(const std::string& key, int bus, unsigned addr)
{
    toviksim::unsetKey(dir_, bus, static_cast<int>(addr), key);
}

void SimSystem::setBus(int bus, const std::string& key, const std::string& value)
{
    // Bus-wide keys go through the same call as board keys, with kBus in place of a board address.
    toviksim::setKey(dir_, bus, toviksim::kBus, key, value);
}

void SimSystem::removeBus(int bus)
{
    toviksim::removeBus(dir_, bus);
}

void SimSystem::removeBoard(int bus, unsigned addr)
{
    toviksim::removeBoard(dir_, bus, static_cast<int>(addr));
}

void SimSystem::addBoard(int bus, unsigned addr)
{
    toviksim::addDefaultBoard(dir_, bus, static_cast<int>(addr));
}

std::string SimSystem::stateText() const
{
    return toviksim::stateText(dir_);
}

std::vector<TraceRecord> SimSystem::trace() const
{
    std::vector<TraceRecord> out;
    for (const auto& r : toviksim::readTrace(dir_))
        out.push_back(fromSim(r));
    return out;
}

std::vector<TraceRecord> SimSystem::xfers() const
{
    std::vector<TraceRecord> out;
    for (const auto& r : toviksim::readTrace(dir_))
        if (r.event == "xfer")
            out.push_back(fromSim(r));
    return out;
}

std::vector<LogRecord> SimSystem::logAll() const
{
    std::vector<LogRecord> out;
    for (const auto& r : toviksim::readLog(dir_))
        out.push_back(fromSim(r));
    return out;
}

// Only the syslog messages; logAll() also returns the other kinds of record.
std::vector<LogRecord> SimSystem::log() const
{
    std::vector<LogRecord> out;
    for (const auto& r : toviksim::readLog(dir_))
        if (r.kind == "syslog")
            out.push_back(fromSim(r));
    return out;
}

std::vector<std::string> SimSystem::logTexts() const
{
    std::vector<std::string> out;
    for (const auto& r : log())
        out.push_back(r.text);
    return out;
}

std::vector<ExitRecord> SimSystem::exits() const
{
    std::vector<ExitRecord> out;
    for (const auto& r : toviksim::readExits(dir_))
        out.push_back(ExitRecord{r.pid, r.status});
    return out;
}

void SimSystem::clearTrace()
{
    toviksim::clearTrace(dir_);
}

void SimSystem::clearLog()
{
    toviksim::clearLog(dir_);
}

void SimSystem::clearExits()
{
    toviksim::clearExits(dir_);
}

void SimSystem::useInProcess()
{
    // Only the first call saves the old value. A second one would save this system's own directory
    // and the destructor would then restore that.
    if (!inProcess_)
    {
        if (const char* old = std::getenv("TOVIKSIM_STATE"))
            savedState_ = old;
        inProcess_ = true;
    }
    setenv("TOVIKSIM_STATE", dir_.c_str(), 1);
}

// ---- run

std::string RunResult::describe() const
{
    std::ostringstream os;
    if (timedOut)
        os << "timed out (killed)";
    else if (signal != 0)
        os << "killed by signal " << signal << " (" << strsignal(signal) << ")";
    else
        os << "exit status " << exitCode;
    os << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const RunResult& r)
{
    return os << r.describe();
}

// Runs the program to its end in a single loop that reaps the child, collects both outputs and
// feeds the input. Handling them together avoids a deadlock in which the child waits on a full
// output pipe while the parent waits to write. A failed exec throws; a timeout is returned in the
// result.
RunResult run(const SimSystem& sim, std::vector<std::string> argv, const RunOptions& opts)
{
    ignoreSigpipe();
    const ExecImage image(sim, std::move(argv), opts);

    // The -1 values mark the input pipe as absent when there is no input, and the later fd >= 0
    // tests rely on them.
    int outPipe[2], errPipe[2], execPipe[2], inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(execPipe, O_CLOEXEC) != 0)
        failErrno("pipe2");
    int inFd = -1;
    if (opts.input)
    {
        if (pipe2(inPipe, O_CLOEXEC) != 0)
            failErrno("pipe2");
        inFd = inPipe[0];
    }
    else if ((inFd = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
        failErrno("open /dev/null");

    const pid_t pid = fork();
    if (pid < 0)
        failErrno("fork");
    // Parent and child both call setpgid, so the group exists whichever runs first and killGroup()
    // can reach it. The parent's call may fail once the child has run exec, which does no harm.
    if (pid == 0)
    {
        (void)setpgid(0, 0);
        dup2(inFd, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execOrReport(image, execPipe[1]);
    }
    (void)setpgid(pid, pid);
    // The parent must drop the child's ends: a write end left open here would keep the output
    // pipes from reaching end of file and execError() from returning.
    close(inFd);
    close(outPipe[1]);
    close(errPipe[1]);
    close(execPipe[1]);
    if (const int err = execError(execPipe[0], pid))
    {
        for (int fd : {outPipe[0], errPipe[0], inPipe[1]})
            if (fd >= 0)
                close(fd);
        failExec(err, image.program);
    }

    RunResult r;
    r.pid = pid;
    int outFd = outPipe[0], errFd = errPipe[0], writeFd = inPipe[1];
    setNonBlocking(outFd);
    setNonBlocking(errFd);
    // This is only a view, so opts.input must stay unchanged until the loop ends.
    std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
    if (writeFd >= 0)
    {
        setNonBlocking(writeFd);
        // Empty input closes the pipe at once and the child reads end of file. It also means that
        // pending is never empty while writeFd is open.
        if (pending.empty())
        {
            close(writeFd);
            writeFd = -1;
        }
    }

    const auto deadline = Clock::now() + opts.timeout;
    // Set when the child is reaped. A process it left behind may hold the output pipes open, so
    // waiting for end of file alone might not finish.
    std::optional<Clock::time_point> drainDeadline;
    bool reaped = false;
    for (;;)
    {
        if (!reaped)
        {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                reaped = true;
                fillStatus(r, status);
                drainDeadline = Clock::now() + opts.drainAfterExit;
            }
        }
        // Finished when both outputs have reached end of file, or when the time for late output is
        // over.
        if (reaped && ((outFd < 0 && errFd < 0) || Clock::now() >= *drainDeadline))
            break;
        if (!reaped && Clock::now() >= deadline)
        {
            // After SIGKILL the blocking waitpid returns soon. Output drained so far stays in the
            // result.
            killGroup(pid);
            int status = 0;
            (void)waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        // poll does not report the child's exit, so it waits at most 10 ms before waitpid is tried
        // again. With all three descriptors closed it is just that pause.
        pollfd fds[3];
        int nfds = 0;
        if (outFd >= 0)
            fds[nfds++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[nfds++] = {errFd, POLLIN, 0};
        if (writeFd >= 0)
            fds[nfds++] = {writeFd, POLLOUT, 0};
        (void)poll(fds, static_cast<nfds_t>(nfds), 10);
        if (outFd >= 0 && !drain(outFd, r.out))
        {
            close(outFd);
            outFd = -1;
        }
        if (errFd >= 0 && !drain(errFd, r.err))
        {
            close(errFd);
            errFd = -1;
        }
        if (writeFd >= 0)
        {
            ssize_t n = write(writeFd, pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<size_t>(n));
            // An error such as EPIPE means that the child reads no more, so the rest of the input
            // is dropped. Closing after the last byte gives the child its end of file.
            if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR))
            {
                close(writeFd);
                writeFd = -1;
            }
        }
    }
    for (int fd : {outFd, errFd, writeFd})
        if (fd >= 0)
            close(fd);
    return r;
}

RunResult runPower(const SimSystem& sim, std::vector<std::string> args, const RunOptions& opts)
{
    // This becomes argv[0] only; which file is executed is decided in ExecImage.
    args.insert(args.begin(), "TovikPower");
    return run(sim, std::move(args), opts);
}

// ---- PtyRun

PtyRun::PtyRun(const SimSystem& sim, std::vector<std::string> argv, const RunOptions& opts)
{
    const ExecImage image(sim, std::move(argv), opts);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    // The parent keeps slave_ open as well: attributes() needs it, and reading the master after
    // the child's exit then reports no data instead of an error.
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
        failErrno("openpty");
    (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
    (void)fcntl(slave_, F_SETFD, FD_CLOEXEC);
    int execPipe[2];
    if (pipe2(execPipe, O_CLOEXEC) != 0)
        failErrno("pipe2");

    pid_ = fork();
    if (pid_ < 0)
        failErrno("fork");
    if (pid_ == 0)
    {
        // login_tty: new session, the slave as controlling terminal and standard streams.
        if (login_tty(slave_) != 0)
            _exit(126);
        execOrReport(image, execPipe[1]);
    }
    close(execPipe[1]);
    if (const int err = execError(execPipe[0], pid_))
    {
        close(master_);
        close(slave_);
        failExec(err, image.program);
    }
    setNonBlocking(master_);
}

PtyRun::~PtyRun()
{
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_)
    {
        killGroup(pid_);
        (void)waitpid(pid_, &status_, 0);
    }
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

// True only when output_ grew, so a timeout and a hangup without data both give false.
bool PtyRun::readSome(Millis timeout)
{
    pollfd fd{master_, POLLIN, 0};
    int n = poll(&fd, 1, static_cast<int>(timeout.count()));
    if (n <= 0)
        return false;
    const size_t before = output_.size();
    (void)drain(master_, output_);
    return output_.size() != before;
}

// Searches everything received since the start, so a pattern that was printed earlier matches at
// once. Once the child has ended, one last drain decides the result without waiting for the
// deadline.
bool PtyRun::readUntil(std::string_view pattern, Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        if (output_.find(pattern) != std::string::npos)
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        if (!reaped_)
        {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
            {
                reaped_ = true;
                status_ = status;
            }
        }
        if (reaped_)
        {
            (void)drain(master_, output_);
            return output_.find(pattern) != std::string::npos;
        }
        // At most 20 ms per step, so the child's exit is noticed soon even when it prints nothing.
        readSome(std::min<Millis>(std::chrono::duration_cast<Millis>(deadline - now), 20ms));
    }
}

void PtyRun::readFor(Millis duration)
{
    const auto deadline = Clock::now() + duration;
    // The cast cuts a remainder of 0.4 ms to 0; the added millisecond turns that into a 1 ms wait
    // instead of a busy loop.
    while (Clock::now() < deadline)
        readSome(std::min<Millis>(std::chrono::duration_cast<Millis>(deadline - Clock::now()) + 1ms,
                                  20ms));
}

void PtyRun::send(std::string_view bytes)
{
    while (!bytes.empty())
    {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        // A short write moves the view forward and the loop sends the rest. EAGAIN is possible
        // because the master is non-blocking.
        if (n > 0)
            bytes.remove_prefix(static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            failErrno("write to the pseudo-terminal");
    }
}

// Does not kill on timeout: the result says timedOut and the program runs on until the destructor.
// The result's out holds all output since the start, including what readUntil() already saw.
RunResult PtyRun::wait(Millis timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!reaped_)
    {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
        {
            reaped_ = true;
            status_ = status;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        // Reading while waiting is needed, since a child blocked on a full terminal buffer could
        // not exit.
        readSome(20ms);
    }
    (void)drain(master_, output_);
    RunResult r;
    r.pid = pid_;
    r.out = output_;
    if (reaped_)
        fillStatus(r, status_);
    else
        r.timedOut = true;
    return r;
}

struct termios PtyRun::attributes() const
{
    struct termios t
    {
    };
    if (tcgetattr(slave_, &t) != 0)
        failErrno("tcgetattr on the pseudo-terminal");
    return t;
}

// ---- small helpers

std::vector<int> openFds()
{
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        failErrno("opendir /proc/self/fd");
    // The directory stream has a descriptor of its own in this listing, which is gone after
    // closedir.
    const int own = dirfd(d);
    while (const dirent* e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

int openFdCount()
{
    const int n = countDir("/proc/self/fd", true);
    if (n < 0)
        failErrno("opendir /proc/self/fd");
    return n;
}

std::string fdTarget(int fd)
{
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

int procFdCount(pid_t pid)
{
    return countDir("/proc/" + std::to_string(pid) + "/fd", false);
}

std::optional<long> procStatusField(pid_t pid, const std::string& field)
{
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
    {
        // The colon must follow directly: "Vm" does not match a line starting with "VmRSS:". For
        // "VmRSS:   1234 kB" strtol skips the blanks and stops at the unit, giving 1234.
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
            line[field.size()] == ':')
        {
            char* end = nullptr;
            const char* start = line.c_str() + field.size() + 1;
            const long value = std::strtol(start, &end, 10);
            if (end != start)
                return value;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool processAlive(pid_t pid)
{
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain ')' or blanks, so the last one
    // is searched: in "42 (a) b) S 1" the state is the S two places after it. A zombie counts as
    // not alive.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return false;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

std::string hex(std::span<const uint8_t> bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i != 0)
            out += ' ';
        out += buf;
    }
    return out;
}

std::vector<uint8_t> bytesFromHex(std::string_view text)
{
    std::vector<uint8_t> out;
    std::istringstream in{std::string(text)};
    std::string word;
    while (in >> word)
    {
        char* end = nullptr;
        const unsigned long v = std::strtoul(word.c_str(), &end, 16);
        // The whole word must be a number up to ff: "1g" leaves a rest and "100" is 256, so both
        // throw.
        if (*end != '\0' || v > 0xff)
            fail("bytesFromHex: bad byte '" + word + "'");
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

bool waitFor(const std::function<bool()>& cond, Millis timeout, Millis step)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        if (cond())
            return true;
        // The condition is tried once more at the deadline, so a change during the last check or
        // pause is not missed.
        if (Clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(step);
    }
}

std::string envPath(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        fail(std::string(name) + " is not set (run the tests through ctest)");
    return value;
}

bool underEmulation()
{
    const char* value = std::getenv("TOVIK_TEST_EMULATOR");
    return value != nullptr && *value != '\0';
}

bool simPreloaded()
{
    Dl_info info{};
    // The lookup follows the global search order, in which a preloaded library comes before libc,
    // so the file that provides ioctl shows whether the simulator is active.
    void* fn = dlsym(RTLD_DEFAULT, "ioctl");
    return fn != nullptr && dladdr(fn, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "TovikSimPreload") != nullptr;
}

double expectedLinear(float zero, float span, unsigned raw)
{
    // Computed in double after widening both floats; zero -10, span 2 and raw 100 give 180.
    return static_cast<double>(span) * (static_cast<double>(zero) + raw);
}

double expectedBoardTemp(unsigned raw)
{
    // raw 412 gives 0.824 volts, about 9984 ohms and about 25.04 degrees. At exactly 10000 ohms
    // the logarithm is 0 and the result is 25. raw must stay below 1650, where volts reaches 3.3
    // and the divisor reaches zero.
    const double volts = raw * 0.002;
    const double ohms = volts / ((3.3 - volts) / 30000);
    return 1 / (std::log(ohms / 10000) / 3950 + 1 / 298.15) - 273.15;
}

std::optional<int> exitStatusOf(const SimSystem& sim, pid_t pid)
{
    // The first record for the pid wins if there are several.
    for (const ExitRecord& e : sim.exits())
    {
        if (e.pid == pid)
        {
            return e.status;
        }
    }
    return std::nullopt;
}

int waitExitOf(const SimSystem& sim, pid_t pid, Millis timeout)
{
    // Relies on the simulator's exit records instead of waitpid, so the process need not be a
    // child of the test. -1 means that no record came in time.
    if (!waitFor([&] { return exitStatusOf(sim, pid).has_value(); }, timeout))
    {
        return -1;
    }
    // A record can appear while the process is still ending, so its disappearance is awaited too;
    // a process that stays alive is reported as a test failure.
    EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }, 2s));
    return exitStatusOf(sim, pid).value_or(-1);
}

} // namespace tovik_test
