// Pseudo-terminals for tests of what a console shows.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Opens a pseudo-terminal without output processing (bytes pass as written); false on failure.
bool OpenRawPty(int& master, int& slave);

// While it lives, standard output of the test process is a terminal; Take() puts the old
// standard output back and returns what was written.
class StdoutOnPty {
public:
    StdoutOnPty();
    ~StdoutOnPty();
    StdoutOnPty(const StdoutOnPty&) = delete;
    StdoutOnPty& operator=(const StdoutOnPty&) = delete;
    bool ok() const { return ok_; }
    std::string Take();

private:
    bool ok_ = false;
    bool taken_ = false;
    int master_ = -1, saved_ = -1;
    std::string out_;
    std::thread reader_;
};

// The rows a terminal shows for the bytes: a carriage return goes back to the row's start, a line
// feed to the next row, any other character is written over what stands there. Trailing blanks
// of a row are dropped; the last row is included even without a line feed.
std::vector<std::string> ScreenRows(const std::string& bytes);

}  // namespace testsupport
