// The emulator's own statements (EMU ADD DATABASE, EMU SET ..., EMU RECORD BACKUP, EMU FAIL ...):
// a table from the statement's two leading words to its handler.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "session_internal.h"

namespace emu {

namespace {

SqlError NotADate() {
    return SqlError{241, 16, 1, "Conversion failed when converting date and/or time from character string."};
}

// The words give 1, 2 and 3; a number is passed on without a range check here. An empty result
// makes the caller report a syntax error.
std::optional<int> ParseRecovery(Cursor& c) {
    if (c.Kw("FULL")) return 1;
    if (c.Kw("BULK_LOGGED")) return 2;
    if (c.Kw("SIMPLE")) return 3;
    if (auto n = c.Int()) return static_cast<int>(*n);
    return std::nullopt;
}

// Each nonzero number means on. Callers must test whether the optional is set, not its value,
// since OFF is a valid answer that holds false.
std::optional<bool> ParseOnOff(Cursor& c) {
    if (c.Kw("ON")) return true;
    if (c.Kw("OFF")) return false;
    if (auto n = c.Int()) return *n != 0;
    return std::nullopt;
}

// Milliseconds since the epoch of a "YYYY-MM-DD HH:MM:SS.fff" local time.
int64_t LocalTimeMs(const std::string& dateTime) {
    // Zeroed fields and ms = 0 stand for whatever the text leaves out, so a time without a
    // fraction gets 0 milliseconds.
    std::tm tm{};
    int ms = 0;
    sscanf(dateTime.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
           &tm.tm_sec, &ms);
    // struct tm counts years from 1900 and months from 0: 2024-03-05 becomes tm_year 124 and
    // tm_mon 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // With -1 mktime works out itself whether daylight saving applies on that date; a fixed 0
    // would move summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm)) * 1000 + ms;
}

// The options after EMU RECORD BACKUP ... TO devices: START, FINISH, SIZE, DEVICE_TYPE, COPY_ONLY
// and COMPRESSION, in any order.
std::optional<SqlError> ParseRecordOptions(Cursor& c, BackupRecord* rec) {
    // There are no separators between options, and a repeated one overwrites the earlier value.
    // The record is filled along the way, so after an error it is incomplete and must not be used.
    while (!c.End()) {
        // Only peeks, because the same branch serves both words and still has to find out which
        // one it is; the Name() call below then steps over it.
        if (c.Peek() && (IsKeyword(*c.Peek(), "START") || IsKeyword(*c.Peek(), "FINISH"))) {
            bool isStart = IsKeyword(*c.Peek(), "START");
            c.Name();
            // Only FINISH takes NULL, for a backup that never ended. START NULL falls through to
            // the string check and is a syntax error.
            if (!isStart && c.Kw("NULL")) {
                rec->unfinished = true;
                continue;
            }
            auto lit = c.String();
            if (!lit) return c.SyntaxHere();
            auto d = ParseTsqlDateTime(*lit);
            if (!d) return NotADate();
            (isStart ? rec->start : rec->finish) = *d;
        } else if (c.Kw("SIZE")) {
            auto n = c.Int();
            if (!n || *n < 0) return c.SyntaxHere();
            rec->size = *n;
        } else if (c.Kw("DEVICE_TYPE")) {
            auto n = c.Int();
            if (!n) return c.SyntaxHere();
            // This replaces the number ParseDisks took from the device keyword: TO DISK = 'x'
            // DEVICE_TYPE 7 is recorded as 7, not 2.
            rec->deviceType = static_cast<int>(*n);
        } else if (c.Kw("COPY_ONLY")) {
            rec->copyOnly = true;
        } else if (c.Kw("COMPRESSION")) {
            rec->compressed = true;
        } else {
            return c.SyntaxHere();
        }
    }
    return std::nullopt;
}

// The options after EMU FAIL NEXT [count]: ERROR, SEVERITY, STATE, MESSAGE (required) and MATCHING.
std::optional<SqlError> ParseFailOptions(Cursor& c, FailRule* rule) {
    // Kept apart from the text itself, so that MESSAGE '' counts as given while a missing MESSAGE
    // does not.
    bool haveMsg = false;
    while (!c.End()) {
        if (c.Kw("ERROR")) {
            auto n = c.Int();
            if (!n) return c.SyntaxHere();
            rule->error.number = static_cast<int>(*n);
        } else if (c.Kw("SEVERITY")) {
            auto n = c.Int();
            // Severities of 10 and below are informational in SQL Server, so a failure has to
            // start at 11.
            if (!n || *n < 11 || *n > 25) return c.SyntaxHere();
            rule->error.cls = static_cast<int>(*n);
        } else if (c.Kw("STATE")) {
            auto n = c.Int();
            // Session::Errors sends the state as a single byte; 256 would arrive as 0.
            if (!n || *n < 0 || *n > 255) return c.SyntaxHere();
            rule->error.state = static_cast<int>(*n);
        } else if (c.Kw("MESSAGE")) {
            auto m = c.String();
            if (!m) return c.SyntaxHere();
            rule->error.message = *m;
            haveMsg = true;
        } else if (c.Kw("MATCHING")) {
            auto m = c.String();
            if (!m) return c.SyntaxHere();
            rule->pattern = *m;
        } else {
            return c.SyntaxHere();
        }
    }
    // The count was stored in the rule before this function ran, so a zero or negative one is
    // turned down here, after the options have been read.
    if (!haveMsg || rule->remaining < 1) return c.SyntaxHere();
    return std::nullopt;
}

}  // namespace

// Finds the handler and reports its errors. A handler either writes its complete answer, DONE
// included, and returns an empty list, or returns errors having written nothing; Errors() then
// adds the DONE. Breaking that rule would give the client two DONE tokens for one statement, or
// none.
void Session::Admin(const std::vector<Token>& s, TokenWriter* w, bool last) {
    struct Entry {
        const char* verb;
        const char* object;
        AdminHandler handler;
    };
    // A new statement needs a row here as well as its handler. Verbs repeat, but each pair of verb
    // and object must be unique, because the first match wins.
    static const Entry kStatements[] = {
        {"ADD", "DATABASE", &Session::AdminAddDatabase},   {"SET", "DATABASE", &Session::AdminSetDatabase},
        {"DROP", "DATABASE", &Session::AdminDropDatabase}, {"SET", "EDITION", &Session::AdminSetEdition},
        {"SET", "CLOCK", &Session::AdminSetClock},         {"SET", "LANGUAGE", &Session::AdminSetLanguage},
        {"SET", "CODE_PAGE", &Session::AdminSetCodePage},  {"SET", "ENCRYPTION", &Session::AdminSetEncryption},
        {"SET", "BACKUPSET", &Session::AdminSetBackupSet}, {"SET", "BACKUP", &Session::AdminSetBackup},
        {"RECORD", "BACKUP", &Session::AdminRecordBackup}, {"SHOW", "LOGINS", &Session::AdminShowLogins},
        {"FAIL", "CLEAR", &Session::AdminFailClear},       {"FAIL", "NEXT", &Session::AdminFailNext},
    };
    Cursor c(s);
    c.Kw("EMU");
    // Takes the verb and then the object word; an unknown word is left for the syntax error.
    auto find = [&]() -> const Entry* {
        // For SET CLOCK, the first SET row takes the verb; the inner loop then starts again from
        // the top, passes over rows with other verbs, and tries DATABASE and EDITION before CLOCK
        // matches.
        for (const auto& e : kStatements) {
            if (!c.Kw(e.verb)) continue;
            for (const auto& o : kStatements)
                if (std::string_view(o.verb) == e.verb && c.Kw(o.object)) return &o;
            // The verb is already consumed, so going on with the outer loop would compare later
            // verbs with the object word.
            return nullptr;
        }
        return nullptr;
    };
    // Has to run before SyntaxHere() below, since it moves the cursor to the word the error should
    // point at.
    const Entry* st = find();
    // Handlers get the more flag as ready-made status bits, so they can pass it on as it is or
    // combine it with kDoneCount.
    AdminErrors errs = st ? (this->*st->handler)(c, w, last ? 0 : kDoneMore) : AdminErrors{c.SyntaxHere()};
    if (!errs.empty()) Errors(w, errs, last);
}

// The usual ending of a handler that returns no rows: it writes the DONE, and the empty list tells
// Admin there is nothing to report.
Session::AdminErrors Session::AdminDone(TokenWriter* w, uint16_t more) {
    StmtDone(w, more, 0, 0);
    return {};
}

// EMU ADD DATABASE name [RECOVERY model] [AUTO_CLOSE ON|OFF]
Session::AdminErrors Session::AdminAddDatabase(Cursor& c, TokenWriter* w, uint16_t more) {
    return AdminDatabase(c, w, more, true);
}

// EMU SET DATABASE name [RECOVERY model] [AUTO_CLOSE ON|OFF]
Session::AdminErrors Session::AdminSetDatabase(Cursor& c, TokenWriter* w, uint16_t more) {
    return AdminDatabase(c, w, more, false);
}

// Shared by ADD and SET, which take the same options and differ only in the catalogue call. That
// call comes after the whole statement has been parsed, so a syntax error near the end changes
// nothing.
Session::AdminErrors Session::AdminDatabase(Cursor& c, TokenWriter* w, uint16_t more, bool add) {
    auto name = c.Name();
    if (!name) return {c.SyntaxHere()};
    std::optional<int> rm;
    std::optional<bool> ac;
    while (!c.End()) {
        if (c.Kw("RECOVERY")) {
            rm = ParseRecovery(c);
            if (!rm) return {c.SyntaxHere()};
        } else if (c.Kw("AUTO_CLOSE")) {
            ac = ParseOnOff(c);
            if (!ac) return {c.SyntaxHere()};
        } else {
            return {c.SyntaxHere()};
        }
    }
    // ADD fills in what was not given: recovery model 1, as for FULL, and AUTO_CLOSE off. SET
    // hands over the optionals themselves, so the catalogue can tell an option left out from one
    // set to OFF.
    auto err = add ? cat_.AddDb(*name, rm.value_or(1), ac.value_or(false)) : cat_.SetDb(*name, rm, ac);
    if (err) return {*err};
    return AdminDone(w, more);
}

// EMU DROP DATABASE name
Session::AdminErrors Session::AdminDropDatabase(Cursor& c, TokenWriter* w, uint16_t more) {
    auto name = c.Name();
    if (!name || !c.End()) return {c.SyntaxHere()};
    if (auto err = cat_.DropDb(*name)) return {*err};
    return AdminDone(w, more);
}

// EMU SET EDITION 'text'
Session::AdminErrors Session::AdminSetEdition(Cursor& c, TokenWriter* w, uint16_t more) {
    auto ed = c.String();
    if (!ed || !c.End()) return {c.SyntaxHere()};
    // The settings are fetched whole, changed in this local copy and stored whole, so the other
    // fields keep their values. The handlers below that change settings work the same way.
    Settings st = cat_.GetSettings();
    st.edition = *ed;
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU SET CLOCK 'YYYY-MM-DD HH:MM:SS[.fff]' | EMU SET CLOCK OFFSET seconds
Session::AdminErrors Session::AdminSetClock(Cursor& c, TokenWriter* w, uint16_t more) {
    Settings st = cat_.GetSettings();
    if (auto at = c.String()) {
        // The clock is set to read this local time now, and runs on from there.
        auto d = ParseTsqlDateTime(*at);
        if (!d || !c.End()) return {NotADate()};
        int64_t target = LocalTimeMs(*d);
        int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Only the difference is kept, which is why the clock runs on: setting 12:00:00 when the
        // system clock reads 11:59:30 stores 30000.
        st.clockOffsetMs = target - now;
    } else {
        if (!c.Kw("OFFSET")) return {c.SyntaxHere()};
        auto n = c.Int();
        if (!n || !c.End()) return {c.SyntaxHere()};
        // The statement gives seconds and the setting holds milliseconds, so OFFSET 90 is stored
        // as 90000.
        st.clockOffsetMs = *n * 1000;
    }
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU SET LANGUAGE us_english|british
Session::AdminErrors Session::AdminSetLanguage(Cursor& c, TokenWriter* w, uint16_t more) {
    auto name = c.Name();
    if (!name || !c.End()) return {c.SyntaxHere()};
    auto format = LanguageDateFormat(*name);
    // The statement is well formed here, so an unknown language gets its own error and not a
    // syntax error.
    if (!format) return {SqlError{2743, 16, 1, "'" + *name + "' is not an official language name."}};
    Settings st = cat_.GetSettings();
    // Stores one of two fixed names chosen by date format, not the name as typed: dmy gives
    // british, and each other format gives us_english.
    st.language = *format == "dmy" ? "british" : "us_english";
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU SET CODE_PAGE 1252|65001
Session::AdminErrors Session::AdminSetCodePage(Cursor& c, TokenWriter* w, uint16_t more) {
    auto n = c.Int();
    if (!n || (*n != 1252 && *n != 65001) || !c.End()) return {c.SyntaxHere()};
    Settings st = cat_.GetSettings();
    st.codePage = static_cast<int>(*n);
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU SET ENCRYPTION off|offered|required
Session::AdminErrors Session::AdminSetEncryption(Cursor& c, TokenWriter* w, uint16_t more) {
    auto mode = c.Name();
    // ParseEncryptMode serves only as a check here; what is stored is the word from the statement,
    // not the parsed mode.
    if (!mode || !ParseEncryptMode(*mode) || !c.End()) return {c.SyntaxHere()};
    Settings st = cat_.GetSettings();
    st.encryption = *mode;
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU SET BACKUPSET id column NULL
Session::AdminErrors Session::AdminSetBackupSet(Cursor& c, TokenWriter* w, uint16_t more) {
    auto id = c.Int();
    if (!id) return {c.SyntaxHere()};
    auto column = c.Name();
    if (!column || !c.Kw("NULL") || !c.End()) return {c.SyntaxHere()};
    // The id and the column name are not checked in this function; an error the catalogue returns
    // for them goes back to the client.
    if (auto err = cat_.SetBackupSetNull(*id, *column)) return {*err};
    return AdminDone(w, more);
}

// EMU SET BACKUP [BYTES n] [SECONDS s] [COMPRESSION ON|OFF], at least one of them
Session::AdminErrors Session::AdminSetBackup(Cursor& c, TokenWriter* w, uint16_t more) {
    Settings st = cat_.GetSettings();
    bool any = false;
    // Takes the options in any order and stops at the first word it does not know. The End() check
    // after the loop rejects that word, and the changed copy is then dropped without being stored.
    for (;;) {
        if (c.Kw("BYTES")) {
            auto n = c.Int();
            if (!n || *n < 0) return {c.SyntaxHere()};
            st.backupBytes = *n;
        } else if (c.Kw("SECONDS")) {
            // Read as a real number, unlike BYTES, so that a backup can be told to last 0.5
            // seconds.
            auto n = c.Real();
            if (!n || *n < 0) return {c.SyntaxHere()};
            st.backupSeconds = *n;
        } else if (c.Kw("COMPRESSION")) {
            auto on = ParseOnOff(c);
            if (!on) return {c.SyntaxHere()};
            st.backupCompression = *on;
        } else {
            break;
        }
        any = true;
    }
    if (!any || !c.End()) return {c.SyntaxHere()};
    cat_.SetSettings(st);
    return AdminDone(w, more);
}

// EMU RECORD BACKUP DATABASE|LOG name TO devices [options]: one row, the new backup_set_id.
Session::AdminErrors Session::AdminRecordBackup(Cursor& c, TokenWriter* w, uint16_t more) {
    BackupRecord rec;
    if (c.Kw("LOG"))
        rec.log = true;
    else if (!c.Kw("DATABASE"))
        return {c.SyntaxHere()};
    auto name = c.Name();
    if (!name) return {c.SyntaxHere()};
    rec.database = *name;
    if (!c.Kw("TO")) return {c.SyntaxHere()};
    if (auto e = ParseDisks(c, &rec.paths, &rec.deviceType)) return {*e};
    // The order matters: the configured size is set before the options are parsed, so that SIZE
    // can replace it, while the start time is filled in afterwards and only if START was not
    // given.
    rec.size = cat_.GetSettings().backupBytes;
    if (auto e = ParseRecordOptions(c, &rec)) return {*e};
    if (rec.start.empty()) rec.start = cat_.Now();
    int64_t setId = 0;
    // Errors must be returned before ColMetadata is written, or the client would get an error in
    // the middle of a result set.
    if (auto errs = cat_.RecordBackup(rec, &setId); !errs.empty()) return errs;
    ColumnDesc col{"backup_set_id", ColType::Int};
    w->ColMetadata({col});
    std::string why;
    w->Row({col}, {Value::Of(setId)}, &why);
    StmtDone(w, static_cast<uint16_t>(kDoneCount | more), 0xC1, 1);
    return {};
}

// EMU SHOW LOGINS: one row per login attempt.
Session::AdminErrors Session::AdminShowLogins(Cursor& c, TokenWriter* w, uint16_t more) {
    if (!c.End()) return {c.SyntaxHere()};
    std::vector<ColumnDesc> cols = {{"session_id", ColType::Int},
                                    {"tds_version", ColType::NVarChar, 16},
                                    {"accepted", ColType::Bit},
                                    {"encryption", ColType::NVarChar, 16}};
    // The rows and the count in the DONE come from this one list, so they agree.
    auto logins = cat_.Logins();
    w->ColMetadata(cols);
    for (const auto& l : logins) {
        std::string why;
        w->Row(cols,
               {Value::Of(static_cast<int64_t>(l.session)), Value::Of(l.tdsVersion),
                Value::Of(static_cast<int64_t>(l.accepted ? 1 : 0)), Value::Of(l.encryption)},
               &why);
    }
    StmtDone(w, static_cast<uint16_t>(kDoneCount | more), 0xC1, logins.size());
    return {};
}

// EMU FAIL CLEAR
Session::AdminErrors Session::AdminFailClear(Cursor& c, TokenWriter* w, uint16_t more) {
    if (!c.End()) return {c.SyntaxHere()};
    cat_.ClearFailures();
    return AdminDone(w, more);
}

// EMU FAIL NEXT [count] [ERROR n] [SEVERITY n] [STATE n] MESSAGE 'text' [MATCHING 'pattern']
Session::AdminErrors Session::AdminFailNext(Cursor& c, TokenWriter* w, uint16_t more) {
    // The defaults are error 50000, severity 16, state 1, one failure and no pattern. The empty
    // message is never used as it stands, because ParseFailOptions insists on MESSAGE.
    FailRule rule{SqlError{50000, 16, 1, ""}, 1, ""};
    if (auto n = c.Int()) rule.remaining = static_cast<int>(*n);
    if (auto e = ParseFailOptions(c, &rule)) return {*e};
    // Reached only with a fully parsed rule, so a mistyped statement leaves no failure behind.
    cat_.AddFailure(rule);
    return AdminDone(w, more);
}

}  // namespace emu
