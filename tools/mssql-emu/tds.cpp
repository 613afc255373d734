/*
 * Turns column descriptions and values into the little-endian byte stream of a TDS reply, and
 * converts text between UTF-8 and UTF-16LE on the way. A ColumnDesc, for instance one built by
 * ParseDeclType, drives both halves of a result: ColMetadata announces the column through
 * TypeInfo, and Row writes values through Encode. Those two switches must agree on each type's
 * wire form, since a client reads the values by the announced form. The TokenWriter methods append
 * to one buffer, so call order is wire order: ColMetadata, then the rows with the same column
 * list, then Done.
 */
#include "tds.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace emu {

// Malformed input never fails the conversion; it yields U+FFFD in place of the bad bytes. Each
// pass of the loop consumes at least one byte, so it ends on any input.
std::string ToUtf16le(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c >> 3) == 0x1E) {
            cp = c & 0x07;
            n = 4;
        } else {
            cp = 0xFFFD;
            n = 1;
        }
        // A sequence cut off by the end of the string becomes a single U+FFFD and swallows the
        // remaining bytes. This test also keeps the continuation loop from reading past the end.
        if (i + n > s.size()) {
            cp = 0xFFFD;
            n = s.size() - i;
        } else {
            for (size_t k = 1; k < n; ++k) {
                auto cc = static_cast<unsigned char>(s[i + k]);
                if ((cc >> 6) != 0x2) {
                    cp = 0xFFFD;
                    // Only the bytes before the offending one are consumed, so that byte is
                    // decoded afresh as a possible lead. For E2 41 the result is U+FFFD followed
                    // by 'A'.
                    n = k;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        i += n;
        // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction, whose upper bits give D83D and whose low ten bits give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

std::string FromUtf16le(std::string_view b) {
    std::string out;
    out.reserve(b.size() / 2);
    auto at = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(b[i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8);
    };
    // The bound requires two whole bytes, so an odd trailing byte is dropped.
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        uint32_t cp = at(i);
        // A high surrogate is joined only when a complete second unit follows and is a low
        // surrogate. The extra step of 2 then skips that unit, as the loop itself advances past
        // just one.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < b.size()) {
            uint32_t lo = at(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Yields nullopt for an unknown type name. The name field of the result stays empty for the caller
// to fill in, and arguments that a type does not use, as in FLOAT(24), are ignored.
std::optional<ColumnDesc> ParseDeclType(std::string_view decl) {
    std::string d;
    for (char c : decl) {
        // Dropping all whitespace and upcasing first lets the rest compare plain strings:
        // "numeric(25, 0)" becomes "NUMERIC(25,0)", giving base NUMERIC and arguments 25 and 0.
        if (!std::isspace(static_cast<unsigned char>(c))) d.push_back(static_cast<char>(std::toupper(c)));
    }
    std::string base = d.substr(0, d.find('('));
    std::vector<int> args;
    bool isMax = false;
    if (auto p = d.find('('); p != std::string::npos) {
        std::string inner = d.substr(p + 1, d.find(')') - p - 1);
        size_t start = 0;
        while (start <= inner.size()) {
            size_t comma = inner.find(',', start);
            std::string a = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (a == "MAX")
                isMax = true;
            else
                args.push_back(std::atoi(a.c_str()));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // This spelling has no parentheses, so the argument loop above cannot have set isMax for it.
    if (base == "NVARCHAR_MAX") {
        base = "NVARCHAR";
        isMax = true;
    }
    ColumnDesc c;
    // Supplies the default for an omitted argument: a bare NUMERIC gets precision 18 and scale 0,
    // a bare VARCHAR gets length 1.
    auto arg = [&](size_t i, int def) { return i < args.size() ? args[i] : def; };
    if (base == "TINYINT")
        c.type = ColType::TinyInt;
    else if (base == "SMALLINT")
        c.type = ColType::SmallInt;
    else if (base == "INT" || base == "INTEGER")
        c.type = ColType::Int;
    else if (base == "BIGINT")
        c.type = ColType::BigInt;
    else if (base == "BIT")
        c.type = ColType::Bit;
    else if (base == "REAL")
        c.type = ColType::Real;
    else if (base == "FLOAT")
        c.type = ColType::Float;
    else if (base == "DATETIME")
        c.type = ColType::DateTime;
    else if (base == "NUMERIC" || base == "DECIMAL") {
        c.type = ColType::Numeric;
        c.precision = arg(0, 18);
        c.scale = arg(1, 0);
    } else if (base == "NVARCHAR" || base == "SYSNAME" || base == "NCHAR") {
        c.type = isMax ? ColType::NVarCharMax : ColType::NVarChar;
        c.size = base == "SYSNAME" ? 128 : arg(0, 1);
    } else if (base == "CHAR") {
        c.type = ColType::Char;
        c.size = arg(0, 1);
    } else if (base == "VARCHAR") {
        c.type = ColType::VarChar;
        c.size = isMax ? 8000 : arg(0, 1);
    } else if (base == "VARBINARY" || base == "BINARY") {
        c.type = ColType::VarBinary;
        c.size = arg(0, 1);
    } else if (base == "SQL_VARIANT")
        c.type = ColType::Variant;
    else
        return std::nullopt;
    return c;
}

// Low byte first, so 0x1234 goes out as 34 12. U32 and U64 build on this and keep the same order.
void TokenWriter::U16(uint16_t v) {
    U8(v & 0xFF);
    U8(v >> 8);
}
void TokenWriter::U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
}
void TokenWriter::U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
}
void TokenWriter::BVarChar(std::string_view utf8) {
    std::string w = ToUtf16le(utf8);
    // The count is one byte and counts UTF-16 units, not bytes, so the text is cut to 255 units,
    // or 510 bytes, to keep count and data in step.
    if (w.size() > 510) w.resize(510);
    U8(static_cast<uint8_t>(w.size() / 2));
    Raw(w);
}
void TokenWriter::USVarChar(std::string_view utf8) {
    std::string w = ToUtf16le(utf8);
    // The largest even byte length below 65536, which keeps the cut on a unit boundary; the count
    // written is then at most 32767.
    if (w.size() > 65534) w.resize(65534);
    U16(static_cast<uint16_t>(w.size() / 2));
    Raw(w);
}

// The leading length covers everything after itself: type, two count bytes and both texts.
// Changing "master" from an empty old value gives 1 + 1 + 12 + 1 + 0 = 15. Neither text is
// shortened here, so each has to stay within 255 UTF-16 units to suit its one-byte count.
void TokenWriter::EnvChange(uint8_t type, std::string_view nv, std::string_view ov) {
    std::string n = ToUtf16le(nv), o = ToUtf16le(ov);
    U8(0xE3);
    U16(static_cast<uint16_t>(1 + 1 + n.size() + 1 + o.size()));
    U8(type);
    U8(static_cast<uint8_t>(n.size() / 2));
    Raw(n);
    U8(static_cast<uint8_t>(o.size() / 2));
    Raw(o);
}

// Same layout as EnvChange, but the values are raw bytes and the counts are in bytes, for changes
// whose value is not text. Each value has to stay within 255 bytes.
void TokenWriter::EnvChangeBytes(uint8_t type, std::string_view nv, std::string_view ov) {
    U8(0xE3);
    U16(static_cast<uint16_t>(1 + 1 + nv.size() + 1 + ov.size()));
    U8(type);
    U8(static_cast<uint8_t>(nv.size()));
    Raw(nv);
    U8(static_cast<uint8_t>(ov.size()));
    Raw(ov);
}

void TokenWriter::Message(bool error, int32_t number, uint8_t state, uint8_t cls, std::string_view text,
                          std::string_view server, int32_t line) {
    std::string t = ToUtf16le(text), s = ToUtf16le(server);
    if (t.size() > 65534) t.resize(65534);
    U8(error ? 0xAA : 0xAB);
    // Sums the fields below in order: number, state, class, text count, text, server count,
    // server, procedure count and line. Text "Hi" with server "S" gives 4 + 1 + 1 + 2 + 4 + 1 + 2
    // + 1 + 4 = 20. A field added below must be added here too, or the client loses its place in
    // the stream.
    U16(static_cast<uint16_t>(4 + 1 + 1 + 2 + t.size() + 1 + s.size() + 1 + 4));
    U32(static_cast<uint32_t>(number));
    U8(state);
    U8(cls);
    U16(static_cast<uint16_t>(t.size() / 2));
    Raw(t);
    U8(static_cast<uint8_t>(s.size() / 2));
    Raw(s);
    U8(0);  // procedure name
    U32(static_cast<uint32_t>(line));
}

void TokenWriter::LoginAck(uint32_t tdsVersionBE, std::string_view progName) {
    std::string p = ToUtf16le(progName);
    U8(0xAD);
    U16(static_cast<uint16_t>(1 + 4 + 1 + p.size() + 4));
    U8(1);  // T-SQL interface
    // The version goes out high byte first, unlike the other integers, which is why U32 is not
    // used: 0x74000004 becomes 74 00 00 04.
    U8(tdsVersionBE >> 24);
    U8((tdsVersionBE >> 16) & 0xFF);
    U8((tdsVersionBE >> 8) & 0xFF);
    U8(tdsVersionBE & 0xFF);
    U8(static_cast<uint8_t>(p.size() / 2));
    Raw(p);
    // Server version 16.0.1000
    U8(16);
    U8(0);
    // The build number is also high byte first: 0x03E8 is 1000.
    U8(0x03);
    U8(0xE8);
}

// Always 13 bytes: token, two 16-bit fields and a 64-bit row count. The token is a parameter so
// that the other members of the DONE family can share the layout.
void TokenWriter::Done(uint16_t status, uint16_t curCmd, uint64_t rowCount, uint8_t token) {
    U8(token);
    U16(status);
    U16(curCmd);
    U64(rowCount);
}

// Total value size, one sign byte plus a magnitude of 4, 8, 12 or 16 bytes. Each limit is the most
// decimal digits that are sure to fit: nine digits stay below 2^32, while ten may not. TypeInfo
// announces this size and Encode writes it, so both must take it from here.
static int NumericBytes(int precision) {
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

// Uses the nullable, length-prefixed form even for fixed-size numbers, because Encode expresses
// their NULL as a length of 0. The size byte is what tells types sharing a token apart, such as
// Int and BigInt under 0x26.
void TokenWriter::TypeInfo(const ColumnDesc& c) {
    switch (c.type) {
        case ColType::TinyInt:
            U8(0x26);
            U8(1);
            break;
        case ColType::SmallInt:
            U8(0x26);
            U8(2);
            break;
        case ColType::Int:
            U8(0x26);
            U8(4);
            break;
        case ColType::BigInt:
            U8(0x26);
            U8(8);
            break;
        case ColType::Bit:
            U8(0x68);
            U8(1);
            break;
        case ColType::Real:
            U8(0x6D);
            U8(4);
            break;
        case ColType::Float:
            U8(0x6D);
            U8(8);
            break;
        case ColType::DateTime:
            U8(0x6F);
            U8(8);
            break;
        case ColType::Numeric:
            U8(0x6C);
            U8(static_cast<uint8_t>(NumericBytes(c.precision)));
            U8(static_cast<uint8_t>(c.precision));
            U8(static_cast<uint8_t>(c.scale));
            break;
        case ColType::NVarChar:
            U8(0xE7);
            // The wire wants bytes while size holds characters, so NVARCHAR(128) is announced as
            // 256.
            U16(static_cast<uint16_t>(c.size * 2));
            // The length is given explicitly because the collation contains a zero byte; built
            // from a bare pointer, the view would end after three bytes.
            Raw({kCollation, 5});
            break;
        case ColType::NVarCharMax:
            U8(0xE7);
            // This length marks the column as chunked, so its values need the total-and-chunks
            // layout that Encode uses for NVarCharMax, not a 16-bit length.
            U16(0xFFFF);
            Raw({kCollation, 5});
            break;
        case ColType::Char:
            U8(0xAF);
            U16(static_cast<uint16_t>(c.size));
            Raw({kCollation, 5});
            break;
        case ColType::VarChar:
            U8(0xA7);
            U16(static_cast<uint16_t>(c.size));
            Raw({kCollation, 5});
            break;
        case ColType::VarBinary:
            U8(0xA5);
            U16(static_cast<uint16_t>(c.size));
            break;
        case ColType::Variant:
            U8(0x62);
            // Matches the longest variant Encode can write: 2 header bytes, 7 property bytes and
            // 8000 bytes of text.
            U32(8009);
            break;
    }
}

// The column count and order fixed here are what a client uses to split the rows that follow, as a
// row carries neither names nor types.
void TokenWriter::ColMetadata(const std::vector<ColumnDesc>& cols) {
    U8(0x81);
    U16(static_cast<uint16_t>(cols.size()));
    for (const auto& c : cols) {
        U32(0);       // user type
        U16(0x0001);  // nullable
        TypeInfo(c);
        BVarChar(c.name);
    }
}

bool DateTimeToTds(std::string_view t, int32_t* days, uint32_t* ticks) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // Reads a fixed-width field and succeeds only if the number fills all of it, so "1:" in a
    // two-character field is refused.
    auto num = [&](size_t pos, size_t len, int* out) {
        if (pos + len > t.size()) return false;
        auto r = std::from_chars(t.data() + pos, t.data() + pos + len, *out);
        return r.ec == std::errc() && r.ptr == t.data() + pos + len;
    };
    // The first field check and the length check come before the indexing, so t[4] and t[7] are
    // never read from a shorter string.
    if (!num(0, 4, &y) || t.size() < 10 || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' || !num(8, 2, &d))
        return false;
    // A date alone is accepted and means midnight. Once anything follows the date, hours, minutes
    // and seconds are all required.
    if (t.size() > 10) {
        if (!num(11, 2, &h) || !num(14, 2, &mi) || !num(17, 2, &s)) return false;
        if (t.size() > 19) {
            std::string frac(t.substr(20));
            // Pads or cuts the fraction to exactly three digits: ".5" becomes "500", meaning 500
            // ms, and ".1234567" becomes "123".
            frac.resize(3, '0');
            ms = std::atoi(frac.c_str());
        }
    }
    // Days from civil (proleptic Gregorian), relative to 1900-01-01.
    auto daysFromCivil = [](int yy, unsigned m, unsigned dd) {
        // January and February count as months of the previous year, so a leap day falls at the
        // end of the shifted year and needs no special case.
        yy -= m <= 2;
        const int era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        // Day within the year that starts in March. For 1 January the shifted month is 10, giving
        // (1530 + 2) / 5 = 306 days since 1 March.
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // An era is 400 years, or 146097 days, and the last constant moves the origin to
        // 1970-01-01. The origin cancels out in the subtraction of 1900-01-01, which itself comes
        // to -25567.
        return era * 146097 + static_cast<int>(doe) - 719468;
    };
    *days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - daysFromCivil(1900, 1, 1);
    // Needs 64 bits, as the milliseconds of a day times 300 exceed 32 bits. Adding 500 before
    // dividing rounds to the nearest tick, so 23:59:59.999 comes out as 25920000, a full day;
    // Encode carries that into the next day.
    uint64_t msDay = ((static_cast<uint64_t>(h) * 60 + mi) * 60 + s) * 1000 + ms;
    *ticks = static_cast<uint32_t>((msDay * 300 + 500) / 1000);
    return true;
}

// Writes one value in the form TypeInfo announced for the column. On false, why holds the message
// text; the failing checks here run before the value's first byte is written, but earlier columns
// of the row are already in the buffer, which is why Row rolls back.
bool TokenWriter::Encode(const ColumnDesc& c, const Value& v, std::string* why) {
    // Reals lose their fraction towards zero, and text has to be an integer from first to last
    // character: "12" passes, "12 " and "1.5" do not.
    auto asInt = [&](int64_t* out) {
        if (v.kind == Value::Int) {
            *out = v.i;
            return true;
        }
        if (v.kind == Value::Real) {
            *out = static_cast<int64_t>(v.d);
            return true;
        }
        if (v.kind == Value::Text) {
            auto r = std::from_chars(v.s.data(), v.s.data() + v.s.size(), *out);
            if (r.ec == std::errc() && r.ptr == v.s.data() + v.s.size()) return true;
        }
        *why = "Conversion failed when converting the value '" + v.s + "' to data type int.";
        return false;
    };
    auto asText = [&]() -> std::string {
        switch (v.kind) {
            case Value::Int:
                return std::to_string(v.i);
            case Value::Real: {
                char b[64];
                // Fifteen significant digits keep a double such as 0.1 printing as 0.1 instead of
                // exposing its binary rounding.
                snprintf(b, sizeof b, "%.15g", v.d);
                return b;
            }
            default:
                return v.s;
        }
    };
    bool isNull = v.kind == Value::Null;
    switch (c.type) {
        case ColType::TinyInt:
        case ColType::SmallInt:
        case ColType::Int:
        case ColType::BigInt:
        case ColType::Bit: {
            int n = c.type == ColType::TinyInt || c.type == ColType::Bit ? 1
                    : c.type == ColType::SmallInt                        ? 2
                    : c.type == ColType::Int                             ? 4
                                                                         : 8;
            if (isNull) {
                U8(0);
                return true;
            }
            int64_t x;
            if (!asInt(&x)) return false;
            // Any nonzero number counts as true, so 256 becomes 1 here instead of losing its set
            // bit when cut to one byte.
            if (c.type == ColType::Bit) x = x != 0;
            U8(static_cast<uint8_t>(n));
            // Emits the low n bytes, lowest first: 300 in a SmallInt column is 02 2C 01 with its
            // length byte. The unsigned cast keeps the shift well defined for negative numbers,
            // and -1 gives n bytes of FF.
            for (int k = 0; k < n; ++k) U8(static_cast<uint8_t>((static_cast<uint64_t>(x) >> (8 * k)) & 0xFF));
            return true;
        }
        case ColType::Real:
        case ColType::Float: {
            if (isNull) {
                U8(0);
                return true;
            }
            double x = v.kind == Value::Int    ? static_cast<double>(v.i)
                       : v.kind == Value::Real ? v.d
                                               : std::atof(v.s.c_str());
            if (c.type == ColType::Real) {
                float f = static_cast<float>(x);
                uint32_t bits;
                // Copies the bit pattern rather than converting the number: 1.0 becomes 0x3F800000
                // and is sent as 00 00 80 3F.
                std::memcpy(&bits, &f, 4);
                U8(4);
                U32(bits);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &x, 8);
                U8(8);
                U64(bits);
            }
            return true;
        }
        case ColType::DateTime: {
            if (isNull) {
                U8(0);
                return true;
            }
            int32_t days;
            uint32_t ticks;
            if (v.kind != Value::Text || !DateTimeToTds(v.s, &days, &ticks)) {
                *why = "Conversion failed when converting date and/or time from character string.";
                return false;
            }
            // Rounding in DateTimeToTds can reach 86400 * 300 ticks, which is no longer a time
            // within the day. It becomes midnight of the following day.
            if (ticks >= 25920000) {
                ticks -= 25920000;
                ++days;
            }
            U8(8);
            U32(static_cast<uint32_t>(days));
            U32(ticks);
            return true;
        }
        case ColType::Numeric: {
            int n = NumericBytes(c.precision);
            if (isNull) {
                U8(0);
                return true;
            }
            // Whole numbers only (scale 0 in this catalogue); larger than 64 bits handled as digit text.
            std::string digits = asText();
            bool neg = !digits.empty() && digits[0] == '-';
            if (neg) digits.erase(0, 1);
            // Cuts the fraction off without rounding, so "12.75" continues as "12".
            if (auto p = digits.find('.'); p != std::string::npos) digits.resize(p);
            // The empty test matters because all_of accepts an empty range; without it "-" or ".5"
            // would pass as zero.
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
                *why = "Error converting data type nvarchar to numeric.";
                return false;
            }
            // The wire value is an integer scaled by a power of ten: 12 at scale 2 is sent as
            // 1200.
            for (int k = 0; k < c.scale; ++k) digits.push_back('0');
            // Decimal text to little-endian magnitude.
            std::vector<uint8_t> mag(static_cast<size_t>(n - 1), 0);
            // Multiplies the magnitude by ten and adds the next digit, byte by byte. For "300" the
            // low byte goes 03, 1E, then 0x1E * 10 = 300 leaves 2C and carries 1 into the next
            // byte.
            for (char ch : digits) {
                unsigned carry = static_cast<unsigned>(ch - '0');
                for (auto& b : mag) {
                    unsigned cur = b * 10u + carry;
                    b = static_cast<uint8_t>(cur & 0xFF);
                    carry = cur >> 8;
                }
                // A carry out of the highest byte means the number needs more than the n - 1 bytes
                // available.
                if (carry) {
                    *why = "Arithmetic overflow error converting to data type numeric.";
                    return false;
                }
            }
            U8(static_cast<uint8_t>(n));
            // The sign byte is 1 for zero and positive numbers, 0 for negative ones; the magnitude
            // itself is unsigned.
            U8(neg ? 0 : 1);
            for (auto b : mag) U8(b);
            return true;
        }
        case ColType::NVarChar: {
            if (isNull) {
                U16(0xFFFF);
                return true;
            }
            std::string w = ToUtf16le(asText());
            // Longer text is cut to the declared size without an error.
            if (w.size() > static_cast<size_t>(c.size) * 2) w.resize(static_cast<size_t>(c.size) * 2);
            U16(static_cast<uint16_t>(w.size()));
            Raw(w);
            return true;
        }
        case ColType::NVarCharMax: {
            if (isNull) {
                // All ones in the total-length field means NULL, which keeps it distinct from an
                // empty string with total 0.
                U64(~0ULL);
                return true;
            }
            std::string w = ToUtf16le(asText());
            U64(w.size());
            // A chunk length of zero ends the value, so empty text must not write a chunk of its
            // own. "Hi" is sent as total 4, chunk length 4, four bytes of text, then the zero.
            if (!w.empty()) {
                U32(static_cast<uint32_t>(w.size()));
                Raw(w);
            }
            U32(0);
            return true;
        }
        case ColType::Char:
        case ColType::VarChar: {
            if (isNull) {
                U16(0xFFFF);
                return true;
            }
            // Single-byte code page: characters outside Latin-1 become '?'.
            std::string w = FromUtf16le(ToUtf16le(asText()));
            std::string out;
            std::string u16 = ToUtf16le(w);
            // Walks 16-bit units, so U+00E9 becomes the byte E9, while a character stored as a
            // surrogate pair turns into two question marks.
            for (size_t k = 0; k + 1 < u16.size(); k += 2) {
                unsigned cp = static_cast<unsigned char>(u16[k]) | (static_cast<unsigned char>(u16[k + 1]) << 8);
                out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
            }
            // Char is fixed width, padded with spaces or cut to size; VarChar is only ever cut.
            if (c.type == ColType::Char)
                out.resize(static_cast<size_t>(c.size), ' ');
            else if (out.size() > static_cast<size_t>(c.size))
                out.resize(static_cast<size_t>(c.size));
            U16(static_cast<uint16_t>(out.size()));
            Raw(out);
            return true;
        }
        case ColType::VarBinary: {
            if (isNull) {
                U16(0xFFFF);
                return true;
            }
            std::string b = v.kind == Value::Blob || v.kind == Value::Text ? v.s : asText();
            if (b.size() > static_cast<size_t>(c.size)) b.resize(static_cast<size_t>(c.size));
            U16(static_cast<uint16_t>(b.size()));
            Raw(b);
            return true;
        }
        case ColType::Variant: {
            if (isNull) {
                U32(0);
                return true;
            }
            if (v.kind == Value::Int) {
                // The length counts the base type byte, the property count byte and the 8-byte
                // integer. A length of 0 is taken by NULL above.
                U32(2 + 8);
                U8(0x7F);  // bigint base type
                U8(0);
                U64(static_cast<uint64_t>(v.i));
                return true;
            }
            std::string w = ToUtf16le(asText());
            if (w.size() > 8000) w.resize(8000);
            // The 7 property bytes are the 5-byte collation and the 2-byte maximum length, for
            // which the actual length is used. Empty text therefore has length 9 and cannot be
            // mistaken for NULL.
            U32(static_cast<uint32_t>(2 + 7 + w.size()));
            U8(0xE7);  // nvarchar base type
            U8(7);
            Raw({kCollation, 5});
            U16(static_cast<uint16_t>(w.size()));
            Raw(w);
            return true;
        }
    }
    return true;
}

bool TokenWriter::Row(const std::vector<ColumnDesc>& cols, const std::vector<Value>& row, std::string* why) {
    // Remembers where the row starts so that a failing value can take the whole row back out; the
    // buffer is then as it was, ready for an error message token.
    size_t mark = buf_.size();
    U8(0xD1);
    for (size_t i = 0; i < cols.size(); ++i) {
        // A row shorter than the column list is filled up with NULLs, and surplus values are
        // ignored, so the client gets one value for each announced column.
        if (!Encode(cols[i], i < row.size() ? row[i] : Value{}, why)) {
            buf_.resize(mark);
            return false;
        }
    }
    return true;
}

}  // namespace emu
