// Handlers of the signals that end a run. See signals.h.
#include "signals.h"

#include <signal.h>

#include <atomic>

namespace bbimg {

namespace {

volatile sig_atomic_t g_signal = 0;
std::atomic<bbPlatform::HANDLE> g_event{nullptr};

constexpr int kEndingSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTERM};

void OnEndingSignal(int number)
{
    // Only async-signal-safe work here: SetEvent is, by its contract; the
    // first signal decides the exit status.
    if (g_signal == 0)
        g_signal = number;
    if (bbPlatform::HANDLE event = g_event.load())
        bbPlatform::SetEvent(event);
}

}  // namespace

void InstallSignalHandlers(bbPlatform::HANDLE cancelEvent)
{
    g_event.store(cancelEvent);
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    // Every ending signal is blocked while one handler runs, so two of them
    // arriving together cannot both set the status.
    for (int number : kEndingSignals)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (int number : kEndingSignals) {
        // A signal the parent set to be ignored stays ignored: under nohup
        // a closed terminal must not end the run.
        struct sigaction previous {};
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

void DetachCancelEvent()
{
    g_event.store(nullptr);
}

int EndingSignal()
{
    return g_signal;
}

int SignalExitStatus()
{
    return 128 + g_signal;
}

}  // namespace bbimg
