/*
 * Asks glibc's malloc to give its free memory back.
 */
#include "platform/freed_memory.h"

#include <malloc.h>

namespace platform {

void returnFreedMemory() {
    ::malloc_trim(0);
}

}  // namespace platform
