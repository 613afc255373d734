// Text helpers (escapes, HTTP dates, header names), header-map access and the library's readers.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "kiv/type.h"
#include "platform/files.h"

namespace kiv {

// Header name in canonical capitalisation ("x-kiv-meta-taskid" -> "X-Kiv-Meta-Taskid"). A name
// holding a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// First value of a header (by any capitalisation of its name), or empty.
std::string HeaderGet(const HeaderMap& h, std::string_view name);
bool HeaderHas(const HeaderMap& h, std::string_view name);
void HeaderSet(HeaderMap& h, std::string_view name, std::string value);
void HeaderAdd(HeaderMap& h, std::string_view name, std::string value);

// Header escape: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX (upper-case hex).
std::string EscapeHeader(std::string_view s);
// Content-Disposition escape: the header escape's bytes plus space, ' and " stay.
std::string EscapeContentDispositionValue(std::string_view s);
// Encodes the filename item of a Content-Disposition value.
std::string EncodeContentDisposition(std::string_view value);
// Path escape of a URL: unreserved bytes and $ & + , / : ; = @ stay.
std::string EscapePath(std::string_view s);
// Form escape of a query name or value: a space becomes '+'.
std::string QueryEscape(std::string_view s);
// Percent-decoding in query-component form ('+' becomes a space); nullopt when malformed.
std::optional<std::string> QueryUnescape(std::string_view s);
// Form-encoded query: pairs sorted by name, values of one name in order.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& q);

// HTTP date of a time in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Parses an HTTP date (read as UTC); nullopt when it does not parse.
std::optional<Time> ParseHTTPDate(std::string_view s);

std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);
// Decimal parses of the whole text (an optional sign for signed values).
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);

// The remaining length of a reader, or -1 when it cannot be told (tryResolveLength).
int64_t TryResolveLength(const Reader* r);

// ---------------------------------------------------------------------------------------------
// Readers.

// An in-memory text; seekable, length known.
class StringReader : public Reader {
public:
    explicit StringReader(std::string s) : data_(std::move(s)) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return true; }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override;

private:
    std::string data_;
    int64_t pos_ = 0;
};

// A reader that forwards reads only: it can neither seek nor tell its length.
class StreamReader : public Reader {
public:
    explicit StreamReader(ReaderPtr base) : base_(std::move(base)) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override { return base_->Read(buf, n); }
    void Close() override { base_->Close(); }

private:
    ReaderPtr base_;
};

// A file read from its start with a position of its own. The file is opened so that a process
// still writing it is not disturbed; its length is that of the file at the time it is asked.
// Close() drops this reader's share of the file (the last share closes it).
class FileReader : public Reader {
public:
    explicit FileReader(std::shared_ptr<const platform::SharedReadFile> file) : file_(std::move(file)) {}
    // Opens a file for reading.
    static std::expected<std::shared_ptr<FileReader>, Error> Open(const std::string& path);
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return true; }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override;
    bool IsFile() const override { return true; }
    void Close() override { file_.reset(); }

private:
    std::shared_ptr<const platform::SharedReadFile> file_;
    int64_t pos_ = 0;
};

// A window [offset, offset+size) of a file read at positions; seekable, length known. Several
// windows of one file may be read at once from different threads.
class SectionReader : public Reader {
public:
    SectionReader(std::shared_ptr<const platform::SharedReadFile> file, int64_t offset, int64_t size)
        : file_(std::move(file)), base_(offset), size_(size) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    bool CanSeek() const override { return true; }
    std::expected<int64_t, Error> Seek(int64_t offset, Whence whence) override;
    int64_t Length() const override { return size_ - pos_ > 0 ? size_ - pos_ : 0; }

private:
    std::shared_ptr<const platform::SharedReadFile> file_;
    int64_t base_, size_;
    int64_t pos_ = 0;
};

// At most n bytes of another reader; its length is n.
class LimitedReader : public Reader {
public:
    LimitedReader(ReaderPtr base, int64_t n) : base_(std::move(base)), left_(n) {}
    std::expected<size_t, Error> Read(char* buf, size_t n) override;
    int64_t Length() const override { return left_; }
    void Close() override { base_->Close(); }

private:
    ReaderPtr base_;
    int64_t left_;
};

}  // namespace kiv
