#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "pseudo_terminal.h"

namespace testsupport {

namespace {

void readAll(int fd, std::mutex& mu, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu);
        into.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    if (opts.stdoutPty) {
        // The read end is the terminal's master side; the child writes to its slave side.
        int master = -1, slave = -1;
        if (!OpenRawPty(master, slave)) throw std::runtime_error("openpty failed");
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        outPipe[0] = master;
        outPipe[1] = slave;
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
        for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (!opts.stdinText.empty()) {
        const char* p = opts.stdinText.data();
        size_t left = opts.stdinText.size();
        while (left > 0) {
            const ssize_t n = ::write(inPipe[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    ::close(inPipe[1]);
    outReader_ = std::thread(readAll, outPipe[0], std::ref(mu_), std::ref(out_));
    errReader_ = std::thread(readAll, errPipe[0], std::ref(mu_), std::ref(err_));
}

Process::~Process() {
    if (!exited_) Kill();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

std::string Process::Out() {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Process::Err() {
    std::lock_guard lock(mu_);
    return err_;
}

void Process::reap(bool block) {
    if (exited_) return;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = status;
    }
}

bool Process::Running() {
    reap(false);
    return !exited_;
}

bool Process::WaitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(Out())) return true;
        if (!Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return pred(Out());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(Out());
}

void Process::Signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reap(true);
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    ProcessResult r;
    r.timedOut = timedOut;
    if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
    r.out = Out();
    r.err = Err();
    return r;
}

ProcessResult Process::Kill() {
    if (!exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    return Wait(std::chrono::milliseconds(0));
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                         std::chrono::milliseconds timeout) {
    Process p(argv, opts);
    return p.Wait(timeout);
}

}  // namespace testsupport
