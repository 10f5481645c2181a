#pragma once
// Keeps libXau's unguarded buffer out of this process's X connections. Run in main() before any
// thread exists.

namespace platform {

// Sets XAUTHORITY, when it is unset and HOME is set, to the file libXau picks without it
// ($HOME/.Xauthority). Without XAUTHORITY, libXau works that name out into one static buffer,
// freed and allocated again with no lock, whenever an X connection is made (by Xlib and by xcb
// alike): two connections made at the same moment from two threads (the screen capture and the
// input injection when one phone starts video as another types) write into memory the other has
// freed, and the process dies later in malloc. With XAUTHORITY set, libXau only reads it.
// Children inherit the file they would have picked themselves. It changes the environment:
// call it before any thread exists.
void pinX11AuthorityFile();

}  // namespace platform
