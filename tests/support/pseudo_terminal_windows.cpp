// Windows has no pseudo-terminal a test could hand to a child or put under its own standard
// output (a console there is a window, not a byte stream): what needs one reports it cannot.
#include "pseudo_terminal.h"

namespace testsupport {

bool OpenRawPty(int& master, int& slave) {
    master = slave = -1;
    return false;
}

StdoutOnPty::StdoutOnPty() = default;

std::string StdoutOnPty::Take() { return out_; }

StdoutOnPty::~StdoutOnPty() = default;

}  // namespace testsupport
