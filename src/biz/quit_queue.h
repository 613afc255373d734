#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

// An unbuffered queue of texts: a send waits until the receiver has taken the message.
// The main thread receives once; later senders wait until the process ends.
class QuitQueue {
public:
    void Send(std::string msg) {
        std::unique_lock lock(mu_);
        sendable_.wait(lock, [&] { return !pending_ && !closed_; });
        pending_ = std::move(msg);
        received_.notify_all();
        taken_.wait(lock, [&] { return !pending_.has_value(); });
    }

    std::string Receive() {
        std::unique_lock lock(mu_);
        received_.wait(lock, [&] { return pending_.has_value(); });
        std::string msg = std::move(*pending_);
        pending_.reset();
        closed_ = true;  // one message ends the run; nobody receives again
        taken_.notify_all();
        return msg;
    }

private:
    std::mutex mu_;
    std::condition_variable sendable_, received_, taken_;
    std::optional<std::string> pending_;
    bool closed_ = false;
};

}  // namespace orv
