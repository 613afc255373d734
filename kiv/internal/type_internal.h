// Internal types of the pipeline: the rendering of input fields into query parameters and
// headers, and the stack of body wrappers (rate limiter, progress listener, CRC-64).
#pragma once

#include <memory>
#include <string>

#include "kiv/consts.h"
#include "kiv/crc.h"
#include "kiv/internal/request.h"
#include "kiv/type.h"

namespace kiv {

// Renders one input field at a time by the rules of its type.
class ParamWriter {
public:
    explicit ParamWriter(requestBuilder& b) : b_(b) {}
    void QueryText(const std::string& name, const std::string& v);
    void QueryInt(const std::string& name, int64_t v, const std::string& defaultText = {});
    void QueryTime(const std::string& name, Time t);
    void HeaderText(const std::string& name, const std::string& v, bool encode = false);
    void HeaderInt(const std::string& name, int64_t v, const std::string& defaultText = {});
    void HeaderBool(const std::string& name, bool v);
    void HeaderTime(const std::string& name, Time t);
    void Meta(const std::map<std::string, std::string>& meta);

private:
    requestBuilder& b_;
};

// A CRC-64 check of a body: the digest sees every byte; a non-zero server value is compared at
// the end of data.
struct crcChecker {
    std::shared_ptr<Crc64Digest> digest;
    uint64_t serverCrc = 0;
};

class nopCloser final : public Reader {
public:
    explicit nopCloser(ReaderPtr base) : base_(std::move(base)) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override { return base_->Read(buf, n); }
    bool CanSeek() const override { return base_->CanSeek(); }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override { return base_->Length(); }
    bool IsFile() const override { return base_->IsFile(); }
    void Close() override {}

private:
    ReaderPtr base_;
};

// The largest piece a listener or limiter wrapper reads at once: the progress step, so that
// progress is reported per step and a pacing grant covers what is read.
inline constexpr size_t kProgressPiece = static_cast<size_t>(DefaultProgressCallbackSize);

class readCloserWithListener final : public Reader {
public:
    readCloserWithListener(std::shared_ptr<DataTransferListener> listener, ReaderPtr base, int64_t total)
        : listener_(std::move(listener)), base_(std::move(base)), total_(total) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return base_->CanSeek(); }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override { return base_->Length(); }
    void Close() override { base_->Close(); }

private:
    void post(DataTransferType type, int64_t once);
    std::shared_ptr<DataTransferListener> listener_;
    ReaderPtr base_;
    int64_t consumed_ = 0;
    int64_t subtotal_ = 0;
    int64_t total_;
    bool onceEof_ = false;
    int retryCount_ = 0;
};

class ReadCloserWithLimiter final : public Reader {
public:
    ReadCloserWithLimiter(std::shared_ptr<RateLimiter> limiter, ReaderPtr base, std::shared_ptr<Clock> clock)
        : limiter_(std::move(limiter)), base_(std::move(base)), clock_(std::move(clock)) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return base_->CanSeek(); }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override { return base_->Length(); }
    void Close() override { base_->Close(); }

private:
    std::shared_ptr<RateLimiter> limiter_;
    int64_t acquireN_ = 0;
    ReaderPtr base_;
    std::shared_ptr<Clock> clock_;
};

class readCloserWithCRC final : public Reader {
public:
    readCloserWithCRC(crcChecker checker, ReaderPtr base) : checker_(std::move(checker)), base_(std::move(base)) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return base_->CanSeek(); }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override { return base_->Length(); }
    void Close() override { base_->Close(); }

private:
    crcChecker checker_;
    ReaderPtr base_;
};

// Wraps a body, from the inside out: listener, limiter, CRC. Reads ask the limiter first, then
// count progress; the CRC sees exactly the bytes handed out.
ReaderPtr wrapReader(ReaderPtr body, int64_t total, std::shared_ptr<DataTransferListener> listener,
                     std::shared_ptr<RateLimiter> limiter, std::optional<crcChecker> crc,
                     std::shared_ptr<Clock> clock = SystemClock());

}  // namespace kiv
