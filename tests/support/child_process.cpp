/*
 * Runs child programs for the tests on top of a platform child made by StartChild. Process owns
 * the output buffers, the platform side appends to them under their mutex, and the methods here
 * poll the child and hand out copies. Results are taken in a fixed order: the end of the child,
 * then FinishOutput(), then exit code and text.
 */
#include "child_process.h"

#include <thread>

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& opts)
    : child_(StartChild(argv, opts, output_)) {}

Process::~Process() {
    child_->Kill();
    child_->FinishOutput();
}

long long Process::pid() const { return child_->Pid(); }

std::string Process::Out() {
    std::lock_guard lock(output_.mu);
    return output_.out;
}

std::string Process::Err() {
    std::lock_guard lock(output_.mu);
    return output_.err;
}

bool Process::Running() { return child_->Running(); }

bool Process::WaitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(Out())) return true;
        // The last output may arrive after the check above, so it is drained and tested once more;
        // a program that printed the match and exited still gives true.
        if (!Running()) {
            child_->FinishOutput();
            return pred(Out());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(Out());
}

void Process::Signal(int sig) { child_->Signal(sig); }

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            child_->Kill();
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_->FinishOutput();
    ProcessResult r;
    r.timedOut = timedOut;
    r.exitCode = child_->ExitCode();
    r.signal = child_->EndingSignal();
    r.out = Out();
    r.err = Err();
    return r;
}

ProcessResult Process::Kill() {
    child_->Kill();
    // The child has already ended, so a zero timeout does not set timedOut.
    return Wait(std::chrono::milliseconds(0));
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts,
                         std::chrono::milliseconds timeout) {
    Process p(argv, opts);
    return p.Wait(timeout);
}

}  // namespace testsupport
