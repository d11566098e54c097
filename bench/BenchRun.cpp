// TovikBenchRun: runs one command and reports what it cost, from wait4 and
// /proc, for bench/run. It is linked statically and allocates nothing so that
// its own memory stays below any command's: a forked child starts with its
// parent's resident pages, and exec carries that peak into ru_maxrss.
//
//   TovikBenchRun -- COMMAND [ARG...]
//       one run: prints "status= wall_ns= cpu_us= maxrss_kb= nvcsw= nivcsw="
//   TovikBenchRun --daemon SECONDS --settle SECONDS -- COMMAND [ARG...]
//       runs COMMAND for SECONDS and stops it with SIGTERM. When COMMAND
//       detaches (exits after forking), the process it leaves behind is
//       adopted (child subreaper) and measured instead. Also prints
//       "pid= window_s= window_cpu_ns= window_vcsw= window_ivcsw= threads= hwm_kb= pss_kb="
//       for the steady part from SETTLE seconds on.
//   TovikBenchRun --idle MS
//       does nothing but poll() with a time-out of MS until killed: the cost
//       of waking up alone, as a reference for the daemons.
//
// The command's standard streams are /dev/null. Exit status 0 when the
// measurement was made, 1 otherwise (with a reason on standard error).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t stopFlg = 0;

void onSignal(int)
{
    stopFlg = 1;
}

long long nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void sleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    (void)nanosleep(&t, nullptr);
}

void killChildren();

// Ends the measurement: nothing this program started or adopted outlives it.
[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "TovikBenchRun: %s%s%s\n", what, errno != 0 ? ": " : "",
            errno != 0 ? strerror(errno) : "");
    killChildren();
    exit(1);
}

pid_t start(char** argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0)
    {
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

int statusCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void printUsage(int status, long long wallNs, const rusage& ru)
{
    const long long cpuUs =
        (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
        ru.ru_stime.tv_usec;
    printf("status=%d wall_ns=%lld cpu_us=%lld maxrss_kb=%ld nvcsw=%ld nivcsw=%ld\n",
           statusCode(status), wallNs, cpuUs, ru.ru_maxrss, ru.ru_nvcsw, ru.ru_nivcsw);
}

// Kills pid, a process this program started or adopted, and reaps it.
void killAndReap(pid_t pid, int sig, int* pStatus, rusage* pRu)
{
    if (pid <= 1)
        return;
    (void)kill(pid, sig);
    for (int waited = 0;; waited += 10)
    {
        const pid_t r = wait4(pid, pStatus, WNOHANG, pRu);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (waited == 10000 && sig != SIGKILL)
            (void)kill(pid, SIGKILL);
        sleepMs(10);
    }
}

int oneRun(char** argv)
{
    const long long t0 = nowNs();
    const pid_t pid = start(argv);
    int status = 0;
    rusage ru{};
    for (;;)
    {
        const pid_t r = wait4(pid, &status, 0, &ru);
        if (r == pid)
            break;
        if (stopFlg != 0 || (r < 0 && errno != EINTR))
        {
            killAndReap(pid, SIGKILL, &status, &ru);
            fail("interrupted");
        }
    }
    printUsage(status, nowNs() - t0, ru);
    return 0;
}

// ---- the daemon mode

struct Sample
{
    long long cpuNs = 0; // on-CPU time of all threads (schedstat)
    long vcsw = 0;       // voluntary switches: a thread slept and was woken
    long ivcsw = 0;      // involuntary: preempted
    int threads = 0;
    long hwmKb = 0;
    long pssKb = 0; // shared pages divided among the processes that map them
};

bool readText(const char* path, char* buf, size_t size)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

long field(const char* text, const char* name)
{
    const char* p = strstr(text, name);
    return p != nullptr ? strtol(p + strlen(name), nullptr, 10) : 0;
}

bool sample(pid_t pid, Sample& s)
{
    char path[64];
    char text[4096];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return false;
    s = Sample{};
    while (const dirent* e = readdir(dir))
    {
        if (e->d_name[0] == '.')
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/schedstat", pid, e->d_name);
        if (readText(path, text, sizeof text))
            s.cpuNs += strtoll(text, nullptr, 10);
        snprintf(path, sizeof path, "/proc/%d/task/%.16s/status", pid, e->d_name);
        if (readText(path, text, sizeof text))
        {
            s.vcsw += field(text, "\nvoluntary_ctxt_switches:");
            s.ivcsw += field(text, "\nnonvoluntary_ctxt_switches:");
        }
        ++s.threads;
    }
    closedir(dir);
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (readText(path, text, sizeof text))
        s.hwmKb = field(text, "\nVmHWM:");
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    if (readText(path, text, sizeof text))
        s.pssKb = field(text, "\nPss:");
    return s.threads > 0;
}

// A live (not yet reaped, not zombie) child of this process.
bool isLiveChild(long pid)
{
    char path[64];
    char text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (pid <= 1 || !readText(path, text, sizeof text))
        return false;
    const char* name = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    return name != nullptr && sscanf(name + 1, " %c %ld", &state, &ppid) == 2 &&
           ppid == getpid() && state != 'Z';
}

// The command itself, or what it left behind when it detached (-1: none);
// *pCount tells how many there are.
pid_t liveChild(int* pCount)
{
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return -1;
    pid_t found = -1;
    int count = 0;
    while (const dirent* e = readdir(dir))
    {
        const long pid = strtol(e->d_name, nullptr, 10);
        if (isLiveChild(pid))
        {
            found = static_cast<pid_t>(pid);
            ++count;
        }
    }
    closedir(dir);
    *pCount = count;
    return found;
}

void killChildren()
{
    int count = 0;
    for (pid_t pid = liveChild(&count); pid > 1; pid = liveChild(&count))
        killAndReap(pid, SIGKILL, nullptr, nullptr);
    while (waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
}

// Reaps the children that ended (the parents of a detaching command); the end
// of keep, the measured process, ends the measurement.
void reapEnded(pid_t keep)
{
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(-1, &status, WNOHANG);
        if (r <= 0)
            return;
        if (r == keep)
        {
            errno = 0;
            fail("the command ended before the measurement");
        }
    }
}

int daemonRun(long seconds, long settle, char** argv)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0, 0, 0) != 0)
        fail("PR_SET_CHILD_SUBREAPER");
    const long long t0 = nowNs();
    (void)start(argv);
    while (nowNs() - t0 < settle * 1000000000LL && stopFlg == 0)
    {
        reapEnded(-1);
        sleepMs(20);
    }
    reapEnded(-1);
    int count = 0;
    const pid_t pid = liveChild(&count);
    Sample s0;
    if (stopFlg != 0 || count != 1 || !sample(pid, s0))
    {
        errno = 0;
        fail(count != 1 ? "not exactly one process left to measure" : "interrupted");
    }
    const long long w0 = nowNs();
    while (nowNs() - t0 < seconds * 1000000000LL && stopFlg == 0)
    {
        reapEnded(pid);
        sleepMs(50);
    }
    Sample s1;
    const bool sampled = sample(pid, s1);
    const long long w1 = nowNs();
    int status = 0;
    rusage ru{};
    if (isLiveChild(pid))
        killAndReap(pid, stopFlg != 0 ? SIGKILL : SIGTERM, &status, &ru);
    if (stopFlg != 0 || !sampled)
        fail("interrupted");
    printUsage(status, nowNs() - t0, ru);
    printf("pid=%d window_s=%.3f window_cpu_ns=%lld window_vcsw=%ld window_ivcsw=%ld "
           "threads=%d hwm_kb=%ld pss_kb=%ld\n",
           pid, static_cast<double>(w1 - w0) / 1e9, s1.cpuNs - s0.cpuNs, s1.vcsw - s0.vcsw,
           s1.ivcsw - s0.ivcsw, s1.threads, s1.hwmKb, s1.pssKb);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--idle") == 0)
    {
        const int ms = static_cast<int>(strtol(argv[2], nullptr, 10));
        for (;;)
            (void)poll(nullptr, 0, ms);
    }
    long seconds = 0;
    long settle = 2;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    {
        if (std::strcmp(argv[i], "--daemon") == 0 && i + 1 < argc)
            seconds = strtol(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc)
            settle = strtol(argv[++i], nullptr, 10);
        else
            break;
    }
    if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0 || settle < 0 ||
        (seconds != 0 && seconds <= settle))
    {
        fprintf(stderr, "usage: TovikBenchRun [--daemon SECONDS [--settle SECONDS]] -- "
                        "COMMAND [ARG...]\n");
        return 2;
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    errno = 0;
    return seconds > 0 ? daemonRun(seconds, settle, argv + i + 1) : oneRun(argv + i + 1);
}
