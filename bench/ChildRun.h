#pragma once

// Runs a program as a child and measures it the way a loaded machine cannot distort: the CPU time
// of the child and of every process it waited for (wait4), beside the wall time and its peak
// memory. The benchmarks run on Linux only.

#include <cstdint>
#include <string>
#include <vector>

struct ChildRun
{
    bool ok = false; // started, ended by itself, exit code 0
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // user and system, the child's waited-for descendants included
    std::uint64_t peakBytes = 0; // the largest resident set among them
    std::string output; // what it wrote to standard output
};

// Runs Arguments[0] (a path; no search) with Arguments, and Environment ("NAME=value") added to
// this process's own.
ChildRun RunChild(const std::vector<std::string>& Arguments, const std::vector<std::string>& Environment = {});
