#pragma once
// A private Xvfb server for tests that meet the X display: started on a free display number,
// stopped when the object goes away.

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class BackgroundProcess;

class VirtualDisplay {
public:
    // width x height at 24-bit depth, with XTEST and RandR; `extraArguments` go last on Xvfb's
    // command line (so "-extension XTEST" takes XTEST away). Throws std::runtime_error when Xvfb
    // does not come up.
    VirtualDisplay(int width = 1920, int height = 1080, const std::vector<std::string>& extraArguments = {});
    ~VirtualDisplay();

    // The DISPLAY value, such as ":97".
    const std::string& name() const { return name_; }
    // Sets DISPLAY for this process (and the children it starts).
    void makeCurrent() const;
    // The X server's process id (to look at its memory).
    int serverPid() const;

private:
    std::unique_ptr<BackgroundProcess> server_;
    std::string name_;
};

}  // namespace test_support
