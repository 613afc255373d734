#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orv {

// A replaceable handle shared by several threads. Readers take a snapshot and finish their
// operation on it; a replacement never disturbs an operation that holds the old handle, which
// is released when the last such operation lets go of it.
template <typename T>
class Snapshot {
public:
    std::shared_ptr<T> Get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void Set(std::shared_ptr<T> value) {
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(mu_);
            old = std::exchange(value_, std::move(value));
        }
        // `old` is released here, outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

}  // namespace orv
