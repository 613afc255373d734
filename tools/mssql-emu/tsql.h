// The T-SQL dialect the emulator understands: tokens, LIKE patterns, date literals and the
// translation of a SELECT into SQLite's dialect against the catalogue tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tds.h"

namespace emu {

struct Token {
    enum Kind { Ident, QuotedIdent, String, Number, Punct, Variable } kind;
    std::string text;       // identifier value (unquoted), string value (unescaped), or the literal text
    bool national = false;  // a string written N'...': Unicode, whatever the server's code page
};

// Splits T-SQL into tokens, dropping white space and comments. Returns an error text on an
// unterminated literal or identifier.
std::optional<std::string> Tokenize(std::string_view sql, std::vector<Token>* out);

// Splits a batch at top-level semicolons into statements (token lists).
std::vector<std::vector<Token>> SplitStatements(const std::vector<Token>& tokens);

bool IsKeyword(const Token& t, std::string_view kw);  // case-insensitive identifier match

// T-SQL LIKE: % _ [abc] [a-z] [^x], case-insensitive like the default collation.
bool TsqlLike(std::string_view text, std::string_view pattern, int escape = -1);

// Case-insensitive, trailing-space-insensitive comparison (the default collation's equality).
int TsqlCompare(std::string_view a, std::string_view b);

// DATEADD and DATEDIFF on "YYYY-MM-DD HH:MM:SS.fff" texts; nullopt for an unknown date part.
std::optional<std::string> DateAdd(std::string_view part, int64_t n, std::string_view date);
std::optional<int64_t> DateDiff(std::string_view part, std::string_view from, std::string_view to);

// Converts a T-SQL date/time literal to "YYYY-MM-DD HH:MM:SS.fff"; nullopt when it is no date.
// Reads a year-first date as year-month-day (the us_english date format mdy).
std::optional<std::string> ParseTsqlDateTime(std::string_view text);
// The same under a session's date format (mdy, dmy, ymd, ydm, myd, dym), as a conversion to
// datetime reads it: a year-first date with separators is year-day-month when the format puts
// the day before the month, except in the ISO 8601 form with a T before the time. On failure
// *error is 241 (not a date) or 242 (a date out of range, such as month 13).
std::optional<std::string> ConvertTsqlDateTime(std::string_view text, std::string_view dateFormat, int* error);

// A non-Unicode literal as the server holds it under a default collation of that code page:
// characters outside it become '?'. Code page 1252 is known; any other keeps the text.
std::string ToCodePage(std::string_view utf8, int codePage);

struct TranslateContext {
    std::string currentDb;  // database of the session (name resolution of one- and two-part names)
    int sessionId = 0;
    std::string serverName;
    std::string version;
    std::string dateFormat = "mdy";  // the session's SET DATEFORMAT (from its language)
};

struct SelectItemHint {
    std::string name;  // output column name ("" for an unnamed expression)
    std::optional<ColumnDesc> type;
    bool isColumnRef = false;
};

struct Translation {
    std::string sql;
    std::vector<SelectItemHint> items;  // top-level select list, when it could be read
};

struct SqlError {
    int number;
    int cls;
    int state;
    std::string message;
};

// Translates one SELECT statement.
std::optional<SqlError> TranslateSelect(const std::vector<Token>& stmt, const TranslateContext& ctx, Translation* out);

// Writes a string as a SQLite literal.
std::string SqlQuote(std::string_view s);

}  // namespace emu
