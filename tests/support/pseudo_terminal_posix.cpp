// Pseudo-terminals on POSIX.
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

bool OpenRawPty(int& master, int& slave) {
    termios raw{};
    cfmakeraw(&raw);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 120;
    if (openpty(&master, &slave, nullptr, &raw, &ws) != 0) return false;
    // A child that inherited the slave under its own number would keep the terminal open. dup2
    // does not copy this flag, so descriptor 1 still reaches children.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return true;
}

StdoutOnPty::StdoutOnPty() {
    int slave = -1;
    if (!OpenRawPty(master_, slave)) return;
    // Text buffered before the switch still belongs to the old standard output.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(slave, 1);
    ::close(slave);
    // Reads all the while, as a writer would block once the terminal's buffer is full.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out_.append(buf, static_cast<size_t>(n));
        }
    });
    ok_ = true;
}

std::string StdoutOnPty::Take() {
    if (!ok_ || taken_) return out_;
    taken_ = true;
    std::fflush(stdout);
    dup2(saved_, 1);  // the last descriptor of the terminal's slave side closes: the reader sees its end
    ::close(saved_);
    // out_ has no lock: it may be read once the thread has ended.
    reader_.join();
    ::close(master_);
    return out_;
}

StdoutOnPty::~StdoutOnPty() { Take(); }

}  // namespace testsupport
