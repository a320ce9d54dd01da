/*
 * Sends text to standard error, reports peak memory use and turns off core dumps, each through
 * independent calls that share no state.
 */
#include "platform/Diagnostics.h"

#include <cstdio>
#include <sys/resource.h>

namespace platform {

void DebugOutput(const QString& Text)
{
    const QByteArray line = Text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    std::fflush(stderr);
}

// In bytes, so 2048 kibibytes give 2097152; 0 means the figure could not be read.
std::uint64_t PeakResidentMemory()
{
    struct rusage usage = {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024; // Linux counts kibibytes
}

void SuppressCrashReports()
{
    // The hard limit is zero too, so an unprivileged process cannot raise it again, and child
    // processes inherit it.
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace platform
