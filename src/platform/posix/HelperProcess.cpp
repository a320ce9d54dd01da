#include "platform/HelperProcess.h"

#include "posix/SystemCalls.h"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace platform {

void OpenClosedStandardStreams()
{
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken, and the streams below this one are open by now.
        const int opened = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != stream) {
            ::dup2(opened, stream);
            ::close(opened);
        }
    }
}

std::vector<NativePath> HelperArguments(int Argc, char** Argv)
{
    return Argc > 1 ? std::vector<NativePath>(Argv + 1, Argv + Argc) : std::vector<NativePath>();
}

NativePath LongPathForm(const NativePath& Path)
{
    return Path;
}

bool WriteToParent(std::string_view Line)
{
    // A parent that stopped reading must not end the helper: it goes on by itself.
    static const bool pipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    return WriteAll(STDOUT_FILENO, Line);
}

std::optional<std::string> ReadLineFromParent()
{
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

bool EndWithParent()
{
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return false;
    }
#endif
    // A parent that ended before the request took effect has closed its end of the pipe: the
    // first word to it finds nobody, and the helper ends.
    return WriteToParent("started\n");
}

void EndAtOnce(int Status)
{
    ::_exit(Status);
}

void GiveWayToOtherWork()
{
    // The lowest share of the processor that still never starves; whether the system allows it
    // changes nothing else, so a refusal is ignored.
    constexpr int LowestPriority = 19;
    (void)::setpriority(PRIO_PROCESS, 0, LowestPriority);
}

} // namespace platform
