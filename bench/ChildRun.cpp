/*
 * Starts a child with its standard output on a pipe, collects that output until the pipe closes,
 * and only then reaps the child for its status and resource use. That order matters: a child that
 * writes more than the pipe holds would block forever if it were waited for first.
 */
#include "ChildRun.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

ChildRun RunChild(const std::vector<std::string>& Arguments, const std::vector<std::string>& Environment)
{
    ChildRun run;
    int out[2];
    if (Arguments.empty() || pipe(out) != 0) {
        return run;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& entry : Environment) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& argument : Arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop would never see end of file.
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return run;
    }
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            run.output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative: from 10.9 s to 12.1 s it is 2 - 0.8 = 1.2.
    run.wallSeconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                     + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in KiB.
    run.peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.ok = run.exitCode == 0;
    return run;
}
