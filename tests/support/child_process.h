#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessOptions {
    std::string cwd;                         // working directory; empty = inherit
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string stdinText;                   // written to standard input, then closed
    bool stdoutPty = false;                  // standard output is a pseudo-terminal, not a pipe (POSIX only)
    bool ownConsole = false;                 // Windows: a (hidden) console of its own, which console events
                                             // can reach (stop_request.h); nothing elsewhere
};

struct ProcessResult {
    int exitCode = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, if any
    bool timedOut = false;  // killed because it ran longer than allowed
    std::string out;
    std::string err;
};

// Runs a program to its end (or kills it after `timeout`) and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program running in the background whose output is collected as it comes.
//
// On Windows a program named without ".exe" is one of the Linux stand-in servers: the spawn
// broker (spawn_broker.cpp) starts it on the Linux side, found by the address in ORV_SPAWN_BROKER,
// and relays its output and its end. Windows paths in its arguments name the same files there.
class Process {
public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    long long pid() const;
    std::string Out();
    std::string Err();
    // Waits until pred(stdout so far) holds; false on timeout or when the process ended first.
    bool WaitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
    // Whether the process is still running.
    bool Running();
    // Sends a signal; Kill() = SIGKILL and wait. Windows has no signals: there any signal ends the
    // process as SIGKILL does.
    void Signal(int sig);
    ProcessResult Kill();
    // Waits for the end; kills after timeout.
    ProcessResult Wait(std::chrono::milliseconds timeout);

    // What each platform provides: start, watch and end one child, and collect its output into
    // `output` as it comes.
    struct Output {
        std::mutex mu;
        std::string out, err;
    };
    class Child {
    public:
        virtual ~Child() = default;
        virtual long long Pid() const = 0;
        // Whether it still runs (the end is recorded once seen).
        virtual bool Running() = 0;
        virtual void Signal(int sig) = 0;
        // Ends it at once (a no-op once it has ended) and waits for the end.
        virtual void Kill() = 0;
        // After the end: waits until all of its output has been collected.
        virtual void FinishOutput() = 0;
        // After the end: exit code, or -1 and the ending signal.
        virtual int ExitCode() const = 0;
        virtual int EndingSignal() const = 0;
    };

private:
    Output output_;
    std::unique_ptr<Child> child_;
};

// The platform's start of a child (child_process_posix.cpp, child_process_windows.cpp).
std::unique_ptr<Process::Child> StartChild(const std::vector<std::string>& argv, const ProcessOptions& opts,
                                           Process::Output& output);

}  // namespace testsupport
