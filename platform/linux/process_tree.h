#pragma once
// The processes below a process, found from the parent links in /proc, and signals that reach
// only the process meant. Shared by the helper velmora-reaper, which links nothing else of
// platform/ and so reads /proc with plain calls, and by the application for what a killed
// helper left (platform/linux/subreaper.h). Any thread.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform::process_tree {

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    bool running = false;         // not a zombie waiting to be reaped
    bool stopped = false;         // stopped by a signal or a tracer: it forks and exits no more
    std::uint64_t startTime = 0;  // clock ticks after boot: with the id, who the process is
};

// What /proc/<pid>/stat says of `pid`; false when it has gone.
bool read(pid_t pid, Process& out);

// Every process of the system that could be read.
std::vector<Process> all();

// The processes below `roots` in `processes` (their children, theirs, and so on; the roots
// themselves not included).
std::vector<Process> below(const std::vector<Process>& processes, const std::vector<pid_t>& roots);

// Sends `signal` to `process` unless its id now names another process: the process is pinned
// by a pidfd, then its parent and start are read again; a process that was reaped and whose id
// went to another meanwhile differs in them (or the pidfd refuses the signal).
void signal(const Process& process, int signal);

}  // namespace platform::process_tree
