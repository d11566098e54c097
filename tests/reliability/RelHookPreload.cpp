// Test preload: raises SIGTERM in the calling process just before its n-th call of one C
// library function, so that a test can put a termination request at an exact step of the
// daemon's start-up. TOVIKREL_TERM_BEFORE=name[:n] (n counts from 1, default 1); the count is
// kept per process and inherited across fork, as the program's own state is.
//
// Interposed: fork, setsid, umask, chdir, sigfillset, sigaction, syslog, pthread_create,
// timerfd_create, sem_wait. Everything else passes through untouched.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

struct Target
{
    char name[32] = {};
    long nth = 1;
    bool parsed = false;
};

Target target;
long calls = 0;

const Target& wanted()
{
    if (!target.parsed)
    {
        target.parsed = true;
        const char* v = getenv("TOVIKREL_TERM_BEFORE");
        if (v != nullptr)
        {
            const char* colon = strchr(v, ':');
            size_t n = colon != nullptr ? static_cast<size_t>(colon - v) : strlen(v);
            if (n >= sizeof target.name)
                n = sizeof target.name - 1;
            memcpy(target.name, v, n);
            target.nth = colon != nullptr ? strtol(colon + 1, nullptr, 10) : 1;
        }
    }
    return target;
}

void before(const char* name)
{
    const Target& t = wanted();
    if (t.name[0] != '\0' && strcmp(t.name, name) == 0 && ++calls == t.nth)
    {
        const int saved = errno;
        raise(SIGTERM);
        errno = saved;
    }
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C"
{

pid_t fork()
{
    before("fork");
    return next<pid_t (*)()>("fork")();
}

pid_t setsid()
{
    before("setsid");
    return next<pid_t (*)()>("setsid")();
}

mode_t umask(mode_t mask)
{
    before("umask");
    return next<mode_t (*)(mode_t)>("umask")(mask);
}

int chdir(const char* path)
{
    before("chdir");
    return next<int (*)(const char*)>("chdir")(path);
}

int sigfillset(sigset_t* set)
{
    before("sigfillset");
    return next<int (*)(sigset_t*)>("sigfillset")(set);
}

int sigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    if (sig == SIGTERM && act != nullptr)
    {
        before("sigaction");
    }
    return next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction")(sig, act,
                                                                                       old);
}

void syslog(int priority, const char* format, ...)
{
    before("syslog");
    va_list ap;
    va_start(ap, format);
    next<void (*)(int, const char*, va_list)>("vsyslog")(priority, format, ap);
    va_end(ap);
}

void __syslog_chk(int priority, int flag, const char* format, ...)
{
    before("syslog");
    va_list ap;
    va_start(ap, format);
    next<void (*)(int, int, const char*, va_list)>("__vsyslog_chk")(priority, flag, format, ap);
    va_end(ap);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg)
{
    before("pthread_create");
    return next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
        "pthread_create")(thread, attr, start, arg);
}

int timerfd_create(int clockid, int flags)
{
    before("timerfd_create");
    return next<int (*)(int, int)>("timerfd_create")(clockid, flags);
}

int sem_wait(sem_t* sem)
{
    before("sem_wait");
    return next<int (*)(sem_t*)>("sem_wait")(sem);
}

} // extern "C"
