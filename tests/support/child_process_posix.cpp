// Children on POSIX: fork and exec, pipes (or a pseudo-terminal) for the standard streams.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "pseudo_terminal.h"

namespace testsupport {

namespace {

// Body of a reader thread; it owns fd and closes it. The mutex is taken for the append but not for
// the read, so Out() and Err() do not block while the child is silent. Any error but EINTR counts
// as the end, which a Linux pseudo-terminal needs: its master reports EIO once the slave side is
// closed.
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

class PosixChild : public Process::Child {
public:
    PosixChild(const std::vector<std::string>& argv, const ProcessOptions& opts, Process::Output& output) {
        int inPipe[2], outPipe[2], errPipe[2];
        // Close-on-exec keeps these pipe ends out of other children; a write end held there would
        // delay the end of file the readers wait for.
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
            // The child starts with the signals' default handling, as a foreground job of an
            // interactive shell does, whatever this process was started with (a background job
            // ignores SIGINT): the tests send signals and look at how the child ends.
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
            // A signal mask survives fork and exec, so signals blocked in the parent would stay
            // blocked in the program.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // dup2 leaves the new descriptors without close-on-exec, so 0, 1 and 2 survive execv
            // while the originals close.
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
            for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // execv does not search PATH, and a relative program name is resolved after the chdir
            // above, so against opts.cwd. It returns only on failure; _exit then ends the copy
            // without running the parent's exit handlers, and the test sees exit code 127.
            execv(args[0], args.data());
            _exit(127);
        }
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        const char* p = opts.stdinText.data();
        size_t left = opts.stdinText.size();
        while (left > 0) {
            const ssize_t n = ::write(inPipe[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(inPipe[1]);
        outReader_ = std::thread(readAll, outPipe[0], std::ref(output.mu), std::ref(output.out));
        errReader_ = std::thread(readAll, errPipe[0], std::ref(output.mu), std::ref(output.err));
    }

    long long Pid() const override { return pid_; }

    bool Running() override {
        reap(false);
        return !exited_;
    }

    void Signal(int sig) override {
        // Once the child is reaped, its pid may belong to another process, so nothing is sent
        // after that.
        if (!exited_) ::kill(pid_, sig);
    }

    void Kill() override {
        if (exited_) return;
        ::kill(pid_, SIGKILL);
        reap(true);
    }

    void FinishOutput() override {
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }

    int ExitCode() const override { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int EndingSignal() const override { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    // waitpid yields a child's status once, so it is stored here and later calls return early.
    // With block false it merely polls: a result of 0 means the child still runs.
    void reap(bool block) {
        if (exited_) return;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = status;
        }
    }

    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::thread outReader_, errReader_;
};

}  // namespace

std::unique_ptr<Process::Child> StartChild(const std::vector<std::string>& argv, const ProcessOptions& opts,
                                           Process::Output& output) {
    return std::make_unique<PosixChild>(argv, opts, output);
}

}  // namespace testsupport
