#pragma once
// What the application and its helper "velmora-reaper" say to each other. The helper runs one
// child for the application and ends everything that child starts, wherever it moved: it is the
// child subreaper of all below it, so whatever leaves its process group or session, or is left
// behind by a double fork, is adopted by the helper and stays within its reach. Both sides are
// platform/linux/child_process.cpp (the application) and platform/linux/reaper/ (the helper).
//
// The helper is started as
//     velmora-reaper [--group] -- PROGRAM ARGUMENTS...
// with the child's standard streams as its own (0, 1, 2), the read end of the command pipe as
// descriptor 3 and the write end of the report pipe as descriptor 4, and nothing else open. It
// searches PROGRAM on PATH as posix_spawnp does (no shell for a file that is not a program).
// The end of the command pipe (the application quit, or was killed) ends everything.

#include <cstdint>

namespace platform::reaper {

inline constexpr const char* kProgramName = "velmora-reaper";
inline constexpr int kCommandFd = 3;
inline constexpr int kReportFd = 4;

// One command, application to helper.
struct Command {
    enum Kind : std::int32_t {
        Signal = 1,   // `value`: a signal for the child (and its group with --group) while it runs
        Release = 2,  // the application let go of the child: once it has ended, end the rest;
                      // `value` >= 0: milliseconds after which a child still running is ended too
        End = 3,      // end everything now: SIGTERM, SIGKILL `value` milliseconds later
    };
    std::int32_t kind = 0;
    std::int32_t value = 0;
};

// One report, helper to application. The helper exits after Failed and after AllEnded.
struct Report {
    enum Kind : std::int32_t {
        Started = 1,   // `a`: the child's process id; it runs the program
        Failed = 2,    // `a`: the errno of why the program could not be started
        Exited = 3,    // the child ended: `a` its si_code (CLD_EXITED, ...), `b` its si_status
        AllEnded = 4,  // the child and everything below the helper have ended and been reaped
    };
    std::int32_t kind = 0;
    std::int32_t a = 0;
    std::int32_t b = 0;
};

}  // namespace platform::reaper
