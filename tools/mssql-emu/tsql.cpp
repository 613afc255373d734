/*
 * Reads T-SQL text and rewrites its SELECT statements into SQL for the catalogue database, and
 * also supplies T-SQL's own rules for LIKE, string comparison, datetimes and code page loss. Text
 * goes through Tokenize, then SplitStatements, then TranslateSelect, which takes name and type
 * hints from the untouched tokens before it rewrites a copy and has an Emitter print it. The
 * printed SQL calls functions such as tsql_like, tsql_datetime and tsql_getdate, so the database
 * that runs it must know them. The date functions all parse through ConvertTsqlDateTime and
 * calculate on year, month, day and milliseconds of the day. Nothing changeable is kept between
 * calls.
 */
#include "tsql.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace emu {

namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 0x7F would be where char is signed.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one token without being decoded.
bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool IsIdentChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

// Decodes UTF-8 to code points (invalid bytes are taken one by one).
std::u32string Decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. C3 89 has length 2 and yields (0x03 <<
        // 6) | 0x09 = 0xC9.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken as a single byte, which keeps the
        // loop below from reading past the end.
        if (i + n > s.size()) n = 1;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Simple one-to-one case folding for Latin-1, Greek and Cyrillic capitals, which lie 32 below
// their small letters; other characters come back unchanged. TsqlLike and TsqlCompare both rely on
// it, so a change here shifts matching and ordering together.
char32_t Fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no small form.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x391 && c <= 0x3A9) return c + 32;  // Greek capitals
    if (c >= 0x410 && c <= 0x42F) return c + 32;  // Cyrillic capitals
    return c;
}

}  // namespace

// Compares without regard to case. Only unquoted identifiers can be keywords, so [select] or
// "select" stays a plain name in every test built on this.
bool IsKeyword(const Token& t, std::string_view kw) {
    if (t.kind != Token::Ident || t.text.size() != kw.size()) return false;
    for (size_t i = 0; i < kw.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(t.text[i])) != std::tolower(static_cast<unsigned char>(kw[i])))
            return false;
    }
    return true;
}

// Appends the tokens of s to out and returns nullopt, or returns the message for an unclosed
// comment or quote. On such an error, out keeps the tokens read up to that point. The order of the
// tests matters: comments are tried before punctuation, and the N prefix before identifiers,
// because each would otherwise be taken by the later test.
std::optional<std::string> Tokenize(std::string_view s, std::vector<Token>* out) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (s.substr(i, 2) == "/*") {
                    ++depth;
                    i += 2;
                } else if (s.substr(i, 2) == "*/") {
                    i += 2;
                    if (--depth == 0) break;
                } else
                    ++i;
            }
            if (depth != 0) return "Missing end comment mark '*/'.";
            continue;
        }
        bool national = false;
        // N'...' is the same literal with the national flag set. Tested any later, the N would
        // become an identifier of its own; WrapDateLiterals needs the flag to tell nvarchar from
        // varchar.
        if ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'') {
            ++i;
            c = '\'';
            national = true;
        }
        if (c == '\'') {
            std::string v;
            ++i;
            for (;;) {
                if (i >= n) return "Unclosed quotation mark after the character string '" + v + "'.";
                if (s[i] == '\'') {
                    // A doubled quote stands for one quote inside the literal, so 'it''s' is
                    // stored as it's. The token text is therefore unescaped and has to go through
                    // SqlQuote before it is printed again.
                    if (i + 1 < n && s[i + 1] == '\'') {
                        v.push_back('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                v.push_back(s[i++]);
            }
            out->push_back({Token::String, v, national});
            continue;
        }
        // Both bracketed and double-quoted text become quoted identifiers, with the closing
        // character doubled to stand for itself: [a]]b] is the name a]b.
        if (c == '[' || c == '"') {
            char close = c == '[' ? ']' : '"';
            std::string v;
            ++i;
            for (;;) {
                if (i >= n) return "Unclosed quotation mark after the character string '" + v + "'.";
                if (s[i] == close) {
                    if (i + 1 < n && s[i + 1] == close) {
                        v.push_back(close);
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                v.push_back(s[i++]);
            }
            out->push_back({Token::QuotedIdent, v});
            continue;
        }
        if (c == '@') {
            // '@' is itself an identifier character, so @@spid comes out as one token with both
            // signs in its text.
            size_t j = i + 1;
            while (j < n && IsIdentChar(static_cast<unsigned char>(s[j]))) ++j;
            out->push_back({Token::Variable, std::string(s.substr(i, j - i))});
            i = j;
            continue;
        }
        // A point starts a number only when a digit follows, so .5 is a number while the point in
        // a.b falls through to punctuation.
        if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            size_t j = i;
            if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
                j += 2;
                while (j < n && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
            } else {
                while (j < n && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
                if (j < n && (s[j] == 'e' || s[j] == 'E')) {
                    ++j;
                    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
                    while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
                }
            }
            out->push_back({Token::Number, std::string(s.substr(i, j - i))});
            i = j;
            continue;
        }
        if (IsIdentStart(c)) {
            size_t j = i;
            while (j < n && IsIdentChar(static_cast<unsigned char>(s[j]))) ++j;
            out->push_back({Token::Ident, std::string(s.substr(i, j - i))});
            i = j;
            continue;
        }
        // Two-character operators are matched before single characters; otherwise "<=" would reach
        // the Emitter as "<" and "=", printed with a space between them.
        static const char* two[] = {"<=", ">=", "<>", "!=", "!<", "!>", "||"};
        bool matched = false;
        for (auto* t : two) {
            if (s.substr(i, 2) == t) {
                out->push_back({Token::Punct, t});
                i += 2;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        out->push_back({Token::Punct, std::string(1, static_cast<char>(c))});
        ++i;
    }
    return std::nullopt;
}

// Cuts the tokens at semicolons outside parentheses and drops the semicolons. Empty statements are
// removed, so ";;" or an empty input gives an empty result.
std::vector<std::vector<Token>> SplitStatements(const std::vector<Token>& tokens) {
    std::vector<std::vector<Token>> out(1);
    int depth = 0;
    for (const auto& t : tokens) {
        if (t.kind == Token::Punct && t.text == "(") ++depth;
        if (t.kind == Token::Punct && t.text == ")") --depth;
        // Testing for depth <= 0 rather than 0 lets a stray ')' earlier in the batch leave later
        // semicolons working as separators.
        if (t.kind == Token::Punct && t.text == ";" && depth <= 0) {
            out.emplace_back();
            continue;
        }
        out.back().push_back(t);
    }
    std::erase_if(out, [](const auto& v) { return v.empty(); });
    return out;
}

// Matches the whole text against a LIKE pattern without regard to case. The pattern is first
// compiled into elements, then matched against code points, so '_' stands for one character and
// not one byte. A negative escape means there is no escape character. Unlike in TsqlCompare,
// trailing blanks count.
bool TsqlLike(std::string_view textUtf8, std::string_view patternUtf8, int escape) {
    std::u32string text = Decode(textUtf8), pat = Decode(patternUtf8);
    struct Elem {
        enum Kind { Lit, One, Any, Set } kind;
        char32_t c = 0;
        bool neg = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        Elem(Kind k, char32_t ch = 0) : kind(k), c(ch) {}
    };
    std::vector<Elem> el;
    for (size_t i = 0; i < pat.size(); ++i) {
        char32_t c = pat[i];
        // The character after the escape is taken literally, whatever it is. An escape that ends
        // the pattern has nothing to protect and goes through the branches below like any other
        // character.
        if (escape >= 0 && c == static_cast<char32_t>(escape) && i + 1 < pat.size()) {
            el.push_back({Elem::Lit, Fold(pat[++i])});
        } else if (c == '%') {
            // A run of '%' matches the same as one, so it is stored once.
            if (el.empty() || el.back().kind != Elem::Any) el.push_back({Elem::Any});
        } else if (c == '_') {
            el.push_back({Elem::One});
        } else if (c == '[') {
            // The search starts at i + 2 so that a class has at least one character and a ']'
            // right after the '[' belongs to it: "[]]" matches a single ']'. This also makes the
            // read of pat[i + 1] below valid.
            size_t close = pat.find(U']', i + 2);
            if (close == std::u32string::npos) return false;  // an unclosed class matches nothing
            Elem e(Elem::Set);
            size_t k = i + 1;
            if (pat[k] == '^') {
                e.neg = true;
                ++k;
            }
            for (; k < close; ++k) {
                char32_t a = Fold(pat[k]);
                // A '-' makes a range only with a character on both sides inside the class. In
                // "[a-]" the '-' has no right side, so both 'a' and '-' are stored as
                // one-character ranges.
                if (k + 2 < close && pat[k + 1] == '-') {
                    e.ranges.push_back({a, Fold(pat[k + 2])});
                    k += 2;
                } else {
                    e.ranges.push_back({a, a});
                }
            }
            el.push_back(e);
            i = close;
        } else {
            el.push_back({Elem::Lit, Fold(c)});
        }
    }
    auto one = [&](const Elem& e, char32_t ch) {
        // The pattern's characters were folded when it was compiled, so the text has to be folded
        // here too, or capitals in the text would not match.
        ch = Fold(ch);
        switch (e.kind) {
            case Elem::Lit:
                return e.c == ch;
            case Elem::One:
                return true;
            case Elem::Set: {
                bool in = std::any_of(e.ranges.begin(), e.ranges.end(),
                                      [&](auto r) { return ch >= r.first && ch <= r.second; });
                return in != e.neg;
            }
            default:
                return false;
        }
    };
    // Wildcard matching with backtracking to the last '%'.
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    // On a mismatch, the last '%' takes one more character and matching resumes after it. For
    // "%ab" on "aab", the first 'a' matches, the second fails against 'b', so the '%' takes one
    // character and "ab" then matches to the end. Going back to the last '%' alone is enough,
    // since an earlier one could gain nothing more.
    while (t < text.size()) {
        if (p < el.size() && el[p].kind == Elem::Any) {
            starP = p++;
            starT = t;
        } else if (p < el.size() && one(el[p], text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else
            return false;
    }
    while (p < el.size() && el[p].kind == Elem::Any) ++p;
    // Only '%' may be left over once the text is used up; any other remaining element would still
    // need a character.
    return p == el.size();
}

// Orders two strings as -1, 0 or 1, ignoring case and trailing blanks: "abc" equals "ABC  ". The
// order is that of the folded code points, not a language's collation order, and a string that is
// a prefix of the other comes first.
int TsqlCompare(std::string_view a, std::string_view b) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    std::u32string x = Decode(trim(a)), y = Decode(trim(b));
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        char32_t p = Fold(x[i]), q = Fold(y[i]);
        if (p != q) return p < q ? -1 : 1;
    }
    return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

// Turns T-SQL date text into "YYYY-MM-DD hh:mm:ss.mmm", or returns nullopt. The error number tells
// the failures apart: 241 for text of the wrong form or an impossible time of day, 242 for a
// well-formed date that is out of range. The date has to start with a four-digit year; the time is
// optional.
std::optional<std::string> ConvertTsqlDateTime(std::string_view s, std::string_view dateFormat, int* error) {
    int dummy = 0;
    // Callers that don't want the error number may pass null; writes then land in the dummy.
    int& err = error ? *error : dummy;
    // Set up front so that the early nullopt returns below report 241 without setting it
    // themselves.
    err = 241;  // the text does not have the form of a date
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty()) return "1900-01-01 00:00:00.000";
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    size_t i = 0;
    // Reads exactly len digits and moves i past them. On failure neither i nor the output changes.
    auto digits = [&](size_t len, int* out) {
        if (i + len > s.size()) return false;
        for (size_t k = 0; k < len; ++k)
            if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
        std::from_chars(s.data() + i, s.data() + i + len, *out);
        i += len;
        return true;
    };
    if (!digits(4, &y)) return std::nullopt;
    bool separated = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '/' || s[i] == '.')) {
        separated = true;
        char sep = s[i++];
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // Month and day may have one or two digits, but the separator must be the same both times:
        // 2024-1-5 passes and 2024-1/5 does not.
        if (i == start || i - start > 2 || i >= s.size() || s[i] != sep) return std::nullopt;
        std::from_chars(s.data() + start, s.data() + i, mo);
        start = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start || i - start > 2) return std::nullopt;
        std::from_chars(s.data() + start, s.data() + i, d);
    } else {
        // Without separators the form is YYYYMMDD, with both digits of month and day required. It
        // keeps that order under every date format, since the swap further down needs separated to
        // be set.
        if (!digits(2, &mo) || !digits(2, &d)) return std::nullopt;
    }
    bool iso = false;  // "YYYY-MM-DDThh:mm:ss": the same under every language
    if (i < s.size()) {
        if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
        iso = s[i] == 'T';
        ++i;
        while (i < s.size() && s[i] == ' ') ++i;
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // The hour may have one digit, but once a blank or 'T' follows the date, at least hours
        // and minutes are required.
        if (i == start || i - start > 2 || i >= s.size() || s[i] != ':') return std::nullopt;
        std::from_chars(s.data() + start, s.data() + i, h);
        ++i;
        if (!digits(2, &mi)) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!digits(2, &sec)) return std::nullopt;
            if (i < s.size() && s[i] == '.') {
                ++i;
                std::string frac;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) frac.push_back(s[i++]);
                if (frac.empty() || frac.size() > 3) return std::nullopt;
                // Pads on the right because the digits are a fraction: ".5" becomes "500", which
                // is 500 ms and not 5.
                frac.resize(3, '0');
                ms = std::atoi(frac.c_str());
            }
        }
        if (i != s.size()) return std::nullopt;
    }
    // A separated date with the year first is read year-day-month when the session's date
    // format puts the day before the month (dmy, ydm, dym), like a datetime conversion does.
    if (separated && !iso) {
        // Only the order of 'd' and 'm' in the format matters, not the place of 'y'. Under dmy,
        // 2024-01-15 is read as day 1 of month 15 and fails below with 242, while 2024-01-15T00:00
        // keeps its meaning. The swap has to come before the range check for that reason.
        std::string f = Lower(dateFormat);
        size_t dPos = f.find('d'), mPos = f.find('m');
        if (dPos != std::string::npos && mPos != std::string::npos && dPos < mPos) std::swap(mo, d);
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The tests run left to right, so mdays is indexed only once mo is known to be 1 to 12. The
    // last term adds a day for February in leap years.
    if (y < 1753 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap)) {
        err = 242;  // a date, but not one the type can hold
        return std::nullopt;
    }
    err = 0;
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, sec, ms);
    return std::string(buf);
}

// Reads year-month-day whatever the session's date format is, since "mdy" puts the month first and
// so causes no swap.
std::optional<std::string> ParseTsqlDateTime(std::string_view s) { return ConvertTsqlDateTime(s, "mdy", nullptr); }

// Replaces characters that code page 1252 can't hold with '?', as storing them in a varchar would.
// The result is still UTF-8, not 1252 bytes: a euro sign keeps its three bytes and a Greek omega
// becomes "?". Text for other code pages is returned unchanged.
std::string ToCodePage(std::string_view utf8, int codePage) {
    if (codePage != 1252) return std::string(utf8);
    // The characters of code page 1252 above Latin-1's printable range.
    static const std::set<char32_t> extra = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
                                             0x0160, 0x2039, 0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                             0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The same length rule as in Decode. The two must agree, because Decode is given just
        // these n bytes and its first code point decides for all of them.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + n > utf8.size()) n = 1;
        char32_t cp = Decode(utf8.substr(i, n)).front();
        bool kept = cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF) || extra.count(cp);
        if (kept)
            out.append(utf8.substr(i, n));
        else
            out.append(cp >= 0x10000 ? "??" : "?");  // one '?' per UTF-16 unit
        i += n;
    }
    return out;
}

namespace {

// A calendar date with the time of day as one number, so that the date arithmetic handles only
// days and milliseconds.
struct Civil {
    int64_t y, m, d, ms;  // ms of the day
};

// Days since 1970-01-01 in the Gregorian calendar, negative before it. Years are grouped into eras
// of 400, each with 146097 days. For 1970-01-01 the era is 4 and the day within it 135080, so
// 584388 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as part of the previous year, which puts the leap day at the very
    // end of a year, where it doesn't shift the other months.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Counts days from March 1: the formula gives 0 for March, 31 for April and 61 for May.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil; ms is passed through as the time of day and must already lie
// within one day.
Civil CivilFromDays(int64_t z, int64_t ms) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Finds the year within the era; the corrections take out the leap days, which would otherwise
    // push the last days of a leap year into the next.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d, ms};
}

// Parses through ParseTsqlDateTime, so text it rejects gives nullopt here too. On success the text
// has one fixed layout with seven numbers, which is why the sscanf result needs no check.
std::optional<Civil> ReadCivil(std::string_view s) {
    auto t = ParseTsqlDateTime(s);
    if (!t) return std::nullopt;
    Civil c{};
    int y, mo, d, h, mi, sec, ms;
    sscanf(t->c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &ms);
    c.y = y;
    c.m = mo;
    c.d = d;
    // For example, 13:05:02.250 becomes 47102250, which CivilText splits up again.
    c.ms = ((h * 60LL + mi) * 60 + sec) * 1000 + ms;
    return c;
}

// Prints the same layout as ConvertTsqlDateTime, so a result of DateAdd can be parsed again as
// input.
std::string CivilText(const Civil& c) {
    char buf[96];
    snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", static_cast<long long>(c.y),
             static_cast<long long>(c.m), static_cast<long long>(c.d), static_cast<long long>(c.ms / 3600000),
             static_cast<long long>(c.ms / 60000 % 60), static_cast<long long>(c.ms / 1000 % 60),
             static_cast<long long>(c.ms % 1000));
    return buf;
}

// Canonical date part: y, m, w, d, h, n, s, ms.
std::string Part(std::string_view p) {
    // Abbreviations and full names fall together here, in any case. Unknown parts give an empty
    // string, which DateAdd and DateDiff turn into nullopt.
    std::string s = Lower(p);
    if (s == "year" || s == "yy" || s == "yyyy") return "y";
    if (s == "month" || s == "mm" || s == "m") return "m";
    if (s == "week" || s == "wk" || s == "ww") return "w";
    // The input "y" means day of year in T-SQL and lands on "d", whereas the returned "y" stands
    // for the year. Passing a result through Part again would therefore change its meaning.
    if (s == "day" || s == "dd" || s == "d" || s == "dayofyear" || s == "dy" || s == "y") return "d";
    if (s == "hour" || s == "hh") return "h";
    if (s == "minute" || s == "mi" || s == "n") return "n";
    if (s == "second" || s == "ss" || s == "s") return "s";
    if (s == "millisecond" || s == "ms") return "ms";
    return "";
}

// Rounds towards minus infinity where '/' rounds towards zero: -1 by 7 gives -1, not 0. Dates
// before 1970 have negative day numbers and would otherwise land in the wrong day or week.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Adds n units to a date, n being negative to go back. Years and months are counted on the
// calendar, because their length varies; the other units have a fixed number of milliseconds. An
// unreadable date or unknown part gives nullopt.
std::optional<std::string> DateAdd(std::string_view part, int64_t n, std::string_view date) {
    auto c = ReadCivil(date);
    std::string p = Part(part);
    if (!c || p.empty()) return std::nullopt;
    if (p == "y" || p == "m") {
        // Months are counted from year 0 with January as 0, so carrying over a year is a plain
        // division. Month -1 from January 2024 is 24288 - 1 = 24287, which gives year 2023 and
        // month 12.
        int64_t months = c->y * 12 + (c->m - 1) + (p == "y" ? n * 12 : n);
        c->y = FloorDiv(months, 12);
        c->m = months - c->y * 12 + 1;
        static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (c->y % 4 == 0 && c->y % 100 != 0) || c->y % 400 == 0;
        // A day the target month doesn't have is pulled back to its last day: 2024-01-31 plus one
        // month is 2024-02-29. The time of day is kept.
        c->d = std::min<int64_t>(c->d, mdays[c->m - 1] + (c->m == 2 && leap));
        return CivilText(*c);
    }
    int64_t unit = p == "w"   ? 7 * 86400000LL
                   : p == "d" ? 86400000LL
                   : p == "h" ? 3600000LL
                   : p == "n" ? 60000LL
                   : p == "s" ? 1000LL
                              : 1LL;
    int64_t total = DaysFromCivil(c->y, c->m, c->d) * 86400000LL + c->ms + n * unit;
    // Floor division keeps the rest within 0 to 86399999 even before 1970. One hour before
    // 1970-01-01 00:00 is -3600000 ms, hence day -1 and 82800000 ms, which is 23:00 on 1969-12-31.
    int64_t days = FloorDiv(total, 86400000LL);
    return CivilText(CivilFromDays(days, total - days * 86400000LL));
}

// Counts the unit boundaries crossed between the two dates, not the full units elapsed: from
// 2023-12-31 to 2024-01-01 is one year, one month and one day. The result is negative when the
// second date is earlier.
std::optional<int64_t> DateDiff(std::string_view part, std::string_view from, std::string_view to) {
    auto a = ReadCivil(from), b = ReadCivil(to);
    std::string p = Part(part);
    if (!a || !b || p.empty()) return std::nullopt;
    if (p == "y") return b->y - a->y;
    if (p == "m") return (b->y * 12 + b->m) - (a->y * 12 + a->m);
    int64_t da = DaysFromCivil(a->y, a->m, a->d), db = DaysFromCivil(b->y, b->m, b->d);
    if (p == "d") return db - da;
    // Day 0 was a Thursday, so adding 4 makes each Sunday a multiple of 7. Sunday 2024-01-07 is
    // day 19729, and 19733 / 7 = 2819, while the Saturday before gives 2818, so one week is
    // counted.
    if (p == "w") return FloorDiv(db + 4, 7) - FloorDiv(da + 4, 7);  // weeks start on Sunday
    int64_t ta = da * 86400000LL + a->ms, tb = db * 86400000LL + b->ms;
    int64_t unit = p == "h" ? 3600000LL : p == "n" ? 60000LL : p == "s" ? 1000LL : 1LL;
    // Each time is cut down to its unit before subtracting, so 10:59 to 11:01 counts as one hour.
    return FloorDiv(tb, unit) - FloorDiv(ta, unit);
}

// Makes a literal by doubling the quotes inside, the reverse of what Tokenize does when it reads
// one: O'Brien becomes 'O''Brien'.
std::string SqlQuote(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r.push_back('\'');
        r.push_back(c);
    }
    r.push_back('\'');
    return r;
}

namespace {

// The counterpart of SqlQuote for names. Quoted this way, a name with points, '$' or a reserved
// word in it is read as one identifier.
std::string QuoteIdent(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"') r.push_back('"');
        r.push_back(c);
    }
    r.push_back('"');
    return r;
}

bool IsPunct(const Token& t, std::string_view p) { return t.kind == Token::Punct && t.text == p; }
bool IsName(const Token& t) { return t.kind == Token::Ident || t.kind == Token::QuotedIdent; }

// Compared against the lower-case last part of a name, without looking at the table it comes from.
// WrapDateLiterals converts literals for these columns alone, so a new datetime column has to be
// listed here too.
const std::set<std::string> kDateTimeColumns = {
    "backup_start_date", "backup_finish_date", "database_creation_date",  "expiration_date",
    "start_time",        "create_date",        "last_request_start_time", "login_time",
};

// Words the catalogue database reserves that T-SQL leaves free as names.
const std::set<std::string> kCatalogOnlyKeywords = {
    "abort",     "action",       "after",     "always",    "analyze",   "attach",    "autoincrement",
    "before",    "conflict",     "deferred",  "detach",    "do",        "each",      "exclude",
    "exclusive", "fail",         "filter",    "first",     "following", "generated", "glob",
    "groups",    "ignore",       "immediate", "indexed",   "initially", "instead",   "last",
    "limit",     "materialized", "no",        "nothing",   "notnull",   "nulls",     "others",
    "partition", "plan",         "pragma",    "preceding", "query",     "raise",     "range",
    "recursive", "regexp",       "reindex",   "release",   "rename",    "replace",   "returning",
    "row",       "rows",         "savepoint", "temp",      "temporary", "ties",      "unbounded",
    "vacuum",    "virtual",      "window",    "without",   "isnull",    "offset",    "key",
    "current",
};

// Index of the ')' matching the '(' at open, or npos.
size_t MatchParen(const std::vector<Token>& t, size_t open) {
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (IsPunct(t[i], "("))
            ++depth;
        else if (IsPunct(t[i], ")") && --depth == 0)
            return i;
    }
    return std::string::npos;
}

// Rewrites "a [NOT] LIKE b [ESCAPE c]" into "[NOT] tsql_like(a, b[, c])".
std::optional<SqlError> RewriteLike(std::vector<Token>& t) {
    for (size_t i = 0; i < t.size(); ++i) {
        // Works on tokens anywhere in the statement, subqueries included. A column written [like]
        // is a quoted name and isn't taken for the operator.
        if (!IsKeyword(t[i], "LIKE")) continue;
        bool neg = i > 0 && IsKeyword(t[i - 1], "NOT");
        size_t leftEnd = neg ? i - 1 : i;  // exclusive
        if (leftEnd == 0) return SqlError{156, 15, 1, "Incorrect syntax near the keyword 'LIKE'."};
        size_t start = leftEnd - 1;
        if (IsPunct(t[start], ")")) {
            int depth = 0;
            size_t k = start;
            // The match is tested before k == 0, so a '(' that is the very first token is still
            // found. The check on 0 also stops the unsigned k from wrapping around when there is
            // no match.
            for (;; --k) {
                if (IsPunct(t[k], ")"))
                    ++depth;
                else if (IsPunct(t[k], "(") && --depth == 0)
                    break;
                if (k == 0) return SqlError{102, 15, 1, "Incorrect syntax near ')'."};
            }
            start = k;
            if (start > 0 && t[start - 1].kind == Token::Ident) --start;
        }
        while (start >= 2 && IsPunct(t[start - 1], ".") && IsName(t[start - 2])) start -= 2;
        size_t r = i + 1;
        if (r >= t.size()) return SqlError{102, 15, 1, "Incorrect syntax near 'LIKE'."};
        size_t rEnd = r + 1;
        if (IsPunct(t[r], "(")) {
            rEnd = MatchParen(t, r) + 1;
        } else if (IsName(t[r])) {
            while (rEnd + 1 < t.size() && IsPunct(t[rEnd], ".") && IsName(t[rEnd + 1])) rEnd += 2;
            if (rEnd < t.size() && IsPunct(t[rEnd], "(")) rEnd = MatchParen(t, rEnd) + 1;
        }
        // MatchParen returns npos for an unclosed '(', and adding 1 wraps that to 0, which is how
        // a missing ')' shows up here.
        if (rEnd == 0 || rEnd > t.size()) return SqlError{102, 15, 1, "Incorrect syntax near 'LIKE'."};
        std::vector<Token> esc;
        size_t after = rEnd;
        if (after + 1 < t.size() && IsKeyword(t[after], "ESCAPE")) {
            esc.push_back(t[after + 1]);
            after += 2;
        }
        std::vector<Token> repl;
        if (neg) repl.push_back({Token::Ident, "NOT"});
        repl.push_back({Token::Ident, "tsql_like"});
        repl.push_back({Token::Punct, "("});
        repl.insert(repl.end(), t.begin() + static_cast<long>(start), t.begin() + static_cast<long>(leftEnd));
        repl.push_back({Token::Punct, ","});
        repl.insert(repl.end(), t.begin() + static_cast<long>(r), t.begin() + static_cast<long>(rEnd));
        if (!esc.empty()) {
            repl.push_back({Token::Punct, ","});
            repl.push_back(esc[0]);
        }
        repl.push_back({Token::Punct, ")"});
        // Both operands were copied into repl before this erase, which removes everything from the
        // left operand to the end of the right one or of ESCAPE.
        t.erase(t.begin() + static_cast<long>(start), t.begin() + static_cast<long>(after));
        t.insert(t.begin() + static_cast<long>(start), repl.begin(), repl.end());
        // Continues after the new call. For "a NOT LIKE b" the seven tokens NOT tsql_like ( a , b
        // ) replace four at index 0, and i ends up on the ')' at 6.
        i = start + repl.size() - 1;
    }
    return std::nullopt;
}

bool IsComparison(const Token& t) {
    static const std::set<std::string> ops = {"=", "<", ">", "<=", ">=", "<>", "!=", "!<", "!>"};
    return t.kind == Token::Punct && ops.count(t.text);
}

// A string literal compared with a datetime column is converted like the server converts it.
void WrapDateLiterals(std::vector<Token>& t, const std::string& dateFormat) {
    for (size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind != Token::String) continue;
        bool dt = false;
        // A column on the left is recognised by the token just before the operator, which is the
        // last part of a dotted name. On the right, the name has to be followed to its end first.
        if (k >= 2 && IsComparison(t[k - 1]) && IsName(t[k - 2]) && kDateTimeColumns.count(Lower(t[k - 2].text)))
            dt = true;
        if (k + 2 < t.size() && IsComparison(t[k + 1]) && IsName(t[k + 2])) {
            size_t e = k + 2;
            while (e + 2 < t.size() && IsPunct(t[e + 1], ".") && IsName(t[e + 2])) e += 2;
            if (kDateTimeColumns.count(Lower(t[e].text))) dt = true;
        }
        if (!dt) continue;
        // The literal has to be copied before its place is overwritten with the function name.
        Token lit = t[k];
        t[k] = {Token::Ident, "tsql_datetime"};
        // The session's date format and the literal's type go along: both shape the conversion.
        t.insert(t.begin() + static_cast<long>(k) + 1, {{Token::Punct, "("},
                                                        lit,
                                                        {Token::Punct, ","},
                                                        {Token::String, dateFormat},
                                                        {Token::Punct, ","},
                                                        {Token::String, lit.national ? "nvarchar" : "varchar"},
                                                        {Token::Punct, ")"}});
        // Steps over the seven inserted tokens, two of which are string literals themselves.
        k += 7;
    }
}

// Maps a table name of up to three parts to the table that stands for it in the catalogue, or
// returns nullopt if it isn't one of those known here. Without a database part the current one
// counts, so a bare backupset resolves only while msdb is current, but msdb..backupset does so
// anywhere. The sys views resolve under any database.
std::optional<std::string> ResolveObject(const std::vector<std::string>& parts, const TranslateContext& ctx) {
    size_t n = parts.size();
    if (n == 0 || n > 3) return std::nullopt;
    std::string name = Lower(parts[n - 1]);
    std::string schema = n >= 2 ? Lower(parts[n - 2]) : "";
    std::string db = n >= 3 ? Lower(parts[n - 3]) : "";
    if (db.empty()) db = Lower(ctx.currentDb);
    if (schema == "sys" && (name == "databases" || name == "dm_exec_requests")) return QuoteIdent("sys$" + name);
    if ((schema.empty() || schema == "dbo") && db == "msdb" &&
        (name == "backupset" || name == "backupmediafamily" || name == "backupmediaset"))
        return name;
    return std::nullopt;
}

std::string JoinName(const std::vector<std::string>& parts) {
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r += ".";
        r += parts[i];
    }
    return r;
}

// Prints a range of tokens as SQL in one pass from left to right, appending to out_. LIKE and date
// literals must already be rewritten, since the pass doesn't go back over what it has printed. A
// successful Run moves out_ to the caller, so one Emitter serves one Run.
class Emitter {
public:
    Emitter(const std::vector<Token>& t, const TranslateContext& ctx) : t_(t), ctx_(ctx) {}

    // Translates the tokens from from up to, but not including, to. Output is written only on
    // success; otherwise the error to send to the client is returned.
    std::optional<SqlError> Run(size_t from, size_t to, std::string* out) {
        // TOP stands at the start of a SELECT but LIMIT at its end, so the count waits here until
        // then. "(SELECT TOP 1 name FROM sys.databases)" comes out as ( SELECT name FROM
        // "sys$databases" LIMIT 1 ).
        std::vector<std::optional<std::string>> limits(1);
        for (size_t i = from; i < to; ++i) {
            const Token& k = t_[i];
            if (IsPunct(k, "(")) {
                limits.emplace_back();
                Put("(");
                continue;
            }
            if (IsPunct(k, ")")) {
                // The bottom entry belongs to the statement itself and is not popped, so
                // limits.front() stays valid at the end even if there are more ')' than '('.
                if (limits.size() > 1) {
                    if (limits.back()) Put("LIMIT " + *limits.back());
                    limits.pop_back();
                }
                Put(")");
                continue;
            }
            if (IsKeyword(k, "SELECT")) {
                Put("SELECT");
                size_t j = i + 1;
                if (j < to && (IsKeyword(t_[j], "DISTINCT") || IsKeyword(t_[j], "ALL"))) Put(t_[j++].text);
                if (j < to && IsKeyword(t_[j], "TOP")) {
                    ++j;
                    std::string n;
                    if (j + 2 < to && IsPunct(t_[j], "(") && t_[j + 1].kind == Token::Number &&
                        IsPunct(t_[j + 2], ")")) {
                        n = t_[j + 1].text;
                        j += 3;
                    } else if (j < to && t_[j].kind == Token::Number) {
                        n = t_[j++].text;
                    } else {
                        return SqlError{102, 15, 1, "Incorrect syntax near 'TOP'."};
                    }
                    if (j < to && (IsKeyword(t_[j], "PERCENT") || IsKeyword(t_[j], "WITH")))
                        return SqlError{102, 15, 1, "Incorrect syntax near '" + t_[j].text + "'."};
                    limits.back() = n;
                }
                // The loop's own increment moves on to j. Here and below, i is left on the last
                // token used up, not on the next one.
                i = j - 1;
                continue;
            }
            if ((IsKeyword(k, "CROSS") || IsKeyword(k, "OUTER")) && i + 1 < to && IsKeyword(t_[i + 1], "APPLY")) {
                auto err = Apply(i, to, IsKeyword(k, "OUTER"), &i);
                if (err) return err;
                continue;
            }
            if (IsKeyword(k, "WITH") && i + 2 < to && IsPunct(t_[i + 1], "(") &&
                (IsKeyword(t_[i + 2], "NOLOCK") || IsKeyword(t_[i + 2], "READUNCOMMITTED"))) {
                i = MatchParen(t_, i + 1);  // table hints change nothing here
                if (i == std::string::npos) return SqlError{102, 15, 1, "Incorrect syntax near 'WITH'."};
                continue;
            }
            if (k.kind == Token::String) {
                Put(SqlQuote(k.text));
                continue;
            }
            if (k.kind == Token::Number) {
                Put(k.text);
                continue;
            }
            if (k.kind == Token::Variable) {
                // The known @@ values are printed as constants from the context. Other variables
                // are refused as undeclared.
                std::string v = Lower(k.text);
                if (v == "@@version")
                    Put(SqlQuote(ctx_.version));
                else if (v == "@@spid")
                    Put(std::to_string(ctx_.sessionId));
                else if (v == "@@servername")
                    Put(SqlQuote(ctx_.serverName));
                else if (v == "@@trancount" || v == "@@rowcount" || v == "@@error")
                    Put("0");
                else
                    return SqlError{137, 15, 2, "Must declare the scalar variable \"" + k.text + "\"."};
                continue;
            }
            if (k.kind == Token::Punct) {
                // T-SQL's "not less than" and "not greater than" become the plain operators they
                // are equal to.
                if (k.text == "!<")
                    Put(">=");
                else if (k.text == "!>")
                    Put("<=");
                else if (k.text == ";")
                    continue;
                else
                    Put(k.text);
                continue;
            }
            // A name, possibly multi-part.
            std::vector<std::string> parts{k.text};
            bool anyQuoted = k.kind == Token::QuotedIdent;
            size_t j = i + 1;
            while (j < to && IsPunct(t_[j], ".")) {
                if (j + 1 < to && IsName(t_[j + 1])) {
                    anyQuoted |= t_[j + 1].kind == Token::QuotedIdent;
                    parts.push_back(t_[j + 1].text);
                    j += 2;
                } else if (j + 1 < to && IsPunct(t_[j + 1], ".")) {
                    // An omitted part, as in msdb..backupset, is kept as an empty string so that
                    // the database stays third from the end, where ResolveObject looks for it.
                    parts.push_back("");
                    j += 1;
                } else if (j + 1 < to && IsPunct(t_[j + 1], "*")) {
                    // In b.* the point and the star are left for the loop to print as punctuation
                    // after the name.
                    break;
                } else {
                    return SqlError{102, 15, 1, "Incorrect syntax near '.'."};
                }
            }
            bool call = j < to && IsPunct(t_[j], "(");
            if (call) {
                std::string fn = Lower(JoinName(parts));
                if (fn == "getdate" || fn == "sysdatetime" || fn == "current_timestamp") {
                    Put("tsql_getdate");
                } else if (fn == "getutcdate" || fn == "sysutcdatetime") {
                    Put("tsql_getutcdate");
                } else if (fn == "db_name" && j + 1 < to && IsPunct(t_[j + 1], ")")) {
                    Put(SqlQuote(ctx_.currentDb));
                    // Skips the empty parentheses too, because the whole call has been replaced by
                    // a literal.
                    i = j + 1;
                    continue;
                } else if ((fn == "dateadd" || fn == "datediff") && j + 2 < to && t_[j + 1].kind == Token::Ident &&
                           IsPunct(t_[j + 2], ",")) {
                    // The date part is a keyword in T-SQL; the function takes it as text.
                    Put("tsql_" + fn + "(" + SqlQuote(Lower(t_[j + 1].text)) + ",");
                    i = j + 2;
                    continue;
                } else if (fn == "serverproperty") {
                    Put("tsql_serverproperty");
                } else if (fn == "isnull") {
                    Put("ifnull");
                } else if (fn == "len") {
                    Put("length");
                } else if (fn == "count_big") {
                    Put("count");
                } else if (fn == "sys.dm_exec_sql_text") {
                    return SqlError{208, 16, 1, "Invalid object name 'sys.dm_exec_sql_text'."};
                } else {
                    // Keywords in front of a parenthesis, such as IN or AND, also come through
                    // here and have to stay unquoted. The list of reserved words isn't consulted,
                    // so REPLACE(...) remains a function call.
                    Put(QuoteParts(parts, !anyQuoted));
                }
                i = j - 1;
                continue;
            }
            if (parts.size() == 1 && !anyQuoted && IsKeyword(k, "CURRENT_TIMESTAMP")) {
                Put("tsql_getdate()");
                continue;
            }
            // The check against from keeps the look back inside this range, which for an APPLY
            // argument starts in the middle of the statement.
            bool fromContext = i > from && (IsKeyword(t_[i - 1], "FROM") || IsKeyword(t_[i - 1], "JOIN"));
            if (fromContext || parts.size() >= 2) {
                if (auto obj = ResolveObject(parts, ctx_)) {
                    Put(*obj);
                    i = j - 1;
                    continue;
                }
                std::string first = Lower(parts[0]);
                // A two-part name such as b.name is taken as alias and column unless its first
                // part is a known database or schema. After FROM or JOIN, or with three parts, it
                // is taken as an object.
                bool objectLike = fromContext || parts.size() >= 3 || first == "msdb" || first == "master" ||
                                  first == "tempdb" || first == "model" || first == "sys" || first == "dbo";
                if (objectLike) {
                    // Unknown object: let the database report it under the name it was given.
                    Put(QuoteIdent(JoinName(parts)));
                    i = j - 1;
                    continue;
                }
            }
            bool bare = !anyQuoted;
            if (bare) {
                // Keywords such as WHERE reach this point as ordinary identifiers and must be
                // printed bare. A name from the list, such as a column called plan, gets every
                // part quoted so that the catalogue database doesn't read it as its own keyword.
                for (const auto& p : parts) bare = bare && !kCatalogOnlyKeywords.count(Lower(p));
            }
            Put(QuoteParts(parts, bare));
            i = j - 1;
        }
        if (limits.front()) Put("LIMIT " + *limits.front());
        *out = std::move(out_);
        return std::nullopt;
    }

private:
    std::string QuoteParts(const std::vector<std::string>& parts, bool bare) {
        std::string r;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) r += ".";
            r += bare ? parts[i] : QuoteIdent(parts[i]);
        }
        return r;
    }

    // CROSS|OUTER APPLY sys.dm_exec_sql_text(expr) [AS] alias
    std::optional<SqlError> Apply(size_t i, size_t to, bool outer, size_t* last) {
        // Becomes a join on the handle: CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) AS t gives
        // JOIN "sys$dm_exec_sql_text" AS "t" ON "t".sql_handle = (r.sql_handle). OUTER gives a
        // LEFT JOIN, which keeps rows without a text. The index of the last token used goes back
        // through last.
        size_t j = i + 2;
        std::vector<std::string> parts;
        while (j < to && IsName(t_[j])) {
            parts.push_back(t_[j].text);
            ++j;
            if (j < to && IsPunct(t_[j], "."))
                ++j;
            else
                break;
        }
        if (j >= to || !IsPunct(t_[j], "(")) return SqlError{102, 15, 1, "Incorrect syntax near 'APPLY'."};
        size_t close = MatchParen(t_, j);
        if (close == std::string::npos || close >= to) return SqlError{102, 15, 1, "Incorrect syntax near '('."};
        std::string fn = Lower(JoinName(parts));
        if (fn != "sys.dm_exec_sql_text" && fn != "master.sys.dm_exec_sql_text" && fn != "msdb.sys.dm_exec_sql_text")
            return SqlError{208, 16, 1, "Invalid object name '" + JoinName(parts) + "'."};
        std::string arg;
        // The argument needs an Emitter of its own, because out_ already holds the first part of
        // the statement.
        Emitter sub(t_, ctx_);
        if (auto err = sub.Run(j + 1, close, &arg)) return err;
        size_t k = close + 1;
        if (k < to && IsKeyword(t_[k], "AS")) ++k;
        std::string alias;
        static const std::set<std::string> stop = {"where", "join",  "inner", "left",   "cross", "outer",
                                                   "order", "group", "on",    "having", "union"};
        // AS is optional, so the next word may be an alias or the start of the next clause; the
        // stop list tells them apart. A quoted name is taken as an alias even if it spells one of
        // those words.
        if (k < to && IsName(t_[k]) && !(t_[k].kind == Token::Ident && stop.count(Lower(t_[k].text)))) {
            alias = t_[k].text;
            ++k;
        }
        std::string table = QuoteIdent("sys$dm_exec_sql_text");
        std::string ref = alias.empty() ? table : QuoteIdent(alias);
        Put(std::string(outer ? "LEFT JOIN " : "JOIN ") + table + (alias.empty() ? "" : " AS " + ref) + " ON " + ref +
            ".sql_handle = (" + arg + ")");
        *last = k - 1;
        return std::nullopt;
    }

    void Put(const std::string& s) {
        // The blank between pieces keeps neighbouring words from running together, so callers
        // needn't add any.
        if (!out_.empty()) out_.push_back(' ');
        out_ += s;
    }

    // Both are references, so the token vector and the context must outlive the Emitter.
    const std::vector<Token>& t_;
    const TranslateContext& ctx_;
    std::string out_;
};

// Works out the type of a select item from the shape of its expression, or returns nullopt when
// the shape doesn't tell. It goes by the T-SQL function names, so it has to see the tokens before
// they are rewritten.
std::optional<ColumnDesc> HintType(const std::vector<Token>& e) {
    if (e.empty()) return std::nullopt;
    auto simple = [](ColType t, int size = 0) {
        ColumnDesc c;
        c.type = t;
        c.size = size;
        return c;
    };
    const Token& f = e[0];
    if (f.kind == Token::Variable) {
        std::string v = Lower(f.text);
        if (v == "@@spid" || v == "@@trancount" || v == "@@rowcount" || v == "@@error") return simple(ColType::Int);
        return simple(ColType::NVarChar, 300);
    }
    if (e.size() == 1 && f.kind == Token::Number) {
        // Up to nine digits fit an int in any case, the largest being 999999999. Longer numbers
        // and those with a point or exponent get no hint.
        if (f.text.find_first_of(".eE") == std::string::npos && f.text.size() < 10) return simple(ColType::Int);
        return std::nullopt;
    }
    if (e.size() == 1 && f.kind == Token::String)
        return simple(ColType::VarChar, std::max<int>(1, static_cast<int>(f.text.size())));
    if (f.kind != Token::Ident) return std::nullopt;
    std::string fn = Lower(f.text);
    bool call = e.size() >= 2 && IsPunct(e[1], "(");
    if (IsKeyword(f, "CURRENT_TIMESTAMP")) return simple(ColType::DateTime);
    if (!call) return std::nullopt;
    // The call's type holds only if its ')' is the last token: count(*) is an int, but count(*) +
    // 1 gets no hint.
    if (MatchParen(e, 1) != e.size() - 1) return std::nullopt;  // the call is only part of the expression
    if (fn == "count") return simple(ColType::Int);
    if (fn == "count_big") return simple(ColType::BigInt);
    if (fn == "getdate" || fn == "sysdatetime" || fn == "getutcdate" || fn == "sysutcdatetime")
        return simple(ColType::DateTime);
    if (fn == "serverproperty") return simple(ColType::Variant);
    if (fn == "dateadd") return simple(ColType::DateTime);
    if (fn == "datediff") return simple(ColType::Int);
    if (fn == "db_name") return simple(ColType::NVarChar, 128);
    if (fn == "cast") {
        // Searches from the back so that the outer AS is found first. In CAST(CAST(x AS int) AS
        // varchar(10)), the tokens after it are joined to "varchar(10)" for ParseDeclType.
        for (size_t k = e.size() - 2; k > 1; --k) {
            if (IsKeyword(e[k], "AS")) {
                std::string decl;
                for (size_t m = k + 1; m + 1 < e.size(); ++m) decl += e[m].text;
                return ParseDeclType(decl);
            }
        }
    }
    return std::nullopt;
}

// Reads the top-level select list: output names and types the server would derive.
std::vector<SelectItemHint> ReadSelectList(const std::vector<Token>& t) {
    // Returns one hint per item in select-list order, or none at all if the statement isn't a
    // SELECT or has an empty or star item, because the hints could then no longer be matched to
    // columns by position.
    size_t i = 0;
    if (t.empty() || !IsKeyword(t[0], "SELECT")) return {};
    ++i;
    if (i < t.size() && (IsKeyword(t[i], "DISTINCT") || IsKeyword(t[i], "ALL"))) ++i;
    if (i < t.size() && IsKeyword(t[i], "TOP")) {
        ++i;
        if (i < t.size() && IsPunct(t[i], "("))
            i += 3;
        else
            ++i;
    }
    static const std::set<std::string> ends = {"from", "where", "group", "order", "having", "union", "into"};
    std::vector<std::vector<Token>> items(1);
    int depth = 0;
    for (; i < t.size(); ++i) {
        if (IsPunct(t[i], "(")) ++depth;
        if (IsPunct(t[i], ")")) --depth;
        // Looks at clause words outside parentheses only, so the FROM of a subquery in the list
        // doesn't end it. Commas inside a call are kept with their item for the same reason.
        if (depth == 0 && t[i].kind == Token::Ident && ends.count(Lower(t[i].text))) break;
        if (depth == 0 && IsPunct(t[i], ",")) {
            items.emplace_back();
            continue;
        }
        items.back().push_back(t[i]);
    }
    std::vector<SelectItemHint> out;
    for (auto& it : items) {
        if (it.empty()) return {};
        if (IsPunct(it.back(), "*")) return {};  // star: the database names the columns
        SelectItemHint h;
        std::vector<Token> expr = it;
        size_t n = it.size();
        // Three ways to name a column are tried in turn: "expr AS name", "name = expr" and "expr
        // name". The name is cut off so that HintType sees the expression alone.
        if (n >= 3 && IsKeyword(it[n - 2], "AS") && (IsName(it[n - 1]) || it[n - 1].kind == Token::String)) {
            h.name = it[n - 1].text;
            expr.resize(n - 2);
        } else if (n >= 3 && IsName(it[0]) && IsPunct(it[1], "=")) {
            h.name = it[0].text;
            expr.erase(expr.begin(), expr.begin() + 2);
        } else if (n >= 2 && IsName(it[n - 1]) && !IsPunct(it[n - 2], ".") &&
                   (IsName(it[n - 2]) || IsPunct(it[n - 2], ")") || it[n - 2].kind == Token::Number ||
                    it[n - 2].kind == Token::String)) {
            h.name = it[n - 1].text;
            expr.resize(n - 1);
        }
        // A column reference has names at even positions and points at odd ones, so its length is
        // odd: b.name has three tokens. Without an alias it takes its last part as the name.
        // CURRENT_TIMESTAMP looks the same but is a function, so it is excluded.
        bool chain = !expr.empty() && IsName(expr[0]);
        for (size_t k = 1; chain && k < expr.size(); ++k) {
            chain = (k % 2 == 1) ? IsPunct(expr[k], ".") : IsName(expr[k]);
        }
        chain = chain && expr.size() % 2 == 1 && !IsKeyword(expr[0], "CURRENT_TIMESTAMP");
        if (chain) {
            h.isColumnRef = true;
            if (h.name.empty()) h.name = expr.back().text;
        }
        h.type = HintType(expr);
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace

std::optional<SqlError> TranslateSelect(const std::vector<Token>& stmt, const TranslateContext& ctx, Translation* out) {
    // Taken from stmt and not from the rewritten copy, where names such as tsql_datetime would
    // hide the original expressions. The items are filled in even if the translation fails
    // afterwards.
    out->items = ReadSelectList(stmt);
    std::vector<Token> t = stmt;
    // Both rewrites have to be done before the Emitter is run, as it holds a reference to t and
    // prints what it finds there.
    if (auto err = RewriteLike(t)) return err;
    WrapDateLiterals(t, ctx.dateFormat);
    Emitter em(t, ctx);
    return em.Run(0, t.size(), &out->sql);
}

}  // namespace emu
