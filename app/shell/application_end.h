#pragma once
// How the application ends: once, on the GUI thread, through the quit's steps, with one status.
// A quit ("Quit Velmora", SIGTERM, SIGINT) ends it with `quitStatus`. A connection to the X display
// that breaks (an Xlib connection of ours or the toolkit's own, whichever thread notices) ends it
// with `displayGoneStatus` through the same steps, within `displayGoneCeiling` of the break
// whatever holds them up. No thread calls exit() meanwhile: with the others still running, exit
// handlers on two threads wait on each other, and one alone destroys what the others use.

#include <chrono>
#include <functional>

namespace shell {

inline constexpr int quitStatus = 0;
inline constexpr int displayGoneStatus = 3;
// How long after a connection to the display broke the process ends at the latest.
inline constexpr std::chrono::milliseconds displayGoneCeiling{2000};

// On the GUI thread, once the Qt application has connected to the display and the quit signals
// are watched, before any other thread opens a connection: from now on a broken connection ends
// the application. `quitSteps` run once, on the GUI thread, when it ends.
void endWhenTheDisplayGoes(std::function<void()> quitSteps);

// GUI thread: runs the quit's steps (once), then ends the process.
[[noreturn]] void endApplication();

// Any thread: ends the process now, with the status of what has happened (the display gone, else
// a quit). Only the first caller ends it; any other waits for that end.
[[noreturn]] void endProcess();

}  // namespace shell
