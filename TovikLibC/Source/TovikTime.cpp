// Interval timers: one thread polls every listed timer descriptor and runs the callbacks.
#include "TovikTime.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace
{

constexpr int_t kPollTimeoutMs = 100;

// Walked with acquire so that a record's fields, written before its release publication,
// are visible here.
TovikTimerCtrl_t* tovikTimerFind(TovikTimersCtrl_t* pCtrl, int_t fileDesc)
{
    for (TovikTimerCtrl_t* pTimer = pCtrl->pTimers.load(std::memory_order_acquire);
         pTimer != nullptr; pTimer = pTimer->pNext)
    {
        if (pTimer->fileDesc == fileDesc)
        {
            return pTimer;
        }
    }
    return nullptr;
}

uint_t tovikTimersCount(const TovikTimerCtrl_t* pTimer)
{
    uint_t count = 0;
    for (; pTimer != nullptr; pTimer = pTimer->pNext)
    {
        ++count;
    }
    return count;
}

nfds_t tovikTimersBuildPollSet(TovikTimersCtrl_t* pCtrl,
                               std::array<pollfd, TOVIK_TIMERS_MAX>& fileDescs)
{
    nfds_t count = 0;
    for (TovikTimerCtrl_t* pTimer = pCtrl->pTimers.load(std::memory_order_acquire);
         pTimer != nullptr && count < fileDescs.size(); pTimer = pTimer->pNext)
    {
        fileDescs[count++] = pollfd{pTimer->fileDesc, POLLIN, 0};
    }
    return count;
}

void tovikTimersServe(TovikTimersCtrl_t* pCtrl, const pollfd& entry)
{
    if ((entry.revents & POLLIN) == 0)
    {
        return;
    }
    uint64_t udata64 = 0;
    // Reading the count re-arms the descriptor's readiness; expirations that piled up during
    // a long callback therefore give a single further call.
    if (read(entry.fd, &udata64, sizeof(udata64)) != static_cast<ssize_t>(sizeof(udata64)))
    {
        return;
    }
    TovikTimerCtrl_t* pTimer = tovikTimerFind(pCtrl, entry.fd);
    if (pTimer != nullptr && pTimer->pFunction != nullptr)
    {
        pTimer->pFunction(pTimer);
    }
}

// Cancellation is acted on only at the top of the cycle, so a running callback (and any
// command it started) always completes before the thread ends.
void* tovikTimersThread(void* pThreadData)
{
    auto* pCtrl = static_cast<TovikTimersCtrl_t*>(pThreadData);
    std::array<pollfd, TOVIK_TIMERS_MAX> fileDescs{};
    int oldState = 0;
    for (;;)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);

        const nfds_t count = tovikTimersBuildPollSet(pCtrl, fileDescs);
        if (poll(fileDescs.data(), count, kPollTimeoutMs) <= 0)
        {
            continue;
        }
        for (nfds_t i = 0; i < count; ++i)
        {
            tovikTimersServe(pCtrl, fileDescs[i]);
        }
    }
    return nullptr;
}

itimerspec tovikTimerPeriod(int_t periodMs, TovikTimerType_t type)
{
    itimerspec timerPeriod{};
    timerPeriod.it_value.tv_sec = periodMs / 1000;
    timerPeriod.it_value.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
    if (type == TK_TIMER_PERIODIC)
    {
        timerPeriod.it_interval = timerPeriod.it_value;
    }
    return timerPeriod;
}

// Pushes the complete record as the new head. The CAS lets concurrent starts coexist, and the
// length check against the very head it replaces keeps the list within the thread's poll set.
[[nodiscard]] bool tovikTimerPublish(TovikTimersCtrl_t* pCtrl, TovikTimerCtrl_t* pTimer)
{
    TovikTimerCtrl_t* pHead = pCtrl->pTimers.load(std::memory_order_acquire);
    do
    {
        if (tovikTimersCount(pHead) >= TOVIK_TIMERS_MAX)
        {
            return false;
        }
        pTimer->pNext = pHead;
    } while (!pCtrl->pTimers.compare_exchange_weak(pHead, pTimer, std::memory_order_release,
                                                   std::memory_order_acquire));
    return true;
}

} // namespace

int_t TovikTimersConstruct(TovikTimersCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->configuredFlg != 0)
    {
        return 0;
    }
    pCtrl->pTimers.store(nullptr, std::memory_order_release);
    const int_t rc = pthread_create(&pCtrl->threadId, nullptr, tovikTimersThread, pCtrl);
    if (rc != 0)
    {
        return rc;
    }
    pCtrl->configuredFlg = 1;
    return 0;
}

int_t TovikTimerStart(TovikTimersCtrl_t* pCtrl, TovikTimerCtrl_t** pTimer,
                      pVoidFuncUnspec_t pFunction, void* pArgs, TovikTimerType_t type,
                      int_t periodMs)
{
    if (pTimer == nullptr)
    {
        return EINVAL;
    }
    *pTimer = nullptr;
    if (pCtrl == nullptr || static_cast<uint_t>(type) > TK_TIMER_SINGLE_SHOT)
    {
        return EINVAL;
    }
    // calloc rather than new: the product then needs no C++ runtime library at all, which
    // is most of a one-shot run's start-up cost.
    auto* pNew = static_cast<TovikTimerCtrl_t*>(calloc(1, sizeof(TovikTimerCtrl_t)));
    if (pNew == nullptr)
    {
        return ENOMEM;
    }
    pNew->pFunction = pFunction;
    pNew->periodMs = static_cast<uint_t>(periodMs);
    pNew->pArgs = pArgs;
    pNew->type = type;
    // Kept from the commands the callbacks may start.
    pNew->fileDesc = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (pNew->fileDesc < 0)
    {
        const int_t err = errno;
        free(pNew);
        return err;
    }
    // Armed before it is listed: an early expiry keeps the descriptor readable until polled.
    const itimerspec timerPeriod = tovikTimerPeriod(periodMs, type);
    (void)timerfd_settime(pNew->fileDesc, 0, &timerPeriod, nullptr);
    if (!tovikTimerPublish(pCtrl, pNew))
    {
        close(pNew->fileDesc);
        free(pNew);
        return ENOMEM;
    }
    *pTimer = pNew;
    return 0;
}

int_t TovikTimersDestroy(TovikTimersCtrl_t* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return 0;
    }
    // Detached records stay allocated: the thread may still hold one until it ends.
    pCtrl->pTimers.store(nullptr, std::memory_order_release);
    (void)pthread_cancel(pCtrl->threadId);
    if (pthread_equal(pthread_self(), pCtrl->threadId) != 0)
    {
        // A callback is stopping its own service: the thread ends at its next cycle, or with
        // the process. Detached, it leaves nothing behind if the process goes on.
        (void)pthread_detach(pCtrl->threadId);
    }
    else
    {
        (void)pthread_join(pCtrl->threadId, nullptr);
    }
    pCtrl->configuredFlg = 0;
    return 0;
}
