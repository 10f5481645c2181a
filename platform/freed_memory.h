#pragma once
// Handing memory the process has freed back to the system. The allocator keeps freed pages for
// reuse: after work that built a large value from outside (a model's reply, a tool server's
// list) the process would otherwise stay at its high-water mark. Any thread.

namespace platform {

// Returns the free pages of every allocator arena to the system. Costs a walk of the heap:
// call it once a long piece of work has ended, never in a loop.
void returnFreedMemory();

}  // namespace platform
