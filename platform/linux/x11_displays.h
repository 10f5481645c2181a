#pragma once
// The monitors of an X screen as displays, read with XRandR. Called on whichever thread owns the
// connection.

#include "platform/screen_capture.h"

#include <vector>

typedef struct _XDisplay Display;

namespace platform {

// The monitors of the default screen (RandR 1.5), each with its first output's id as display id
// and the primary monitor marked. Without RandR monitors, the whole screen is one primary display
// with id 0.
std::vector<DisplayInfo> listX11Displays(Display* connection);

}  // namespace platform
