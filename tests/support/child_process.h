#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessOptions {
    std::string cwd;                           // working directory; empty = inherit
    std::map<std::string, std::string> env;    // added to (or replacing in) the environment
    std::string stdinText;                     // written to standard input, then closed
    bool stdoutPty = false;                    // standard output is a pseudo-terminal, not a pipe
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
class Process {
public:
    Process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    std::string Out();
    std::string Err();
    // Waits until pred(stdout so far) holds; false on timeout or when the process ended first.
    bool WaitForOutput(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
    // Whether the process is still running.
    bool Running();
    // Sends a signal; Kill() = SIGKILL and wait.
    void Signal(int sig);
    ProcessResult Kill();
    // Waits for the end; kills after timeout.
    ProcessResult Wait(std::chrono::milliseconds timeout);

private:
    void reap(bool block);
    int pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::mutex mu_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

}  // namespace testsupport
