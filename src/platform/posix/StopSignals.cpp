#include "platform/StopSignals.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace platform {

struct StopSignals::Impl
{
    sigset_t handled;
    std::function<void()> onStop;
    std::atomic<bool> closing{false};
    std::thread listener;
};

StopSignals::StopSignals(std::function<void()> OnStop)
{
    auto impl = std::make_unique<Impl>();
    impl->onStop = std::move(OnStop);
    sigemptyset(&impl->handled);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&impl->handled, signal);
    }
    // Blocked here, and so in every thread started from now on: whatever handlers a library
    // installs for them never run, and the signals wait for the listener below.
    if (::pthread_sigmask(SIG_BLOCK, &impl->handled, nullptr) != 0) {
        return;
    }
    try {
        impl->listener = std::thread([state = impl.get()] {
            for (;;) {
                int signal = 0;
                if (::sigwait(&state->handled, &signal) != 0 || state->closing.load()) {
                    return;
                }
                state->onStop();
            }
        });
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &impl->handled, nullptr);
        return;
    }
    m_impl = std::move(impl);
}

StopSignals::~StopSignals()
{
    if (!m_impl) {
        return;
    }
    // The signals stay blocked: one that comes now finds the process on its way out.
    m_impl->closing.store(true);
    ::pthread_kill(m_impl->listener.native_handle(), SIGTERM);
    m_impl->listener.join();
}

} // namespace platform
