/*
 * threads: starting a thread of the library's (see threads.h).
 */
#include "threads.h"

#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <system_error>

int ProcessCores()
{
    static const int cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
        const unsigned n = std::thread::hardware_concurrency();
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return cores;
}

bool ThreadsInBuild()
{
#ifdef RESULTS_ONE_THREAD
    return false;
#else
    return true;
#endif
}

bool SecondThreadAllowed() { return ThreadsInBuild() && ProcessCores() > 1; }

BackgroundThread::~BackgroundThread()
{
    if (thread_.joinable())
        thread_.join();
}

bool BackgroundThread::Start(std::function<void()> work)
{
    if (thread_.joinable() || !SecondThreadAllowed())
        return false;
    sigset_t all, old;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0)
        return false;
    try {
        thread_ = std::thread(std::move(work)); // takes the mask it is started with
    } catch (const std::system_error &) {
        // No thread to be had: the caller works alone.
    }
    // Only this thread's mask changed, and back to what it was.
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

void BackgroundThread::Stop(const std::function<void()> &tell)
{
    if (!thread_.joinable())
        return;
    tell();
    thread_.join();
}
