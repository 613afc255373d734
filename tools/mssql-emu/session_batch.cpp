// SQL batches and RPC requests: their text split into statements, and each statement sent to
// what runs it (a query, USE, SET, BACKUP, an admin statement).
#include <fmt/format.h>

#include <set>

#include "session_internal.h"

namespace emu {

namespace {

// The command a request shows in sys.dm_exec_requests while the statement runs.
std::string CommandOf(const std::vector<Token>& st) {
    // Needs at least one token. "backup log x" gives "BACKUP LOG" and "select 1" gives "SELECT":
    // only BACKUP takes its second word along.
    std::string c = Upper(st[0].text);
    if (c == "BACKUP" && st.size() > 1) c += " " + Upper(st[1].text);
    return c;
}

// The procedure an RPC request names, by its well-known number or by name.
std::string ProcName(const RpcCall& call) {
    // A negative procId means the call carries a name instead. A number missing from the table,
    // such as 14, becomes "#14", which matches no branch of RunProcedure and so ends in error
    // 2812.
    static const std::map<int, std::string> known = {
        {10, "sp_executesql"}, {11, "sp_prepare"}, {12, "sp_execute"}, {13, "sp_prepexec"}, {15, "sp_unprepare"}};
    if (call.procId < 0) return call.procName;
    return known.count(call.procId) ? known.at(call.procId) : "#" + std::to_string(call.procId);
}

std::string ParamText(const std::vector<RpcParam>& ps, size_t i) {
    // A missing parameter and a NULL one both read as empty text, so sp_executesql with the
    // statement alone simply gets an empty declaration.
    return i < ps.size() && !ps[i].isNull ? ps[i].text : std::string();
}

// The values of parameters ps[first...] by the variable names they replace: their own names, or
// else the names of the declaration in order.
std::map<std::string, Token> BindParams(const std::vector<RpcParam>& ps, const std::string& decl, size_t first) {
    // Position counts from `first`, not from the start of ps: with first = 2, an unnamed ps[3]
    // takes names[1], the second declared name.
    std::vector<std::string> names = DeclaredParams(decl);
    std::map<std::string, Token> values;
    for (size_t i = first; i < ps.size(); ++i) {
        std::string name = !ps[i].name.empty() ? ps[i].name : i - first < names.size() ? names[i - first] : "";
        // Keys are upper-cased because RunText looks variables up that way. NULL is bound as a
        // bare word, not as the string 'NULL'. A value that has neither its own name nor a
        // declared one is dropped, and a repeated name keeps the last value.
        if (!name.empty()) values[Upper(name)] = ps[i].isNull ? Token{Token::Ident, "NULL"} : ps[i].literal;
    }
    return values;
}

// The RETURNVALUE token of a prepared statement's handle (the output parameter `name`).
void WriteHandleValue(TokenWriter* w, const std::string& name, int handle) {
    TokenWriter v;
    v.U8(0xAC);  // RETURNVALUE
    v.U16(0);
    v.BVarChar(name);
    v.U8(0x01);
    v.U32(0);
    v.U16(0x0001);
    ColumnDesc c{"", ColType::Int};
    std::string why;
    TokenWriter row;
    // The handle is encoded as a one-column row to reuse the row encoder for the value bytes; the
    // column needs no name, as the token already carries the parameter's.
    row.Row({c}, {Value::Of(static_cast<int64_t>(handle))}, &why);
    v.U8(0x26);
    v.U8(4);
    v.Raw(std::string_view(row.Bytes()).substr(1));  // the value without the ROW token
    w->Raw(v.Bytes());
}

// Session options and transaction control: the catalogue has nothing to commit or undo.
bool IsSessionControl(const std::vector<Token>& s) {
    // Statement asks this after it has dealt with SET LANGUAGE, DATEFORMAT and FMTONLY, so the
    // SETs that match here are acknowledged without effect. A BEGIN without TRAN is not matched,
    // while an IF on @@TRANCOUNT is accepted whatever follows it.
    const Token& first = s[0];
    return IsKeyword(first, "SET") || IsKeyword(first, "COMMIT") || IsKeyword(first, "ROLLBACK") ||
           (IsKeyword(first, "BEGIN") && s.size() > 1 && (IsKeyword(s[1], "TRAN") || IsKeyword(s[1], "TRANSACTION"))) ||
           (IsKeyword(first, "IF") && s.size() > 1 && s[1].kind == Token::Variable &&
            Upper(s[1].text) == "@@TRANCOUNT");
}

}  // namespace

void Session::Batch(const std::string& m, TokenWriter* w) {
    size_t skip = 0;
    if (m.size() >= 4) {
        uint32_t total = Le32(m, 0);
        // The length counts its own four bytes, hence the minimum of 4. Text sent without headers
        // normally fails the upper bound: "SE" in UTF-16 reads as 0x00450053, over four million,
        // so nothing is skipped and the message is taken as text from its first byte.
        if (total >= 4 && total <= m.size()) skip = total;  // ALL_HEADERS
    }
    RunText(FromUtf16le(std::string_view(m).substr(skip)), {}, w);
}

// Common path of Batch and RunProcedure. The whole text is tokenized before anything runs, so a
// lexical error in the last statement also keeps the first from running.
void Session::RunText(const std::string& text, const std::map<std::string, Token>& params, TokenWriter* w) {
    std::vector<Token> tokens;
    if (auto err = Tokenize(text, &tokens)) {
        w->Message(true, 105, 1, 15, *err, kServerName);
        StmtDone(w, kDoneError, 0, 0);
        return;
    }
    // Values replace tokens, not text, so one that contains a quote or a semicolon remains a
    // single literal and cannot change how the statements are split. Variables without a value,
    // such as @@TRANCOUNT, stay as they are.
    for (auto& t : tokens) {
        if (t.kind != Token::Variable) continue;
        if (auto it = params.find(Upper(t.text)); it != params.end()) t = it->second;
    }
    auto stmts = SplitStatements(tokens);
    // Text without a statement still needs a DONE to complete the reply. It also has to leave here
    // because CommandOf below reads stmts[0].
    if (stmts.empty()) {
        StmtDone(w, kDoneFinal, 0, 0);
        return;
    }
    std::string command = CommandOf(stmts[0]);
    // A flag left over from an earlier request would end the loop after its first statement.
    attention_ = false;
    int64_t req = cat_.BeginRequest(id_, command, text, dbId_);
    // Kept in the session as well, since the methods that run the statements are not handed the
    // key.
    requestKey_ = req;
    for (size_t i = 0; i < stmts.size() && !closed_; ++i) {
        // Replies before the last one must carry the "more" bit, or the client would take the
        // first DONE as the end of the whole batch.
        bool last = i + 1 == stmts.size();
        // The catalogue is told only when the command changes: USE, SELECT, SELECT causes one
        // update, at the first SELECT.
        if (std::string c = CommandOf(stmts[i]); c != command) {
            command = c;
            cat_.SetRequestCommand(req, command);
        }
        Statement(stmts[i], text, w, last);
        if (attention_) break;
    }
    // Also reached when an attention or a closed connection ends the loop. The early returns above
    // come before BeginRequest, so each request begun here is ended here; a return added in
    // between would break that pairing.
    cat_.EndRequest(req);
}

// Remote procedure calls of the driver: sp_executesql and the prepared-statement procedures.
void Session::Rpc(const std::string& m, TokenWriter* w) {
    RpcCall call;
    if (auto err = ParseRpc(m, &call)) {
        w->Message(true, 8016, 1, 16,
                   "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                   "stream is incorrect. " +
                       *err + ".",
                   kServerName);
        // 0xFE is the DONEPROC token, which ends the reply to a procedure call where a batch ends
        // with a plain DONE.
        w->Done(kDoneError, 0, 0, 0xFE);
        return;
    }
    const auto& ps = call.params;
    // While this is set, StmtDone reports statements as DONEINPROC, so the client does not mistake
    // one of them for the end of the call. The error flag is cleared for each call because the
    // return status is taken from it.
    inProc_ = true;
    procError_ = false;
    std::string handleName = ps.empty() ? "" : ps[0].name;
    std::optional<int> handle = RunProcedure(ProcName(call), ps, w);
    inProc_ = false;
    // An interrupted call gets no return status, handle or closing DONE from here.
    if (attention_ || closed_) return;
    w->U8(0x79);  // RETURNSTATUS
    w->U32(procError_ ? 1 : 0);
    // The handle goes out under the name of the first parameter, between the return status and the
    // final DONE. Only the prepare procedures yield one.
    if (handle) WriteHandleValue(w, handleName, *handle);
    w->Done(procError_ ? kDoneError : kDoneFinal, 0, 0, 0xFE);
}

// Runs one procedure; returns the handle of a statement it prepared.
std::optional<int> Session::RunProcedure(const std::string& proc, const std::vector<RpcParam>& ps, TokenWriter* w) {
    std::optional<int> handle;
    // Values start after the fixed parameters: at 2 for sp_executesql (text, declaration), at 3
    // for sp_prepexec (handle, declaration, text) and at 1 for sp_execute (handle). A known
    // procedure with too few parameters falls through to the last branch, like an unknown one.
    if (proc == "sp_executesql" && !ps.empty()) {
        RunText(ParamText(ps, 0), BindParams(ps, ParamText(ps, 1), 2), w);
    } else if ((proc == "sp_prepexec" || proc == "sp_prepare") && ps.size() >= 3) {
        // The handle is assigned and stored before the statement runs, so sp_prepexec returns a
        // usable handle even when that first run fails. The counter only goes up, so an unprepared
        // handle is not given out again.
        handle = nextHandle_++;
        prepared_[*handle] = {ParamText(ps, 1), ParamText(ps, 2)};
        if (proc == "sp_prepexec") RunText(ParamText(ps, 2), BindParams(ps, ParamText(ps, 1), 3), w);
    } else if (proc == "sp_execute" && !ps.empty()) {
        auto it = prepared_.find(static_cast<int>(ps[0].intValue));
        if (it == prepared_.end()) {
            Errors(w,
                   {SqlError{8179, 16, 4,
                             fmt::format("Could not find prepared statement with handle {}.", ps[0].intValue)}},
                   true);
        } else {
            auto [decl, stmt] = it->second;
            RunText(stmt, BindParams(ps, decl, 1), w);
        }
    } else if (proc == "sp_unprepare" && !ps.empty()) {
        // Erasing an unknown handle does nothing, so unpreparing twice is not an error.
        prepared_.erase(static_cast<int>(ps[0].intValue));
    } else {
        Errors(w, {SqlError{2812, 16, 62, "Could not find stored procedure '" + proc + "'."}}, true);
    }
    return handle;
}

// The order of the checks below decides what still works under FMTONLY and what an injected
// failure can hit, so a new statement kind has to be placed with both in mind.
void Session::Statement(const std::vector<Token>& stmt, const std::string& batchText, TokenWriter* w, bool last) {
    uint16_t more = last ? 0 : kDoneMore;
    if (IsKeyword(stmt[0], "EMU")) {
        Admin(stmt, w, last);  // the emulator's own statements take their literals as written
        return;
    }
    // A literal without N is text of the default collation's code page.
    std::vector<Token> s = stmt;
    // Works on a copy, as stmt belongs to the caller. N'...' literals keep their text unchanged.
    for (auto& t : s) {
        if (t.kind == Token::String && !t.national) t.text = ToCodePage(t.text, codePage_);
    }
    const Token& first = s[0];
    if (IsKeyword(first, "SET") && s.size() >= 2 && (IsKeyword(s[1], "LANGUAGE") || IsKeyword(s[1], "DATEFORMAT")))
        return SetLanguage(s, w, last);
    // Has to come before the fmtOnly_ test below, or SET FMTONLY OFF would itself be skipped and
    // the mode could not be left. A word other than ON switches it off.
    if (IsKeyword(first, "SET") && s.size() >= 3 && IsKeyword(s[1], "FMTONLY")) {
        fmtOnly_ = IsKeyword(s[2], "ON");
        StmtDone(w, more, 0, 0);
        return;
    }
    bool query = IsKeyword(first, "SELECT") || IsKeyword(first, "WITH");
    if (fmtOnly_ && !query) {
        StmtDone(w, more, 0, 0);  // metadata only: nothing runs
        return;
    }
    // Asked only for statements that would really run; EMU statements and those skipped under
    // FMTONLY have already returned. It is given the text of the whole batch, not of this
    // statement.
    if (auto f = cat_.TakeFailure(batchText)) return Errors(w, {*f}, last);
    if (query) return Query(s, w, last);
    if (IsKeyword(first, "BACKUP")) return Backup(s, w, last);
    if (IsKeyword(first, "USE")) return Use(s, w, last);
    if (IsSessionControl(s)) {
        StmtDone(w, more, 0, 0);
        return;
    }
    // An unrecognized first word is taken for a procedure name, as T-SQL does with a bare name.
    Errors(w, {SqlError{2812, 16, 62, "Could not find stored procedure '" + first.text + "'."}}, last);
}

// SELECT (or WITH ... SELECT): translated, run on the catalogue, its rows sent.
void Session::Query(const std::vector<Token>& s, TokenWriter* w, bool last) {
    TranslateContext ctx{db_, id_, kServerName, "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) (emulated)",
                         dateFormat_};
    Translation tr;
    if (auto err = TranslateSelect(s, ctx, &tr)) return Errors(w, {*err}, last);
    ResultSet rs;
    if (auto err = cat_.Select(tr, &rs)) return Errors(w, {*err}, last);
    // The query has run even under FMTONLY, because the column descriptions come from its result;
    // only the rows are withheld, and the count below becomes 0.
    if (fmtOnly_) rs.rows.clear();
    TokenWriter body;
    body.ColMetadata(rs.columns);
    for (auto& row : rs.rows) {
        std::string why;
        // A value that cannot be encoded fails the statement midway: what was encoded so far is
        // sent first, then the error takes the place of the row count.
        if (!body.Row(rs.columns, row, &why)) {
            w->Raw(body.Bytes());
            Errors(w, {SqlError{8114, 16, 5, why}}, last);
            return;
        }
    }
    w->Raw(body.Bytes());
    StmtDone(w, static_cast<uint16_t>(kDoneCount | (last ? 0 : kDoneMore)), 0xC1, rs.rows.size());
}

// USE name
void Session::Use(const std::vector<Token>& s, TokenWriter* w, bool last) {
    Cursor c(s);
    c.Kw("USE");
    auto name = c.Name();
    if (!name) return Errors(w, {c.SyntaxHere()}, last);
    auto db = cat_.FindDb(*name);
    if (!db) {
        Errors(w,
               {SqlError{911, 16, 1,
                         "Database '" + *name + "' does not exist. Make sure that the name is entered correctly."}},
               last);
        return;
    }
    // Sends the new name and then the old one, so it must precede the assignment to db_. The
    // catalogue's spelling is used, not the client's.
    w->EnvChange(1, db->name, db_);
    w->Message(false, 5701, 1, 0, "Changed database context to '" + db->name + "'.", kServerName);
    db_ = db->name;
    dbId_ = db->id;
    StmtDone(w, last ? 0 : kDoneMore, 0, 0);
}

// SET LANGUAGE name | SET DATEFORMAT mdy|dmy|ymd|ydm|myd|dym
void Session::SetLanguage(const std::vector<Token>& s, TokenWriter* w, bool last) {
    Cursor c(s);
    c.Kw("SET");
    if (c.Kw("DATEFORMAT")) {
        auto f = c.Name();
        std::string lower = f ? *f : "";
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        static const std::set<std::string> known = {"mdy", "dmy", "ymd", "ydm", "myd", "dym"};
        // The format is checked in lower case, so DMY is accepted and stored as "dmy". Extra words
        // after it also make it invalid, and dateFormat_ then stays unchanged.
        if (!f || !c.End() || !known.count(lower)) {
            Errors(w, {SqlError{2741, 16, 1, "SET DATEFORMAT date order '" + f.value_or("") + "' is invalid."}}, last);
            return;
        }
        dateFormat_ = lower;
        StmtDone(w, last ? 0 : kDoneMore, 0, 0);
        return;
    }
    c.Kw("LANGUAGE");
    auto name = c.Name();
    auto format = name ? LanguageDateFormat(*name) : std::nullopt;
    if (!name || !c.End() || !format) {
        Errors(w, {SqlError{2743, 16, 1, "'" + name.value_or("") + "' is not an official language name."}}, last);
        return;
    }
    std::string old = language_;
    // Just two names are reported: a language with day-month-year order becomes "british", any
    // other "us_english". The date format itself is kept exactly as looked up.
    language_ = TsqlCompare(*format, "dmy") == 0 ? "british" : "us_english";
    dateFormat_ = *format;
    w->EnvChange(2, language_, old);
    w->Message(false, 5703, 1, 0, "Changed language setting to " + language_ + ".", kServerName);
    StmtDone(w, last ? 0 : kDoneMore, 0, 0);
}

}  // namespace emu
