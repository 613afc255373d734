/*
 * Writes backup records as CSV text and reads such text back. On the way out FormatManifestCSV and
 * StreamManifestCSV both build a row with AppendCSVRecord from ToCSVStringArray, so they yield the
 * same bytes; the streaming form hands them on in pieces and keeps a running size and CRC. On the
 * way in ParseCSV joins the physical lines of LineReader into records, and BackupFileFromCSVRecord
 * turns one record into a backup set. The round trip is not exact: paths shrink to file names and
 * the recovery model is not read back.
 */
#include "model/manifest_csv.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "kiv/crc.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

// A genuine U+FFFD in the text decodes to the same value, but with length 3 instead of 1.
constexpr char32_t kBadRune = 0xFFFD;

// Decodes the UTF-8 sequence at s[i]; `len` receives its length (1 for an invalid byte).
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    len = 1;
    if (c < 0x80) return c;
    size_t n;
    char32_t r;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character;
    // F5 and above would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, r = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, r = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, r = c & 0x07;
    else
        return kBadRune;
    if (i + n > s.size()) return kBadRune;
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return kBadRune;
        r = (r << 6) | (b(k) & 0x3F);
    }
    // The right byte pattern is not enough: overlong forms, surrogates and values past U+10FFFF
    // are refused too. E0 80 AF, for instance, decodes to 0x2F, which is below 0x800.
    if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)))
        return kBadRune;
    len = n;
    return r;
}

// Unicode white space (the White_Space property).
bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    // While begin equals s.size(), nothing but white space has been seen. Scanning forward rune by
    // rune finds the end without having to decode multi-byte spaces backwards.
    size_t begin = s.size(), end = 0, len = 0;
    for (size_t i = 0; i < s.size(); i += len) {
        if (isSpaceRune(decodeRune(s, i, len))) continue;
        if (begin == s.size()) begin = i;
        end = i + len;
    }
    return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

// `what` must not be empty: an empty text would match at once without moving i forward.
std::string removeAll(std::string_view s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.substr(i, what.size()) == what) {
            i += what.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

Error logged(std::string msg) {
    LogError(msg);
    return Error(std::move(msg));
}

// Splits the input into physical lines the way the parser consumes them.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line with its line feed (a CR directly before it dropped); at the end of the
    // input a final CR is dropped too. Empty view at the end.
    std::string_view Next() {
        if (pos_ >= text_.size()) return {};
        size_t nl = text_.find('\n', pos_);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text_.substr(pos_);
            pos_ = text_.size();
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // pos_ already stands at the end, so this call returns the empty view and the lone CR
            // is not counted as a line.
            if (line.empty()) return Next();  // a lone CR at the very end
            buf_.assign(line);
        } else {
            line = text_.substr(pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            buf_.assign(line);
            if (buf_.size() >= 2 && buf_[buf_.size() - 2] == '\r') {
                buf_.erase(buf_.size() - 2, 1);
            }
        }
        ++lineNo_;
        // The view points into buf_, which the next call overwrites, so a caller must first copy
        // what it wants to keep.
        return buf_;
    }

    int LineNo() const { return lineNo_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    std::string buf_;
    int lineNo_ = 0;
};

size_t lengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

}  // namespace

bool CSVFieldNeedsQuotes(std::string_view field) {
    if (field.empty()) return false;
    if (field == "\\.") return true;
    for (char c : field)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    // Only the first character is examined for white space: " a" is quoted, "a " is not.
    size_t len = 0;
    return isSpaceRune(decodeRune(field, 0, len));
}

void AppendCSVRecord(std::string& out, const CSVRecord& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        const std::string& f = fields[i];
        if (!CSVFieldNeedsQuotes(f)) {
            out += f;
            continue;
        }
        // The field a"b is written as "a""b".
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
}

std::string FormatManifestCSV(const std::vector<BackupFile>& files) {
    std::string out;
    for (const BackupFile& f : files) AppendCSVRecord(out, f.ToCSVStringArray());
    return out;
}

ManifestRowSource RowsOf(const std::vector<BackupFile>& files) {
    // Holds the list by reference, so the list must outlive the returned source.
    return [&files](const ManifestRowSink& sink) {
        for (const BackupFile& f : files)
            if (!sink(f)) break;
        return Error();
    };
}

std::expected<ManifestDigest, Error> StreamManifestCSV(const ManifestRowSource& rows,
                                                       const std::function<bool(std::string_view)>& out,
                                                       size_t pieceBytes) {
    ManifestDigest digest;
    std::string piece;
    piece.reserve(pieceBytes + 4096);
    bool stopped = false;
    // The piece is counted before `out` sees it. If `out` refuses it, the function ends in an
    // error and the digest is dropped.
    auto flush = [&] {
        digest.size += static_cast<int64_t>(piece.size());
        digest.crc64 = kiv::Crc64Update(digest.crc64, piece.data(), piece.size());
        stopped = !out(piece);
        piece.clear();
        return !stopped;
    };
    Error err = rows([&](const BackupFile& f) {
        AppendCSVRecord(piece, f.ToCSVStringArray());
        // Rows are not split, so a piece can pass pieceBytes by part of a row. When `out` refuses
        // a piece, the false returned here tells the source to stop.
        return piece.size() < pieceBytes || flush();
    });
    if (err) return std::unexpected(err);
    // Sends the remainder that stayed below pieceBytes. Without rows `out` is not called and the
    // digest stays zero.
    if (!stopped && !piece.empty()) flush();
    if (stopped) return std::unexpected(Error("manifest write stopped"));
    return digest;
}

std::expected<std::vector<CSVRecord>, Error> ParseCSV(std::string_view text) {
    std::vector<CSVRecord> records;
    LineReader reader(text);
    size_t fieldsPerRecord = 0;
    for (;;) {
        std::string_view line = reader.Next();
        while (!line.empty() && line.size() == lengthNL(line)) line = reader.Next();  // empty lines
        // A blank line still holds its LF, so an empty view can only mean the end of the text.
        if (line.empty()) break;
        const int recordLine = reader.LineNo();

        CSVRecord record;
        for (;;) {  // one field per turn
            // The line is empty here after a comma at the very end of the text: "a," gives the two
            // fields "a" and "".
            if (line.empty() || line.front() != '"') {
                const size_t comma = line.find(',');
                std::string_view field = comma == std::string_view::npos ? line.substr(0, line.size() - lengthNL(line))
                                                                         : line.substr(0, comma);
                if (field.find('"') != std::string_view::npos)
                    return std::unexpected(
                        Error(fmt::format("parse error on line {}: bare \" in non-quoted field", reader.LineNo())));
                record.emplace_back(field);
                if (comma == std::string_view::npos) break;
                line.remove_prefix(comma + 1);
                continue;
            }
            // Quoted field, possibly over several lines.
            const int fieldLine = reader.LineNo();
            line.remove_prefix(1);
            std::string field;
            bool endOfRecord = false;
            for (;;) {
                // What follows a quote decides: a second quote is a literal one, a comma ends the
                // field, the line end ends the record, and anything else is an error. So "a""b",c
                // gives a"b and then c.
                const size_t q = line.find('"');
                if (q != std::string_view::npos) {
                    field.append(line.substr(0, q));
                    line.remove_prefix(q + 1);
                    if (!line.empty() && line.front() == '"') {
                        field += '"';
                        line.remove_prefix(1);
                    } else if (!line.empty() && line.front() == ',') {
                        line.remove_prefix(1);
                        break;
                    } else if (line.size() == lengthNL(line)) {
                        endOfRecord = true;
                        break;
                    } else {
                        return std::unexpected(Error(fmt::format(
                            "parse error on line {}: extraneous or missing \" in quoted-field", reader.LineNo())));
                    }
                } else if (!line.empty()) {
                    // The field continues past the line end, which stays in it as LF. The append
                    // must come before Next, because `line` points into the reader's buffer.
                    field.append(line);
                    line = reader.Next();
                } else {
                    // The text ended inside the quotes, so the error names the line where the
                    // field began, not the last one read.
                    return std::unexpected(Error(
                        fmt::format("parse error on line {}: extraneous or missing \" in quoted-field", fieldLine)));
                }
            }
            record.push_back(std::move(field));
            if (endOfRecord) break;
        }

        if (records.empty()) {
            // The first record fixes the width for the whole text; one row of another width makes
            // the parse fail without returning any records.
            fieldsPerRecord = record.size();
        } else if (record.size() != fieldsPerRecord) {
            return std::unexpected(Error(fmt::format("record on line {}: wrong number of fields", recordLine)));
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::string ManifestEntryFileName(std::string_view path) {
    const auto isSep = [](char c) { return c == '/' || c == '\\'; };
    while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
    // Matters when no separator follows the drive: "C:db.bak" has none to cut at, yet gives
    // "db.bak".
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path.remove_prefix(2);
    const size_t pos = path.find_last_of("/\\");
    if (pos != std::string_view::npos) path.remove_prefix(pos + 1);
    return std::string(path);
}

std::expected<BackupFile, Error> BackupFileFromCSVRecord(const CSVRecord& record) {
    if (record.size() < 5) return std::unexpected(logged(kMsgCSVRowTooShort));

    // isSpaceRune does not count the byte-order mark as white space, so it has to go before
    // trimming. idText is a view into noBom, which must therefore stay alive as a named variable.
    const std::string noBom = removeAll(record[0], "\xEF\xBB\xBF");
    const std::string_view idText = trimSpace(noBom);
    if (!IsInteger(idText)) return std::unexpected(logged(fmt::format(kMsgBackupSetIdNotInt, idText)));
    // std::from_chars accepts a minus sign but no plus sign.
    const std::string_view digits = idText.front() == '+' ? idText.substr(1) : idText;

    BackupFile f;
    std::from_chars(digits.data(), digits.data() + digits.size(), f.BackupSetId);
    f.DatabaseName = record[1];
    f.BackupType = record[2];
    f.PhysicalDeviceName = ManifestEntryFileName(record[3]);
    f.IsUpload = record[4];
    std::string* optional[] = {&f.BackupStartDate, &f.BackupFinishDate,  &f.FirstLsn,  &f.LastLsn,
                               &f.CheckpointLsn,   &f.DatabaseBackupLsn, &f.BackupSize};
    // A record of 7 fields fills the two dates from indexes 5 and 6 and leaves the rest empty. The
    // table ends at index 11, so a recovery model at index 12 is ignored.
    for (size_t i = 0; i < std::size(optional) && 5 + i < record.size(); ++i) *optional[i] = record[5 + i];
    return f;
}

}  // namespace orv
