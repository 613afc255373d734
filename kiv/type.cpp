/*
 * Implements the cancellation context and the bounded read of a whole stream. A context is a chain
 * of states: deriving one adds a state pointing to its parent, which stays unchanged. Queries walk
 * from the newest state to the root, so a cancel flag or deadline on an ancestor also holds for
 * its descendants.
 */
#include "kiv/type.h"

#include <thread>

namespace kiv {

Context::Context() {
    auto s = std::make_shared<State>();
    s->clock = SystemClock();
    s_ = std::move(s);
}

// Inherited deadlines stay the same steady time points and are from then on compared with the new
// clock.
Context Context::WithClock(std::shared_ptr<Clock> clock) const {
    auto s = std::make_shared<State>();
    s->parent = s_;
    s->clock = std::move(clock);
    return Context(std::move(s));
}

Context Context::WithDeadline(Clock::SteadyPoint deadline) const {
    auto s = std::make_shared<State>();
    s->parent = s_;
    s->deadline = deadline;
    s->clock = s_->clock;
    return Context(std::move(s));
}

Context Context::WithTimeout(Duration d) const {
    return WithDeadline(s_->clock->SteadyNow() + std::chrono::duration_cast<Clock::SteadyPoint::duration>(d));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
    auto s = std::make_shared<State>();
    s->parent = s_;
    s->clock = s_->clock;
    s->cancelled = std::make_shared<std::atomic<bool>>(false);
    auto flag = s->cancelled;
    return {Context(std::move(s)), [flag] { flag->store(true); }};
}

std::optional<Clock::SteadyPoint> Context::Deadline() const {
    std::optional<Clock::SteadyPoint> d;
    for (const State* s = s_.get(); s; s = s->parent.get()) {
        // The earliest deadline wins, so a child cannot extend its parent: 5 s above and 8 s below
        // gives 5 s.
        if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
    }
    return d;
}

Error Context::Err() const {
    // Tested before the deadline, so a context both cancelled and late reports the cancellation.
    for (const State* s = s_.get(); s; s = s->parent.get()) {
        if (s->cancelled && s->cancelled->load()) return MakeError<ContextError>(false);
    }
    auto d = Deadline();
    if (d && s_->clock->SteadyNow() >= *d) return MakeError<ContextError>(true);
    return {};
}

Clock& Context::GetClock() const { return *s_->clock; }

std::expected<int64_t, Error> Reader::Seek(int64_t, Whence) { return std::unexpected(NotSupportSeek()); }

std::expected<std::string, Error> ReadAll(Reader& r, size_t limit) {
    std::string out;
    char buf[32768];
    while (true) {
        // Near the limit ask for one byte past it: a reader that has it holds too much.
        size_t want = limit - out.size() < sizeof(buf) ? limit - out.size() + 1 : sizeof(buf);
        auto n = r.Read(buf, want);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // out never exceeds the limit, so the subtraction cannot wrap. With limit 10 and 10 bytes
        // held, one more byte fails and 0 ends normally.
        if (*n > limit - out.size()) return std::unexpected(BodyTooLarge());
        out.append(buf, *n);
    }
    return out;
}

}  // namespace kiv
