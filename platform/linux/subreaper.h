#pragma once
// This process as the child subreaper above the helpers it starts (velmora-reaper), so that what
// a helper held does not escape when the helper itself is killed, such as by a process it ran:
// the helper's children then come up to this process, which stops them with everything below
// them, kills all of it once none of it runs, and reaps them.
//
// Being a subreaper, this process also adopts what its other children leave running (a program
// started by a double fork to outlive its starter, such as one a desktop launcher opened). That is
// left running, and reaped only once it has ended and stayed unreaped for a rest long enough for
// any owner in this process (Qt, GLib) to have reaped its own child.
//
// Which child came up from a helper is known from what the system says, never from a process id
// alone: a child of this process that the child-process module did not start (it tells this one
// what it starts before another thread can see it) and that was not here before the helper died;
// of those, while what came up is being stopped, one that started after the helper, and once it
// has all stopped, only one that was seen below it. Orphans are reaped one by one through a
// pidfd, never by waiting for any child. One keeper thread, started with the first helper.
//
// Both sides are platform/linux/child_process.cpp (which calls this) and subreaper.cpp.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <shared_mutex>

namespace platform::subreaper {

// Makes this process the child subreaper and starts the keeper; once, before the first helper.
void adopt();

// Held (shared) from before a child is started until started() has been told its id, so that
// the keeper never sees one of its own children without knowing it.
std::shared_mutex& startingLock();

// `pid` is a child this process started itself (a helper, or any other child of the
// child-process module): never taken for an orphan. withdraw() once it has been reaped.
void started(pid_t pid);
void withdraw(pid_t pid);

// The helper `pid`, started at `startTime` (clock ticks after boot, /proc), runs.
void helperStarted(pid_t pid, std::uint64_t startTime);
// The helper `pid` has ended, and is not reaped yet; `endedAll`: it ended everything below it
// first. Otherwise what came up from it is ended.
void helperEnded(pid_t pid, bool endedAll);

// Waits at most `ceiling` for what is being ended to have ended; at exit.
void awaitEnding(std::chrono::milliseconds ceiling);

}  // namespace platform::subreaper
