// TovikSim preload: answers open/ioctl/close of /dev/i2c-N for the buses of the
// simulated system named by TOVIKSIM_STATE, and captures syslog and exit.
// Everything else, and everything when TOVIKSIM_STATE is unset, goes to the
// next definition (the C library, or a sanitizer's interceptor in front of it).
// No C++ exception may leave these functions: the callers are C programs.
#include "SimBus.h"
#include "SimRecords.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

using toviksim::Client;

// ---- the next definitions, looked up on first use -------------------------

template <typename Fn> Fn next(const char* name)
{
    // RTLD_NEXT starts the search after the object that holds this code. A plain lookup of "open"
    // could find the wrapper itself, which would then call itself without end.
    void* p = dlsym(RTLD_NEXT, name);
    // A wrapper has nothing to forward to without this pointer, so the process stops here rather
    // than calling null.
    if (p == nullptr)
    {
        toviksim::simWarn(std::string("no next definition of ") + name);
        std::abort();
    }
    return reinterpret_cast<Fn>(p);
}

// Two threads may both see null and both do the lookup. That is harmless, since both store the
// same address. The acquire load and release store keep the slot access atomic without taking a
// lock inside open or close.
template <typename Fn>
Fn cached(Fn& slot, const char* name)
{
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (fn == nullptr)
    {
        fn = next<Fn>(name);
        __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

// Each expansion declares its own static slot, so the lookup is done once per wrapper and not once
// per call. It also declares nextFn in the current scope, so a scope can hold one expansion only.
// The null initialiser is a constant, so the slot is usable before this library's constructors
// have run.
#define TOVIKSIM_NEXT(type, name)                                                                  \
    static type nextSlot = nullptr;                                                                \
    const type nextFn = cached(nextSlot, name)

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using OpenlogFn = void (*)(const char*, int, int);
using VsyslogFn = void (*)(int, const char*, va_list);
using VsyslogChkFn = void (*)(int, int, const char*, va_list);
using CloselogFn = void (*)();
using ExitFn = void (*)(int);

// ---- the state directory ---------------------------------------------------

// Read at each call so a test can point the process at a fresh system.
bool stateDir(std::string& dir)
{
    // An empty value counts as unset, so TOVIKSIM_STATE= turns the simulation off.
    const char* v = std::getenv("TOVIKSIM_STATE");
    if (v == nullptr || *v == '\0')
        return false;
    dir = v;
    // A relative value is joined to the directory current at this call: "sim" in /tmp/run gives
    // "/tmp/run/sim". If getcwd fails the value stays relative.
    if (dir[0] != '/')
    {
        // The daemon changes to "/" later; keep the directory it started in.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            dir = std::string(cwd) + "/" + dir;
    }
    return true;
}

void debug(const std::string& what)
{
    if (toviksim::simDebug())
        toviksim::simWarn(what);
}

// "/dev/i2c-N" or "/dev/i2c/N" gives N; anything else -1.
int busOfPath(const char* path)
{
    // The wrappers pass the caller's pointer unchecked. A null path gives -1 here and so reaches
    // the next definition, which reports the error itself.
    if (path == nullptr)
        return -1;
    const char* digits = nullptr;
    if (std::strncmp(path, "/dev/i2c-", 9) == 0)
        digits = path + 9;
    if (std::strncmp(path, "/dev/i2c/", 9) == 0)
        digits = path + 9;
    if (digits == nullptr || *digits == '\0')
        return -1;
    // "/dev/i2c-12" goes 0, 1, 12. The limit is tested before the multiplication, so the largest
    // result is 1000000 * 10 + 9 = 10000009, which fits an int. One character that is not a digit
    // rejects the whole path.
    long bus = 0;
    for (const char* p = digits; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9' || bus > 1000000)
            return -1;
        bus = bus * 10 + (*p - '0');
    }
    return static_cast<int>(bus);
}

// ---- the table of simulated descriptors ------------------------------------

struct SimFd
{
    int fd;
    // Device and inode of the placeholder as they were at open. findFd compares them with what the
    // number refers to now.
    dev_t dev;
    ino_t ino;
    // What the ioctls have set on this descriptor so far. It belongs to the entry, so two opens of
    // one bus keep separate settings.
    Client client;
    // The directory resolved at open. Later calls on the descriptor use this copy, so a chdir or a
    // new TOVIKSIM_STATE does not move a bus that is already open.
    std::string dir;
};

// Guards gTable and the vector behind it. Where both locks are held, gOpLock is taken first:
// simulatedOpen and dispatch enter addFd and storeClient with it already held. Taking them the
// other way round can deadlock.
pthread_mutex_t gTableLock = PTHREAD_MUTEX_INITIALIZER;
// Never freed: other threads may still make transfers while the process exits.
std::vector<SimFd>* gTable = nullptr;

// The destructor releases the mutex when copying or adding an entry throws, as it may when memory
// runs out. Without that the next table access would hang.
struct TableLock
{
    TableLock()
    {
        pthread_mutex_lock(&gTableLock);
    }
    ~TableLock()
    {
        pthread_mutex_unlock(&gTableLock);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// Held for every operation on the state. A fork waits for it, so that no child
// inherits a descriptor of state.lock while another thread holds the flock
// through it (the lock would then stay taken until the child exits).
pthread_mutex_t gOpLock = PTHREAD_MUTEX_INITIALIZER;

// Unlocks on an exception too, which the callers rely on: they catch everything and return to a C
// program that will make further calls.
struct OpLock
{
    OpLock()
    {
        pthread_mutex_lock(&gOpLock);
    }
    ~OpLock()
    {
        pthread_mutex_unlock(&gOpLock);
    }
    OpLock(const OpLock&) = delete;
    OpLock& operator=(const OpLock&) = delete;
};

// Same order as the operations use, gOpLock and then gTableLock. Reversed, a fork could hold the
// table while another thread holds gOpLock and waits in storeClient.
void forkPrepare()
{
    pthread_mutex_lock(&gOpLock);
    pthread_mutex_lock(&gTableLock);
}
void forkParent()
{
    pthread_mutex_unlock(&gTableLock);
    pthread_mutex_unlock(&gOpLock);
}
// The child has the same descriptors, so it keeps the table. Its one thread is the one that
// took both locks in forkPrepare, so it releases them (re-initialising a locked mutex is
// undefined, and ThreadSanitizer reports it as a double lock).
void forkChild()
{
    // Runs while both locks are still held, so the simulator's own state is put in order before
    // the child can start an operation.
    toviksim::simAfterFork();
    pthread_mutex_unlock(&gTableLock);
    pthread_mutex_unlock(&gOpLock);
}

// Runs when the library is loaded, so the handlers are in place before main can fork.
__attribute__((constructor)) void registerFork()
{
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

// The caller must hold gTableLock. It is not taken here because addFd and forgetFd already have
// it, and the mutex is not recursive. A number without an entry is no error.
void dropFd(int fd)
{
    if (gTable == nullptr)
        return;
    std::erase_if(*gTable, [fd](const SimFd& s) { return s.fd == fd; });
}

// For callers that do not hold gTableLock.
void forgetFd(int fd)
{
    TableLock lock;
    dropFd(fd);
}

// Removes an older entry of the same number first, so a number has at most one entry and a lookup
// cannot return settings of an earlier open.
void addFd(SimFd entry)
{
    TableLock lock;
    if (gTable == nullptr)
        gTable = new std::vector<SimFd>;
    dropFd(entry.fd);
    gTable->push_back(std::move(entry));
}

// A closed descriptor makes fstat fail, which counts as a different file.
bool sameFile(int fd, dev_t dev, ino_t ino)
{
    struct stat st
    {
    };
    return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A copy of the entry of fd, if fd is simulated. A descriptor number that was
// reused behind our back (dup2, close_range) no longer names our file.
bool findFd(int fd, SimFd& out)
{
    {
        // The inner block ends the lock before the fstat below and before forgetFd, which takes
        // the same lock itself. The entry is copied out because the vector may change as soon as
        // the lock is gone.
        TableLock lock;
        if (gTable == nullptr)
            return false;
        bool found = false;
        for (const auto& s : *gTable)
        {
            if (s.fd == fd)
            {
                out = s;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    // If the program did dup2(other, 5) over simulated descriptor 5, fstat now reports the inode
    // of the other file. The entry is dropped and false sends the call to the next definition. out
    // has been filled by then, so it means nothing unless the result is true.
    if (sameFile(fd, out.dev, out.ino))
        return true;
    forgetFd(fd);
    return false;
}

// dispatch works on a copy, so changed settings have to be written back. If the descriptor was
// closed meanwhile there is no match and the change is dropped.
void storeClient(int fd, const Client& c)
{
    TableLock lock;
    if (gTable == nullptr)
        return;
    for (auto& s : *gTable)
    {
        if (s.fd == fd)
            s.client = c;
    }
}

// A real descriptor, so numbers, /proc/self/fd, fork and exec behave.
int placeholderFd(int bus, int flags)
{
    std::string name = "toviksim-i2c-" + std::to_string(bus);
    // Each memfd is a new file with its own inode, which is what lets findFd notice a reused
    // number. Of the caller's flags only O_CLOEXEC matters here, translated because memfd_create
    // has its own flag for it.
    int fd = memfd_create(name.c_str(), (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd >= 0)
        return fd;
    // Used when memfd_create fails.
    TOVIKSIM_NEXT(OpenFn, "open");
    return nextFn("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

int simulatedOpen(const std::string& dir, int bus, int flags)
{
    // A successful call must leave errno as the caller had it, although the steps below may change
    // it.
    int saved = errno;
    OpLock op;
    // Asked before a descriptor is made, so a refused open uses up no number. The result is 0 or
    // an errno value.
    int err = toviksim::simOpen(dir, bus);
    int fd = -1;
    if (err == 0)
    {
        fd = placeholderFd(bus, flags);
        // Read at once, before another library call can overwrite it.
        if (fd < 0)
            err = errno;
    }
    if (err == 0)
    {
        struct stat st
        {
        };
        fstat(fd, &st);
        addFd(SimFd{fd, st.st_dev, st.st_ino, Client{bus, 0, false}, dir});
    }
    debug("open /dev/i2c-" + std::to_string(bus) + " -> " +
          (err ? std::strerror(err) : std::to_string(fd)));
    // Set last, after debug, whose string building and output may change errno.
    errno = err ? err : saved;
    return err ? -1 : fd;
}

// Simulated, or -2 to mean "not ours". Never throws.
int tryOpen(const char* path, int flags)
{
    // The path is tested before the environment, so an open of an ordinary file costs little more
    // than two string comparisons. The result -1 is a simulated failure and must not be retried on
    // the real device; only -2 allows that.
    int bus = busOfPath(path);
    if (bus < 0)
        return -2;
    try
    {
        std::string dir;
        if (!stateDir(dir))
            return -2;
        return simulatedOpen(dir, bus, flags);
    }
    catch (...)
    {
        // An exception makes the open fail with EIO instead of falling through to real hardware.
        errno = EIO;
        return -1;
    }
}

// The kernel hands out only free numbers. An entry still stored under this one belongs to a
// descriptor that was closed without passing through close below, so it is dropped before the new
// file can be taken for a bus.
int afterRealOpen(int fd)
{
    if (fd >= 0)
    {
        int saved = errno;
        forgetFd(fd);
        errno = saved;
    }
    return fd;
}

// The mode argument of an open that creates; ap is the wrapper's own list.
mode_t modeArg(int flags, va_list ap)
{
    // O_TMPFILE is made of several bits and shares one with O_DIRECTORY, so the whole mask is
    // compared. A test for a non-zero result would take a plain directory open for one that
    // creates.
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    // Without a creating flag the caller need not have passed a mode, and reading one with va_arg
    // would be undefined.
    return creates ? static_cast<mode_t>(va_arg(ap, unsigned int)) : 0;
}

// What every open wrapper does: a simulated bus, or the next definition's open.
template <typename Real> int openVia(const char* path, int flags, const Real& real)
{
    // A result of -1 is final too: errno is already set and real is not called. The openat
    // wrappers can leave dirfd out of the match, because the bus paths are absolute and the kernel
    // ignores dirfd for those.
    int fd = tryOpen(path, flags);
    if (fd != -2)
        return fd;
    return afterRealOpen(real());
}

// ---- ioctl ------------------------------------------------------------------

int dispatch(const SimFd& s, unsigned long request, unsigned long arg)
{
    // Returns 0 or an errno value. The cases that break have their client settings stored; the
    // ones that return leave the table entry as it was. The caller holds gOpLock.
    Client c = s.client;
    int err = 0;
    switch (request)
    {
    case I2C_FUNCS:
    {
        auto* out = reinterpret_cast<unsigned long*>(arg);
        unsigned long mask = 0;
        // A null pointer gives EFAULT without asking the simulator, and the caller's variable is
        // written only on success.
        err = out == nullptr ? EFAULT : toviksim::simFuncs(s.dir, c, &mask);
        if (err == 0)
            *out = mask;
        return err;
    }
    case I2C_TENBIT:
        err = toviksim::simTenbit(s.dir, c, arg);
        break;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        err = toviksim::simSlave(s.dir, c, arg, request == I2C_SLAVE_FORCE);
        break;
    case I2C_SMBUS:
        return toviksim::simSmbus(s.dir, c, reinterpret_cast<const i2c_smbus_ioctl_data*>(arg));
    default:
        return toviksim::simOtherIoctl(s.dir, c, request, arg);
    }
    storeClient(s.fd, c);
    return err;
}

// Turns the errno value from dispatch into the kernel's convention: -1 with errno set, or 0 with
// errno unchanged.
int simulatedIoctl(const SimFd& s, unsigned long request, unsigned long arg)
{
    int saved = errno;
    int err = EIO;
    try
    {
        // Lives only for the try block, so the lock is released before errno is set.
        OpLock op;
        err = dispatch(s, request, arg);
    }
    catch (...)
    {
        err = EIO;
    }
    errno = err ? err : saved;
    return err ? -1 : 0;
}

// ---- captured log -----------------------------------------------------------

pthread_mutex_t gLogLock = PTHREAD_MUTEX_INITIALIZER;
// Facility for messages that name none, guarded by gLogLock. LOG_USER is what syslog uses for a
// program that never called openlog.
int gLogFacility = LOG_USER;

void captureOpenlog(const std::string& dir, const char* ident, int option, int facility)
{
    // A record is split by spaces, so the ident field may not be empty: null becomes "-" and an
    // empty one the four characters \x00. Process 812 with a null ident, LOG_PID and LOG_DAEMON
    // gives "812 openlog - 1 24".
    std::string id = ident == nullptr ? "-" : toviksim::escapeText(ident, true);
    if (id.empty())
        id = "\\x00";
    pthread_mutex_lock(&gLogLock);
    // Zero or a value with bits outside the facility mask leaves the current default alone. The
    // record below still shows the value as passed.
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0)
        gLogFacility = facility;
    pthread_mutex_unlock(&gLogLock);
    toviksim::appendRecord(dir, toviksim::kLogFile,
                           std::to_string(getpid()) + " openlog " + id + " " +
                               std::to_string(option) + " " + std::to_string(facility));
}

void captureSyslog(const std::string& dir, int pri, const char* fmt, va_list ap, int savedErrno)
{
    char small[1024];
    va_list copy;
    // Formatting uses up an argument list. The first try takes the copy, so ap is still fresh if a
    // second pass is needed.
    va_copy(copy, ap);
    errno = savedErrno; // for %m
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    // n excludes the terminator, so up to 1023 characters fit the stack buffer. A message of 1024
    // goes to the branch below, which formats into 1025 bytes and then cuts the terminator off.
    // With a negative n the text stays empty but the record is still written.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small)
    {
        text.assign(small, static_cast<size_t>(n));
    }
    else if (n >= 0)
    {
        text.resize(static_cast<size_t>(n) + 1);
        // The first pass and the resize may have changed errno, and %m must give the same text
        // again.
        errno = savedErrno;
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
    }
    pthread_mutex_lock(&gLogLock);
    // A facility in pri wins over the default. LOG_DAEMON | LOG_ERR is 24 + 3 = 27 and is recorded
    // as facility 24, priority 3.
    int facility = (pri & LOG_FACMASK) != 0 ? (pri & LOG_FACMASK) : gLogFacility;
    pthread_mutex_unlock(&gLogLock);
    toviksim::appendRecord(dir, toviksim::kLogFile,
                           std::to_string(getpid()) + " syslog " + std::to_string(facility) + " " +
                               std::to_string(pri & LOG_PRIMASK) + " " +
                               toviksim::escapeText(text, false));
}

// Returns true when captured; the caller forwards otherwise.
bool trySyslog(int pri, const char* fmt, va_list ap)
{
    // Taken before stateDir runs, because %m must show the error the caller saw. When false is
    // returned ap has not been touched, so the caller can still forward it.
    int saved = errno;
    try
    {
        std::string dir;
        if (!stateDir(dir))
            return false;
        captureSyslog(dir, pri, fmt, ap, saved);
    }
    catch (...)
    {
    }
    // Also reached after an exception: the message is then lost, not sent to the real log.
    errno = saved;
    return true;
}

} // namespace

// ---- the interposed functions ------------------------------------------------

#pragma GCC visibility push(default)
extern "C"
{

    int open(const char* path, int flags, ...)
    {
        va_list ap;
        va_start(ap, flags);
        mode_t mode = modeArg(flags, ap);
        va_end(ap);
        TOVIKSIM_NEXT(OpenFn, "open");
        // mode is 0 when the caller gave none. It can be passed on regardless, since it is ignored
        // unless the flags create a file.
        return openVia(path, flags, [&] { return nextFn(path, flags, mode); });
    }

    int open64(const char* path, int flags, ...)
    {
        va_list ap;
        va_start(ap, flags);
        mode_t mode = modeArg(flags, ap);
        va_end(ap);
        TOVIKSIM_NEXT(OpenFn, "open64");
        return openVia(path, flags, [&] { return nextFn(path, flags, mode); });
    }

    int openat(int dirfd, const char* path, int flags, ...)
    {
        va_list ap;
        va_start(ap, flags);
        mode_t mode = modeArg(flags, ap);
        va_end(ap);
        TOVIKSIM_NEXT(OpenatFn, "openat");
        return openVia(path, flags, [&] { return nextFn(dirfd, path, flags, mode); });
    }

    int openat64(int dirfd, const char* path, int flags, ...)
    {
        va_list ap;
        va_start(ap, flags);
        mode_t mode = modeArg(flags, ap);
        va_end(ap);
        TOVIKSIM_NEXT(OpenatFn, "openat64");
        return openVia(path, flags, [&] { return nextFn(dirfd, path, flags, mode); });
    }

    // Fortified builds call the _2 forms when open is used without a mode, so a bus opened that
    // way would be missed if only open were replaced. They have no variable arguments to read.
    int __open_2(const char* path, int flags)
    {
        TOVIKSIM_NEXT(Open2Fn, "__open_2");
        return openVia(path, flags, [&] { return nextFn(path, flags); });
    }

    int __open64_2(const char* path, int flags)
    {
        TOVIKSIM_NEXT(Open2Fn, "__open64_2");
        return openVia(path, flags, [&] { return nextFn(path, flags); });
    }

    int __openat_2(int dirfd, const char* path, int flags)
    {
        TOVIKSIM_NEXT(Openat2Fn, "__openat_2");
        return openVia(path, flags, [&] { return nextFn(dirfd, path, flags); });
    }

    int __openat64_2(int dirfd, const char* path, int flags)
    {
        TOVIKSIM_NEXT(Openat2Fn, "__openat64_2");
        return openVia(path, flags, [&] { return nextFn(dirfd, path, flags); });
    }

    int close(int fd)
    {
        SimFd s;
        if (findFd(fd, s))
        {
            int saved = errno;
            // The entry goes before the number is released. Once the real close has run, another
            // thread may open a bus under the same number, and forgetting it then would delete the
            // new entry.
            forgetFd(fd);
            try
            {
                OpLock op;
                toviksim::simClose(s.dir, s.client);
            }
            catch (...)
            {
            }
            debug("close " + std::to_string(fd));
            errno = saved;
        }
        // Reached for a simulated descriptor too, because the placeholder is real and has to be
        // closed.
        TOVIKSIM_NEXT(CloseFn, "close");
        return nextFn(fd);
    }

    int ioctl(int fd, unsigned long request, ...)
    {
        // The kernel takes the argument as an unsigned long (a pointer for FUNCS and SMBUS).
        va_list ap;
        va_start(ap, request);
        unsigned long arg = va_arg(ap, unsigned long);
        va_end(ap);
        SimFd s;
        bool simulated = false;
        // Copying the entry can throw. The call is then treated as not simulated.
        try
        {
            simulated = findFd(fd, s);
        }
        catch (...)
        {
        }
        if (simulated)
            return simulatedIoctl(s, request, arg);
        TOVIKSIM_NEXT(IoctlFn, "ioctl");
        return nextFn(fd, request, arg);
    }

    void openlog(const char* ident, int option, int facility)
    {
        int saved = errno;
        try
        {
            std::string dir;
            if (stateDir(dir))
            {
                // An exception from here returns without forwarding, so with a state directory set
                // nothing reaches the real log even if the record could not be written.
                captureOpenlog(dir, ident, option, facility);
                errno = saved;
                return;
            }
        }
        catch (...)
        {
            errno = saved;
            return;
        }
        errno = saved;
        TOVIKSIM_NEXT(OpenlogFn, "openlog");
        nextFn(ident, option, facility);
    }

    void vsyslog(int pri, const char* fmt, va_list ap)
    {
        if (trySyslog(pri, fmt, ap))
            return;
        TOVIKSIM_NEXT(VsyslogFn, "vsyslog");
        nextFn(pri, fmt, ap);
    }

    void syslog(int pri, const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        // Goes through vsyslog, so both share one path for capturing and forwarding.
        vsyslog(pri, fmt, ap);
        va_end(ap);
    }

    // flag matters only to the next definition; a captured message is recorded the same way as a
    // plain one.
    void __vsyslog_chk(int pri, int flag, const char* fmt, va_list ap)
    {
        if (trySyslog(pri, fmt, ap))
            return;
        TOVIKSIM_NEXT(VsyslogChkFn, "__vsyslog_chk");
        nextFn(pri, flag, fmt, ap);
    }

    void __syslog_chk(int pri, int flag, const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        __vsyslog_chk(pri, flag, fmt, ap);
        va_end(ap);
    }

    void closelog()
    {
        int saved = errno;
        try
        {
            std::string dir;
            if (stateDir(dir))
            {
                // gLogFacility is left as it is, so messages after closelog still use the last
                // facility that openlog set.
                toviksim::appendRecord(dir, toviksim::kLogFile,
                                       std::to_string(getpid()) + " closelog");
                errno = saved;
                return;
            }
        }
        catch (...)
        {
            errno = saved;
            return;
        }
        errno = saved;
        TOVIKSIM_NEXT(CloselogFn, "closelog");
        nextFn();
    }

    void exit(int status)
    {
        int saved = errno;
        try
        {
            std::string dir;
            if (stateDir(dir))
            {
                // Written before the real exit runs the atexit handlers. The whole int is kept:
                // exit(256) is recorded as 256, though a parent would see 0.
                toviksim::appendRecord(dir, toviksim::kExitsFile,
                                       std::to_string(getpid()) + " " + std::to_string(status));
            }
        }
        catch (...)
        {
        }
        errno = saved;
        // Unlike the log functions this one forwards after recording as well, since the process
        // still has to end.
        TOVIKSIM_NEXT(ExitFn, "exit");
        nextFn(status);
        // exit may not return, and the type ExitFn does not tell the compiler so.
        __builtin_unreachable();
    }

} // extern "C"
#pragma GCC visibility pop
