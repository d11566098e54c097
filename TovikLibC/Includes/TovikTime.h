// Interval timers served by one thread: periodic and single-shot timer descriptors under poll.
// The caller owns the service record and zero-fills it; timer records belong to the service.
#pragma once

#include "TovikDataTypes.h"

#include <atomic>
#include <pthread.h>

typedef enum tovikTimerType_t : int_t
{
    TK_TIMER_PERIODIC = 0,
    TK_TIMER_SINGLE_SHOT = 1,
    TK_TIMER_TY_MAX = 2
} TovikTimerType_t;

typedef struct tovikTimerCtrl_t
{
    int_t fileDesc;              // timer descriptor
    uint_t periodMs;             // period given at the start
    void* pArgs;                 // the caller's value, unused by the service
    TovikTimerType_t type;       // periodic or single-shot
    pVoidFuncUnspec_t pFunction; // called with the timer's address; may be null
    struct tovikTimerCtrl_t* pNext; // timer started before this one, or null
} TovikTimerCtrl_t;

inline constexpr uint_t TOVIK_TIMERS_MAX = 1000; // entries of the thread's poll set

typedef struct tovikTimersCtrl_t
{
    bool_t configuredFlg; // 1 while the service's thread runs
    pthread_t threadId;
    // Newest first; published with release ordering, read by the thread with acquire.
    std::atomic<TovikTimerCtrl_t*> pTimers;
} TovikTimersCtrl_t;

[[nodiscard]] int_t TovikTimersConstruct(TovikTimersCtrl_t* pCtrl);
[[nodiscard]] int_t TovikTimerStart(TovikTimersCtrl_t* pCtrl, TovikTimerCtrl_t** pTimer,
                                    pVoidFuncUnspec_t pFunction, void* pArgs,
                                    TovikTimerType_t type, int_t periodMs);
int_t TovikTimersDestroy(TovikTimersCtrl_t* pCtrl);
