/*
 * Turns text into the forms HTTP needs and back, and gives strings, files and file windows a
 * common reading interface. The escapers share one percent-encoding loop and differ only in the
 * bytes they let through, while the header-map helpers all pass names through CanonicalHeaderKey
 * so that lookups and stores agree on the key. The parsers return nullopt on malformed text
 * instead of a partial value. The seekable readers keep their own position and move it through
 * SeekIn; FileReader and SectionReader read at explicit offsets, so readers sharing one open file
 * don't disturb each other's position.
 */
#include "kiv/util.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/time.h"

namespace kiv {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // The zero test is needed because strchr also matches the terminating NUL of its list, which
    // would make a zero byte count as a token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsHeaderEscapeSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Keeps the bytes that the predicate accepts and writes the others as %XX. It works on bytes, not
// characters, so a two-byte UTF-8 letter becomes two escapes.
template <class Keep>
std::string Escape(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    // Bytes are taken as unsigned so that the shift below yields an index of 0 to 15: 0xE9 gives
    // 14 and 9, hence "%E9". A signed char could give a negative index.
    for (unsigned char c : s) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Resolves a seek against the start, the current position or the size, and stores the result only
// if it isn't negative, so a failed seek leaves the position alone. With size 10, an offset of -3
// from the end gives 7. Positions past the end are accepted, so readers must cope with them.
std::expected<int64_t, Error> SeekIn(int64_t& pos, int64_t size, int64_t offset, Whence whence) {
    int64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? pos : size;
    int64_t np = base + offset;
    if (np < 0) return std::unexpected(NewError("kiv: negative position"));
    pos = np;
    return pos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    // The whole name is checked before a letter is changed, so an invalid name comes back
    // untouched rather than half converted.
    for (unsigned char c : name) {
        if (!IsTokenChar(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (auto& ch : out) {
        if (upper && ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        else if (!upper && ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        // A hyphen makes the next letter upper case; after other characters letters are lowered,
        // so "eTAG" becomes "Etag".
        upper = ch == '-';
    }
    return out;
}

std::string HeaderGet(const HeaderMap& h, std::string_view name) {
    auto it = h.find(CanonicalHeaderKey(name));
    // An entry with an empty value list reads as empty here, although HeaderHas still reports it
    // as present.
    if (it == h.end() || it->second.empty()) return {};
    return it->second.front();
}

bool HeaderHas(const HeaderMap& h, std::string_view name) { return h.count(CanonicalHeaderKey(name)) > 0; }

void HeaderSet(HeaderMap& h, std::string_view name, std::string value) {
    // Replaces all earlier values of the name, whereas HeaderAdd keeps them and appends.
    h[CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderAdd(HeaderMap& h, std::string_view name, std::string value) {
    h[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string EscapeHeader(std::string_view s) { return Escape(s, IsHeaderEscapeSafe); }

std::string EscapeContentDispositionValue(std::string_view s) {
    return Escape(s, [](unsigned char c) { return IsHeaderEscapeSafe(c) || c == ' ' || c == '\'' || c == '"'; });
}

// Splits the value at semicolons and escapes only what follows the equals sign of a filename item;
// other items, "filename*" included, are copied as they are. The name is trimmed and lowered just
// for the comparison, so its original spacing and case stay in the output.
std::string EncodeContentDisposition(std::string_view value) {
    std::string out;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t semi = value.find(';', start);
        std::string_view item =
            value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        if (!first) out += ';';
        first = false;
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && ToLower(TrimSpace(item.substr(0, eq))) == "filename") {
            out += item.substr(0, eq + 1);
            out += EscapeContentDispositionValue(item.substr(eq + 1));
        } else {
            out += item;
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

std::string EscapePath(std::string_view s) {
    return Escape(
        s, [](unsigned char c) { return IsHeaderEscapeSafe(c) || (c != 0 && std::strchr("$&+,/:;=@", c) != nullptr); });
}

std::string QueryEscape(std::string_view s) {
    // Spaces survive the escape and are swapped for '+' afterwards. A literal plus has already
    // become %2B by then, so the two can't be confused: "a b+c" gives "a+b%2Bc".
    std::string out = Escape(s, [](unsigned char c) { return IsHeaderEscapeSafe(c) || c == ' '; });
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, while
            // "%4" is rejected before the reads below run past the end.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
    std::string out;
    for (const auto& [name, values] : q) {
        for (const auto& v : values) {
            // Testing the output rather than an index puts no stray '&' in front when the first
            // names have no values, since such names add nothing.
            if (!out.empty()) out += '&';
            out += QueryEscape(name);
            out += '=';
            out += QueryEscape(v);
        }
    }
    return out;
}

std::string FormatHTTPDate(Time t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = platform::UtcTm(tt);
    // Day and month names come from the fixed tables, so the result doesn't depend on the process
    // locale. tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
    if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
    // Reads a fixed-width decimal field, giving -1 if a byte isn't a digit; the range checks below
    // then turn that into a failed parse.
    auto num = [&](size_t pos, size_t len) -> int {
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    std::tm tm{};
    tm.tm_mday = num(5, 2);
    auto mon = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
    if (mon == std::end(kMonths) || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':')
        return std::nullopt;
    tm.tm_mon = static_cast<int>(mon - std::begin(kMonths));
    int year = num(12, 4);
    tm.tm_hour = num(17, 2);
    tm.tm_min = num(20, 2);
    tm.tm_sec = num(23, 2);
    // A second of 60 is let through, as a leap second may be written that way.
    if (year < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    std::time_t tt = platform::TimeFromUtcTm(tm);
    return std::chrono::system_clock::from_time_t(tt);
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    // Only ASCII letters change, so bytes of multi-byte UTF-8 characters stay intact.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string TrimSpace(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::optional<int64_t> ParseInt64(std::string_view s) {
    // from_chars doesn't take a leading plus, so it is dropped first; a lone "+" then leaves empty
    // text and fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring the parse to stop at the very end rejects trailing text such as "12x"; a number
    // out of range fails through the error code.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
    uint64_t v = 0;
    if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

int64_t TryResolveLength(const Reader* r) { return r ? r->Length() : -1; }

// ---------------------------------------------------------------------------------------------

std::expected<size_t, Error> StringReader::Read(char* buf, size_t n) {
    int64_t size = static_cast<int64_t>(data_.size());
    // A seek may have left the position beyond the data, and the subtraction below must not go
    // negative.
    if (pos_ >= size) return 0;
    size_t k = std::min<size_t>(n, static_cast<size_t>(size - pos_));
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += static_cast<int64_t>(k);
    return k;
}

std::expected<int64_t, Error> StringReader::Seek(int64_t offset, Whence whence) {
    return SeekIn(pos_, static_cast<int64_t>(data_.size()), offset, whence);
}

int64_t StringReader::Length() const {
    int64_t left = static_cast<int64_t>(data_.size()) - pos_;
    return left > 0 ? left : 0;
}

std::expected<std::shared_ptr<FileReader>, Error> FileReader::Open(const std::string& path) {
    auto file = platform::SharedReadFile::Open(path);
    if (!file) return std::unexpected(NewError(fmt::format("open {}: {}", path, file.error())));
    // The open file moves into shared ownership, so it stays open until the last holder lets go.
    return std::make_shared<FileReader>(std::make_shared<const platform::SharedReadFile>(std::move(*file)));
}

std::expected<size_t, Error> FileReader::Read(char* buf, size_t n) {
    if (!file_) return std::unexpected(NewError("read: file already closed"));
    auto k = file_->ReadAt(buf, n, pos_);
    if (!k) return std::unexpected(NewError(fmt::format("read: {}", k.error())));
    pos_ += static_cast<int64_t>(*k);
    return *k;
}

std::expected<int64_t, Error> FileReader::Seek(int64_t offset, Whence whence) {
    if (!file_) return std::unexpected(NewError("seek: file already closed"));
    int64_t size = 0;
    // The size is asked for only when seeking from the end, and afresh each time, because the file
    // may still be growing.
    if (whence == Whence::End) {
        auto s = file_->Size();
        if (!s) return std::unexpected(NewError(fmt::format("seek: {}", s.error())));
        size = *s;
    }
    return SeekIn(pos_, size, offset, whence);
}

int64_t FileReader::Length() const {
    if (!file_) return -1;
    auto size = file_->Size();
    // A position beyond the current size, as after a far seek or a truncation, gives -1 for
    // unknown rather than a negative length.
    if (!size || pos_ > *size) return -1;
    return *size - pos_;
}

std::expected<size_t, Error> SectionReader::Read(char* buf, size_t n) {
    if (pos_ >= size_) return 0;
    size_t k = std::min<size_t>(n, static_cast<size_t>(size_ - pos_));
    auto r = file_->ReadAt(buf, k, base_ + pos_);
    if (!r) return std::unexpected(NewError(fmt::format("read: {}", r.error())));
    // The window still has bytes left here, so reading none means the file is now shorter than the
    // window. An error keeps the caller from taking the shortened data as complete.
    if (*r == 0) return std::unexpected(NewError("unexpected EOF"));
    pos_ += static_cast<int64_t>(*r);
    return *r;
}

std::expected<int64_t, Error> SectionReader::Seek(int64_t offset, Whence whence) {
    return SeekIn(pos_, size_, offset, whence);
}

std::expected<size_t, Error> LimitedReader::Read(char* buf, size_t n) {
    if (left_ <= 0) return 0;
    size_t k = std::min<size_t>(n, static_cast<size_t>(left_));
    auto r = base_->Read(buf, k);
    // Only bytes actually delivered count against the limit; a failed read leaves it unchanged.
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
}

}  // namespace kiv
