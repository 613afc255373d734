/*
 * Decodes the payload of a TDS remote procedure call into the procedure and its parameters.
 * ParseRpc reads the headers and the procedure, then calls ReadParam until the payload ends; both
 * advance one shared Reader, so every byte of a field must be consumed or the next field is read
 * from the wrong place. Typed values become T-SQL literal tokens, with their text or integer kept
 * alongside for the kinds that set it. Errors come back as a message, and nullopt means success.
 * DeclaredParams stands apart: it pulls the parameter names out of a declaration string.
 */
#include "rpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tds.h"

namespace emu {

namespace {

// A cursor over bytes it does not own, so the payload must outlive it. Reading does not check the
// length: callers ask Has first.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool Has(size_t n) const { return pos_ + n <= b_.size(); }
    bool AtEnd() const { return pos_ >= b_.size(); }
    // Reads n bytes, lowest first: 34 12 gives 0x1234. n must not exceed 8, the width of the
    // result. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
    // higher ones.
    uint64_t Le(size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<unsigned char>(b_[pos_ + k])) << (8 * k);
        pos_ += n;
        return v;
    }
    // Returns a view into the payload, not a copy.
    std::string_view Take(size_t n) {
        auto s = b_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    void Skip(size_t n) { pos_ += n; }
    size_t Pos() const { return pos_; }

private:
    std::string_view b_;
    size_t pos_ = 0;
};

// Civil date from days since 1970-01-01.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day falls at the year's
    // end, so month lengths follow one formula. Day 0 becomes 719468: era 4, year of era 369, day
    // of year 306, which comes out as 1970-01-01.
    z += 719468;
    // Rounds down for days before the shifted zero too, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0, so 10 and 11 are January and February; these belong to the
    // next calendar year, hence the one added to y below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}

// Day 0 with 3723004 ms gives `1970-01-01 01:02:03.004`.
std::string DateText(int64_t daysSince1970, int64_t msOfDay) {
    int y, m, d;
    CivilFromDays(daysSince1970, &y, &m, &d);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", y, m, d, msOfDay / 3600000, msOfDay / 60000 % 60,
                       msOfDay / 1000 % 60, msOfDay % 1000);
}

constexpr int64_t kDays1900 = -25567;   // 1900-01-01 relative to 1970-01-01
constexpr int64_t kDays0001 = -719162;  // 0001-01-01 relative to 1970-01-01

std::string Latin1ToUtf8(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else {
            // A byte from 0x80 up is its own code point and takes two UTF-8 bytes: E9 becomes C3
            // A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Sets both the plain text and the literal; national is passed as true for the UTF-16 types. The
// copy into text has to come before v is moved away.
void SetString(RpcParam* p, std::string v, bool national = false) {
    p->text = v;
    p->literal = {Token::String, std::move(v), national};
}

// A typed date and time value: its literal takes the ISO 8601 form, which no session's date
// format reads differently.
void SetDateTime(RpcParam* p, std::string v) {
    SetString(p, v);
    // Changes the literal only; text keeps the space. A bare time such as `03:04:05.000` has a
    // digit at this position and stays as it is.
    if (p->literal.text.size() > 10 && p->literal.text[10] == ' ') p->literal.text[10] = 'T';
}

void SetInt(RpcParam* p, int64_t v) {
    p->intValue = v;
    p->literal = {Token::Number, std::to_string(v)};
}

// Reads name, status, type and value of one parameter. p must be newly made, since the branches
// for a null value set isNull and leave the literal untouched.
std::optional<std::string> ReadParam(Reader& r, RpcParam* p) {
    if (!r.Has(1)) return "truncated parameter";
    size_t nameLen = r.Le(1);
    // The name length counts UTF-16 units of two bytes each; the 2 covers the status and type
    // bytes that follow.
    if (!r.Has(nameLen * 2 + 2)) return "truncated parameter";
    p->name = FromUtf16le(r.Take(nameLen * 2));
    p->output = (r.Le(1) & 0x01) != 0;
    uint8_t type = static_cast<uint8_t>(r.Le(1));
    auto fixedInt = [&](size_t n, bool isSigned) -> std::optional<std::string> {
        if (!r.Has(n)) return "truncated value";
        uint64_t raw = r.Le(n);
        int64_t v = static_cast<int64_t>(raw);
        // Extends the sign by hand: two bytes FE FF read as 0xFFFE, bit 15 is set, and filling the
        // upper 48 bits gives -2. Eight-byte values are left out because they need no extension
        // and a shift by 64 is undefined.
        if (isSigned && n < 8 && (raw >> (8 * n - 1)) & 1) v = static_cast<int64_t>(raw | (~0ULL << (8 * n)));
        SetInt(p, v);
        return std::nullopt;
    };
    auto floatValue = [&](size_t n) {
        double v;
        if (n == 4) {
            uint32_t bits = static_cast<uint32_t>(r.Le(4));
            float f;
            // Copies the bits as they are; a cast would convert the integer's value instead.
            std::memcpy(&f, &bits, 4);
            v = f;
        } else {
            uint64_t bits = r.Le(8);
            std::memcpy(&v, &bits, 8);
        }
        p->literal = {Token::Number, fmt::format("{}", v)};
    };
    auto dateTimeValue = [&](size_t n) {
        if (n == 8) {
            int32_t days = static_cast<int32_t>(r.Le(4));
            uint32_t ticks = static_cast<uint32_t>(r.Le(4));
            // The time counts 1/300 seconds, and adding 150 rounds to the nearest millisecond: 1
            // tick gives 3 ms, 2 ticks give 7 ms.
            SetDateTime(p, DateText(kDays1900 + days, (static_cast<int64_t>(ticks) * 1000 + 150) / 300));
        } else {
            uint16_t days = static_cast<uint16_t>(r.Le(2));
            uint16_t mins = static_cast<uint16_t>(r.Le(2));
            // The short form holds unsigned days and whole minutes, so seconds are zero.
            SetDateTime(p, DateText(kDays1900 + days, static_cast<int64_t>(mins) * 60000));
        }
    };
    // Bytes 01 AB become X'01ab', SQLite's blob notation. The token is a Number, not a String,
    // because the quotes are already part of its text; p->text holds the raw bytes.
    auto binaryValue = [&](std::string_view b) {
        std::string hex = "X'";
        for (char c : b) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
        p->literal = {Token::Number, hex + "'"};
        p->text.assign(b);
    };
    switch (type) {
        case 0x1F:
            return std::nullopt;  // NULL type
        case 0x30:
            return fixedInt(1, false);
        case 0x32:
            return fixedInt(1, false);
        case 0x34:
            return fixedInt(2, true);
        case 0x38:
            return fixedInt(4, true);
        case 0x7F:
            return fixedInt(8, true);
        case 0x3B:
            if (!r.Has(4)) return "truncated value";
            floatValue(4);
            return std::nullopt;
        case 0x3E:
            if (!r.Has(8)) return "truncated value";
            floatValue(8);
            return std::nullopt;
        case 0x3D:
            if (!r.Has(8)) return "truncated value";
            dateTimeValue(8);
            return std::nullopt;
        case 0x3A:
            if (!r.Has(4)) return "truncated value";
            dateTimeValue(4);
            return std::nullopt;
        case 0x26:
        case 0x68:
        case 0x6D:
        case 0x6F:
        case 0x24: {
            if (!r.Has(2)) return "truncated value";
            r.Skip(1);  // maximum length
            // The actual length; zero means null for these types, not an empty value.
            size_t n = r.Le(1);
            if (n == 0) {
                p->isNull = true;
                return std::nullopt;
            }
            if (!r.Has(n)) return "truncated value";
            if (type == 0x26) return fixedInt(n, true);
            if (type == 0x68) return fixedInt(n, false);
            if (type == 0x6D) {
                floatValue(n);
                return std::nullopt;
            }
            if (type == 0x6F) {
                dateTimeValue(n);
                return std::nullopt;
            }
            auto g = r.Take(n);  // uniqueidentifier
            auto b = [&](size_t i) { return static_cast<unsigned char>(g[i]); };
            // The first three groups are stored lowest byte first and the rest in order: bytes 00
            // to 0F print as 03020100-0504-0706-0809-0A0B0C0D0E0F.
            SetString(
                p,
                fmt::format(
                    "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                    b(3), b(2), b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11), b(12), b(13), b(14),
                    b(15)));
            return std::nullopt;
        }
        case 0x6A:
        case 0x6C: {
            if (!r.Has(4)) return "truncated value";
            // Skips maximum length and precision; the scale alone is enough to place the decimal
            // point.
            r.Skip(2);
            int scale = static_cast<int>(r.Le(1));
            size_t n = r.Le(1);
            if (n == 0) {
                p->isNull = true;
                return std::nullopt;
            }
            if (!r.Has(n) || n < 2) return "truncated value";
            bool positive = r.Le(1) == 1;
            std::vector<uint8_t> mag;
            for (size_t k = 1; k < n; ++k) mag.push_back(static_cast<uint8_t>(r.Le(1)));
            std::string digits;
            // Each pass divides the whole number by ten, from the highest byte down, and puts the
            // remainder in front of the digits. Bytes 39 30 (12345) give 5 and leave 1234. The
            // remainder is at most 9, so cur is at most 2559 and the quotient fits a byte. Zero
            // skips the loop and gets its digit from the padding below.
            while (std::any_of(mag.begin(), mag.end(), [](uint8_t x) { return x != 0; })) {
                unsigned rem = 0;
                for (size_t k = mag.size(); k-- > 0;) {
                    unsigned cur = (rem << 8) | mag[k];
                    mag[k] = static_cast<uint8_t>(cur / 10);
                    rem = cur % 10;
                }
                digits.insert(digits.begin(), static_cast<char>('0' + rem));
            }
            while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
            // The padding has left at least one digit before the point: 5 with scale 2 becomes
            // `005`, then `0.05`, and 12345 becomes `123.45`.
            if (scale > 0) digits.insert(digits.end() - scale, '.');
            p->literal = {Token::Number, (positive ? "" : "-") + digits};
            return std::nullopt;
        }
        case 0x28:
        case 0x29:
        case 0x2A:
        case 0x2B: {
            int scale = 7;
            // A plain date carries no scale byte; reading one would shift every later field.
            if (type != 0x28) {
                if (!r.Has(1)) return "truncated value";
                scale = static_cast<int>(r.Le(1));
            }
            if (!r.Has(1)) return "truncated value";
            size_t n = r.Le(1);
            if (n == 0) {
                p->isNull = true;
                return std::nullopt;
            }
            if (!r.Has(n)) return "truncated value";
            // The width of the time part follows from the scale: 3 bytes up to 2, 4 bytes up to 4,
            // otherwise 5. A date has none.
            size_t timeLen = type == 0x28 ? 0 : scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
            uint64_t t = timeLen ? r.Le(timeLen) : 0;
            int64_t ms = 0;
            if (timeLen) {
                uint64_t div = 1;
                for (int k = 0; k < scale; ++k) div *= 10;
                // The time counts units of 10^-scale seconds. At scale 7, 15000 units are 1.5 ms
                // and give 1: finer digits are cut, not rounded.
                ms = static_cast<int64_t>(t * 1000 / div);
            }
            int64_t days = 0;
            if (type != 0x29) days = static_cast<int64_t>(r.Le(3));
            if (type == 0x2B) r.Skip(2);  // zone offset
            std::string txt = DateText(kDays0001 + days, ms);
            // A bare time was formatted with day zero, 0001-01-01; this drops those ten characters
            // and the space.
            if (type == 0x29) txt = txt.substr(11);
            SetDateTime(p, txt);
            return std::nullopt;
        }
        case 0xA7:
        case 0xAF:
        case 0xE7:
        case 0xEF:
        case 0xA5:
        case 0xAD: {
            if (!r.Has(2)) return "truncated value";
            // 0xFFFF marks a (max) type, whose value comes in chunks instead of after a two-byte
            // length.
            size_t maxLen = r.Le(2);
            bool text = type != 0xA5 && type != 0xAD;
            if (text) {
                if (!r.Has(5)) return "truncated value";
                // Skips the five-byte collation, which binary types do not carry.
                r.Skip(5);
            }
            std::string data;
            if (maxLen == 0xFFFF) {
                if (!r.Has(8)) return "truncated value";
                // The total serves only to recognise null; the chunks decide how much is read.
                uint64_t total = r.Le(8);
                if (total == ~0ULL) {
                    p->isNull = true;
                    return std::nullopt;
                }
                for (;;) {
                    if (!r.Has(4)) return "truncated value";
                    size_t chunk = r.Le(4);
                    // A zero-length chunk ends the value. If the payload stops before one, that is
                    // an error.
                    if (chunk == 0) break;
                    if (!r.Has(chunk)) return "truncated value";
                    data.append(r.Take(chunk));
                }
            } else {
                if (!r.Has(2)) return "truncated value";
                size_t n = r.Le(2);
                // Null has its own mark here, so a length of zero is an empty string and not null.
                if (n == 0xFFFF) {
                    p->isNull = true;
                    return std::nullopt;
                }
                if (!r.Has(n)) return "truncated value";
                data.assign(r.Take(n));
            }
            if (!text)
                binaryValue(data);
            else if (type == 0xE7 || type == 0xEF)
                SetString(p, FromUtf16le(data), true);
            else
                SetString(p, Latin1ToUtf8(data));
            return std::nullopt;
        }
        case 0x23:
        case 0x63:
        case 0x22: {
            if (!r.Has(4)) return "truncated value";
            r.Skip(4);
            // The binary type has no collation to skip.
            if (type != 0x22) {
                if (!r.Has(5)) return "truncated value";
                r.Skip(5);
            }
            if (!r.Has(4)) return "truncated value";
            uint32_t n = static_cast<uint32_t>(r.Le(4));
            if (n == 0xFFFFFFFFu) {
                p->isNull = true;
                return std::nullopt;
            }
            if (!r.Has(n)) return "truncated value";
            std::string data(r.Take(n));
            if (type == 0x22)
                binaryValue(data);
            else if (type == 0x63)
                SetString(p, FromUtf16le(data), true);
            else
                SetString(p, Latin1ToUtf8(data));
            return std::nullopt;
        }
        default:
            // The length of an unknown type cannot be told, so the next parameter cannot be found
            // and the whole call is refused.
            return fmt::format("parameter type 0x{:02X} is not supported", type);
    }
}

}  // namespace

// On an error, out may already hold the procedure and the parameters read before it; use it only
// when nullopt comes back.
std::optional<std::string> ParseRpc(std::string_view payload, RpcCall* out) {
    Reader r(payload);
    if (!r.Has(4)) return "truncated request";
    size_t headers = r.Le(4);
    // The header length includes its own four bytes: 22 leaves 18 to skip, and less than 4 would
    // wrap the subtraction.
    if (headers < 4 || headers > payload.size()) return "bad request headers";
    r.Skip(headers - 4);
    if (!r.Has(2)) return "truncated request";
    size_t nameLen = r.Le(2);
    // 0xFFFF in place of a name length announces a procedure number. Only one of procId and
    // procName is set.
    if (nameLen == 0xFFFF) {
        if (!r.Has(2)) return "truncated request";
        out->procId = static_cast<int>(r.Le(2));
    } else {
        if (!r.Has(nameLen * 2)) return "truncated request";
        std::string name = FromUtf16le(r.Take(nameLen * 2));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Keeps what follows the last dot, so `sys.SP_ExecuteSql` becomes `sp_executesql`.
        if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
        out->procName = name;
    }
    if (!r.Has(2)) return "truncated request";
    r.Skip(2);  // option flags
    while (!r.AtEnd()) {
        // Looks at the byte without consuming it, because otherwise it is the name length
        // ReadParam needs.
        if (r.Has(1) && (static_cast<unsigned char>(payload[r.Pos()]) == 0x80 ||
                         static_cast<unsigned char>(payload[r.Pos()]) == 0xFF))
            break;  // a further call follows: only the first is served
        RpcParam p;
        if (auto err = ReadParam(r, &p)) return err;
        out->params.push_back(std::move(p));
    }
    return std::nullopt;
}

// `@a int, @b decimal(10,2)` gives the names of @a and @b: the comma inside the parentheses is at
// depth 1 and starts no new declaration.
std::vector<std::string> DeclaredParams(const std::string& decl) {
    std::vector<Token> t;
    std::vector<std::string> names;
    // Text that cannot be tokenized gives an empty list, the same as no parameters.
    if (Tokenize(decl, &t)) return names;
    int depth = 0;
    bool expectName = true;
    for (const auto& k : t) {
        if (k.kind == Token::Punct && k.text == "(") ++depth;
        if (k.kind == Token::Punct && k.text == ")") --depth;
        if (depth == 0 && k.kind == Token::Punct && k.text == ",") {
            expectName = true;
            continue;
        }
        if (expectName && k.kind == Token::Variable) names.push_back(k.text);
        // Only the first token of a declaration can be its name; variables after it are passed
        // over until the next comma at depth 0.
        expectName = false;
    }
    return names;
}

}  // namespace emu
