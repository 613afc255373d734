#pragma once

#include <memory>
#include <string>
#include <utility>

namespace orv {

// What a failure is, for the code that acts on it; callers test the kind, never the text.
enum class ErrorKind {
    Other,
    // The storage has no such object (or no byte of it in the range asked for).
    ObjectAbsent,
    // The local database was held by another connection or process past the busy wait.
    LocalDBBusy,
};

// An error value. A default-constructed Error means "no error"; it converts to false.
// Message() is the plain text of the error; Detailed() is the long form used in logs,
// which for errors made by WrapError adds the call trace after the text.
class Error {
public:
    Error() = default;
    explicit Error(std::string message)
        : impl_(std::make_shared<const Impl>(Impl{std::move(message), {}, 0, false, ErrorKind::Other})) {}

    static Error WithDetail(std::string message, std::string detailed) {
        Error e;
        e.impl_ =
            std::make_shared<const Impl>(Impl{std::move(message), std::move(detailed), 0, false, ErrorKind::Other});
        return e;
    }

    // An error with the number the server gave it (a SQL Server error number).
    static Error WithCode(std::string message, int code) {
        Error e;
        e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), {}, code, false, ErrorKind::Other});
        return e;
    }

    // An error that no retry can cure (a refused TLS certificate): retry loops stop at once.
    static Error Final(std::string message) {
        Error e;
        e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), {}, 0, true, ErrorKind::Other});
        return e;
    }

    // An error of a kind that callers act on. Wrapping an error (WrapError) keeps only its text.
    static Error OfKind(ErrorKind kind, std::string message) {
        Error e;
        e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), {}, 0, false, kind});
        return e;
    }

    explicit operator bool() const { return impl_ != nullptr; }

    // The server's number for the error; 0 when it has none.
    int Code() const { return impl_ ? impl_->code : 0; }

    bool IsFinal() const { return impl_ && impl_->final; }

    ErrorKind Kind() const { return impl_ ? impl_->kind : ErrorKind::Other; }
    bool Is(ErrorKind kind) const { return impl_ && impl_->kind == kind; }

    const std::string& Message() const {
        static const std::string empty;
        return impl_ ? impl_->message : empty;
    }

    const std::string& Detailed() const {
        if (!impl_) return Message();
        return impl_->detailed.empty() ? impl_->message : impl_->detailed;
    }

private:
    struct Impl {
        std::string message;
        std::string detailed;
        int code = 0;
        bool final = false;
        ErrorKind kind = ErrorKind::Other;
    };
    std::shared_ptr<const Impl> impl_;
};

}  // namespace orv
