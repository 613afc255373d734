// What both sides share: the function a stop request calls, run with a deadline.
#include "platform/stop.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

std::mutex g_fnMu;
std::function<void(const std::string&)> g_fn;
std::atomic<bool> g_stopping{false};

struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

void OnStopRequest(std::function<void(const std::string& cause)> fn) {
    std::lock_guard lock(g_fnMu);
    g_fn = std::move(fn);
}

bool detail::RunStopCallback(const std::string& cause) {
    if (g_stopping.exchange(true)) return false;
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard lock(g_fnMu);
        fn = g_fn;
    }
    if (!fn) return true;
    // The function runs on a thread of its own, so that the wait for it can end: the thread is
    // left behind when the process ends.
    auto finished = std::make_shared<Finished>();
    try {
        std::thread([fn, cause, finished] {
            try {
                fn(cause);
            } catch (...) {}
            std::lock_guard lock(finished->mu);
            finished->done = true;
            finished->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the function runs here, without a deadline.
        try {
            fn(cause);
        } catch (...) {}
        return true;
    }
    std::unique_lock lock(finished->mu);
    finished->cv.wait_for(lock, kStopCallbackDeadline, [&] { return finished->done; });
    return true;
}

}  // namespace platform
