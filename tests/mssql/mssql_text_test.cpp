// Text forms of the SQL Server client: connection strings, statements, values read back.
#include <gtest/gtest.h>

#include "redact.h"
#include "scoped_env.h"

#include "mssql/mssql_client.h"
#include "mssql/odbc_conn.h"

namespace orv {
namespace {

using odbc::BuildConnectionString;
using odbc::ConnectionTarget;
using odbc::DateTime;

// The two flavors place the port differently: FreeTDS gets its own Port key, while the Windows
// flavor folds it into Server as tcp:h,1433. The whole string is compared, so key order and the
// fixed options at the end count too.
TEST(ConnectionString, EveryValueIsBracedWithTheFlavorsOptions) {
    // Semicolon, space, opening brace and equals sign all have a meaning in a connection string,
    // but inside braces they stand for themselves, so this password must come out unchanged.
    const ConnectionTarget t{"db.example.internal", 14330, "sa", "p;w d{x=1", "msdb"};
    auto freeTds = BuildConnectionString(t, odbc::FreeTdsFlavor());
    ASSERT_TRUE(freeTds) << freeTds.error().Message();
    EXPECT_EQ(*freeTds,
              "Driver={FreeTDS};Server={db.example.internal};Port={14330};UID={sa};PWD={p;w d{x=1};"
              "Database={msdb};Encryption={request};ClientCharset={UTF-8};TDS_Version={7.4};");

    // The standard ODBC rule: a closing brace inside a value is doubled.
    auto win = BuildConnectionString(ConnectionTarget{"h", 1433, "u}", "a}b}", "msdb"}, odbc::WindowsFlavor());
    // Password a}b} becomes {a}}b}}}: two doubled braces, then the one that closes the value.
    ASSERT_TRUE(win) << win.error().Message();
    EXPECT_EQ(*win,
              "Driver={ODBC Driver 18 for SQL Server};Server={tcp:h,1433};UID={u}}};PWD={a}}b}}};Database={msdb};"
              "Encrypt={yes};TrustServerCertificate={yes};");
}

// The driver takes TDSVER over the connection string's version: the agent says so when it is set.
TEST(ConnectionString, VersionOverrideOfTheEnvironmentIsNamed) {
    {
        // The inner block ends this override before the next ScopedEnv is made, so the two never
        // overlap.
        testsupport::ScopedEnv tdsver("TDSVER", "7.2");
        EXPECT_EQ(odbc::VersionOverrideWarning(odbc::FreeTdsFlavor()).value_or("none"),
                  "environment variable TDSVER=7.2 overrides the TDS version the agent asks for");
        // TDSVER is still set here: the Windows flavor gives no warning even so.
        EXPECT_FALSE(odbc::VersionOverrideWarning(odbc::WindowsFlavor()));
    }
    // A TDSVER already present in the shell that runs the tests would otherwise decide the next
    // check.
    testsupport::ScopedEnv none("TDSVER", nullptr);
    EXPECT_FALSE(odbc::VersionOverrideWarning(odbc::FreeTdsFlavor()));
}

// With FreeTDS a closing brace in the password, user name or host is refused, not doubled as for
// Windows. An embedded NUL is refused for both flavors.
TEST(ConnectionString, ValuesTheDriverCannotCarryAreRefusedWithoutShowingThem) {
    struct Case {
        const odbc::ConnectionFlavor* flavor;
        ConnectionTarget target;
        // The wording the error uses for the refused value; it is spliced into the expected
        // message below.
        const char* field;
        const char* secret;  // must not appear in the error
    };
    // The length is needed: built from the literal alone, the string would end at the NUL and hold
    // only "x".
    const std::string nul("x\0y", 3);
    const Case cases[] = {
        {&odbc::FreeTdsFlavor(), {"h", 1, "sa", "Secr3t};Encryption=off", "msdb"}, "password", "Secr3t"},
        {&odbc::FreeTdsFlavor(), {"h", 1, "sa", "Secr3t}", "msdb"}, "password", "Secr3t"},
        {&odbc::FreeTdsFlavor(), {"h", 1, "sa", "a}SAVEFILE={/tmp/x}", "msdb"}, "password", "SAVEFILE"},
        {&odbc::FreeTdsFlavor(), {"h", 1, "adm}n", "pw", "msdb"}, "user name", "adm}n"},
        {&odbc::FreeTdsFlavor(), {"h}x", 1, "sa", "pw", "msdb"}, "host", "h}x"},
        {&odbc::FreeTdsFlavor(), {"h", 1, "sa", "Secr3t" + nul, "msdb"}, "password", "Secr3t"},
        {&odbc::WindowsFlavor(), {"h", 1, "sa", "Secr3t" + nul, "msdb"}, "password", "Secr3t"},
    };
    for (const Case& c : cases) {
        auto cs = BuildConnectionString(c.target, *c.flavor);
        // The streamed part is evaluated only when the assertion fails, that is when cs does hold
        // a string. That string would contain the password, hence the redaction.
        ASSERT_FALSE(cs) << c.field << ": " << testsupport::Redact(*cs, {c.secret});
        const std::string& msg = cs.error().Message();
        // Only for failure output. The checks search the raw msg, because a search in the redacted
        // copy could miss the very leak they look for.
        const std::string shown = testsupport::Redact(msg, {c.secret});
        EXPECT_NE(msg.find(std::string("the ") + c.field + " cannot be written safely"), std::string::npos) << shown;
        EXPECT_EQ(msg.find(c.secret), std::string::npos) << shown;
    }
}

TEST(SqlText, LiteralsListsAndBracketNames) {
    EXPECT_EQ(QuoteSqlLiteral(""), "''");
    EXPECT_EQ(QuoteSqlLiteral("it's"), "'it''s'");
    // No names give empty text, without parentheses; those come from the statement builders.
    EXPECT_EQ(BuildDBNameListSqlStr({}), "");
    EXPECT_EQ(QuoteSqlUnicodeLiteral("数据's"), "N'数据''s'");
    EXPECT_EQ(BuildDBNameListSqlStr({"db1"}), "N'db1'");
    // Only the quote is doubled. The characters ], % and _ stay as they are, since an IN list
    // compares whole names and knows no wildcards.
    EXPECT_EQ(BuildDBNameListSqlStr({"db1", "o'neil", "a]b_%", "数据"}), "N'db1',N'o''neil',N'a]b_%',N'数据'");
    // Three closing brackets become six; the enclosing brackets are not added here.
    EXPECT_EQ(QuoteSqlBracketName("a]b]]"), "a]]b]]]]");
}

// In a LIKE pattern [[] matches one opening bracket, so db1 is found only as [db1] and not inside
// a longer name such as [db10]. Left bare, the underscore of a_b would also match [axb].
TEST(SqlText, RunningBackupPatternMatchesOnlyTheNameItself) {
    const std::pair<const char*, const char*> cases[] = {
        {"db1", "BACKUP DATABASE %[[]db1]%"},
        // '[', '%' and '_' are enclosed in brackets; ']' is doubled as the BACKUP statement writes it.
        {"a_b", "BACKUP DATABASE %[[]a[_]b]%"},
        {"50%", "BACKUP DATABASE %[[]50[%]]%"},
        {"x[y]z", "BACKUP DATABASE %[[]x[[]y]]z]%"},
        {"o'neil", "BACKUP DATABASE %[[]o'neil]%"},
    };
    for (const auto& [name, pattern] : cases) EXPECT_EQ(BuildRunningBackupLikePattern(name), pattern) << name;
}

// The start date goes to the server in the ISO form, which no login language reads otherwise.
TEST(SqlText, StartDatesTakeTheLanguageNeutralIsoForm) {
    // Missing parts are filled with zeros, a one-digit hour is padded, and a decimal comma becomes
    // a point with at most three digits after it, the most a datetime literal accepts. The whole
    // text must fit the form: one trailing space leaves it unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-02-13 15:34:51", "2025-02-13T15:34:51"},
        {"2025-02-13 5:04:01", "2025-02-13T05:04:01"},
        {"2025-02-13 15:34:51.5", "2025-02-13T15:34:51.5"},
        {"2025-02-13 15:34:51,123456", "2025-02-13T15:34:51.123"},
        {"2025-02-13 15:34", "2025-02-13T15:34:00"},
        {"2025-02-13", "2025-02-13T00:00:00"},
        // Anything else is left as it is: the empty text and what is no date of this form.
        {"", ""},
        {"2025'x", "2025'x"},
        {"13/02/2025 15:34:51", "13/02/2025 15:34:51"},
        {"2025-02-13 15:34:51 ", "2025-02-13 15:34:51 "},
    };
    for (auto [in, want] : cases) EXPECT_EQ(LanguageNeutralDateText(in), want) << in;
}

TEST(SqlText, StatementTexts) {
    const std::string head =
        "SELECT  backup_set_id, database_name, type, physical_device_name, backup_start_date, backup_finish_date, "
        "first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_size, recovery_model, device_type  FROM "
        "msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m  ON b.media_set_id = m.media_set_id ";
    // The flag false selects types D and L, true only D. The id comparison is strict, so a caller
    // passing the last id it has seen, 41, gets only later sets, in ascending order.
    EXPECT_EQ(BuildQueryBackupMetaSQL("N'db1',N'o''neil'", "2025-04-02 00:00:00", 41, false),
              head +
                  " where type in ('D','L')   and backup_finish_date is not null  and database_name in  "
                  "(N'db1',N'o''neil') and backup_start_date >= '2025-04-02T00:00:00' and backup_set_id > 41 "
                  "ORDER BY backup_set_id ASC ");
    // Every clause is written also for an empty start date and threshold 0.
    EXPECT_EQ(BuildQueryBackupMetaSQL("'db1'", "", 0, true),
              head +
                  " where type in ('D')   and backup_finish_date is not null  and database_name in  ('db1') and "
                  "backup_start_date >= '' and backup_set_id > 0 ORDER BY backup_set_id ASC ");
    // A start date that is no date passes through unconverted, so its quote must still be doubled
    // to stay inside the literal.
    EXPECT_NE(BuildQueryBackupMetaSQL("'d'", "2025'x", -1, true)
                  .find(" and backup_start_date >= '2025''x' and backup_set_id > -1 ORDER"),
              std::string::npos);

    EXPECT_EQ(BuildQueryDBInfoSQL("'a','b'"),
              "SELECT  name,recovery_model ,is_auto_close_on  FROM sys.databases  where name in  ('a','b')");
    // Two escapes are applied in order: o'n_1 first becomes the pattern o'n[_]1, then its quote is
    // doubled for the N literal.
    EXPECT_EQ(BuildCheckIsRunningBackupSQL("o'n_1"),
              "SELECT  count(*) FROM sys.dm_exec_requests r  CROSS APPLY  sys.dm_exec_sql_text(r.sql_handle) AS t "
              " where r.command = 'BACKUP DATABASE'  and t.text like N'BACKUP DATABASE %[[]o''n[_]1]%'");
    // This id exceeds 32 bits, so a narrower type on the way would show up as a different number.
    EXPECT_EQ(BuildQueryBackupStartTimeSQL(9000000000),
              "select backup_start_date FROM msdb.dbo.backupset where backup_set_id = 9000000000");
}

TEST(ValueText, DateTimesAsSecondsAndText) {
    struct Case {
        DateTime dt;
        int64_t seconds;
        const char* text;
    };
    // The last field counts nanoseconds. The text cuts it to milliseconds and drops trailing
    // zeros: 999999999 gives .999 and does not carry into the next second. The fields are taken as
    // UTC: midnight of 2025-04-02 is 1743552000, plus 53045 for 14:44:05 gives 1743605045.
    const Case cases[] = {
        {{2025, 4, 2, 14, 44, 5, 500000000}, 1743605045, "2025-04-02T14:44:05.5Z"},
        {{2025, 4, 2, 14, 44, 5, 0}, 1743605045, "2025-04-02T14:44:05Z"},
        {{2025, 4, 2, 14, 44, 5, 123000000}, 1743605045, "2025-04-02T14:44:05.123Z"},
        {{2025, 4, 2, 14, 44, 5, 120000000}, 1743605045, "2025-04-02T14:44:05.12Z"},
        {{2025, 4, 2, 14, 44, 5, 7000000}, 1743605045, "2025-04-02T14:44:05.007Z"},
        {{2025, 4, 2, 14, 44, 5, 999999999}, 1743605045, "2025-04-02T14:44:05.999Z"},
        {{2025, 4, 2, 14, 44, 5, 400000}, 1743605045, "2025-04-02T14:44:05Z"},  // below a millisecond
        {{2024, 2, 29, 23, 59, 59, 0}, 1709251199, "2024-02-29T23:59:59Z"},
        {{1970, 1, 1, 0, 0, 0, 0}, 0, "1970-01-01T00:00:00Z"},
        {{1969, 12, 31, 23, 59, 59, 0}, -1, "1969-12-31T23:59:59Z"},
        {{1753, 1, 1, 0, 0, 0, 0}, -6847804800, "1753-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        // The fraction does not affect the seconds, and times before 1970 are negative; 1753,
        // where the datetime type begins, needs more than 32 bits.
        EXPECT_EQ(DateTimeToSeconds(c.dt), c.seconds) << c.text;
        EXPECT_EQ(DateTimeToText(c.dt), c.text);
    }
}

TEST(ValueText, NumericsAsPlainDigits) {
    // The first value is beyond the signed 64-bit range and would lose digits in a double, so it
    // must stay text. Leading zeros go, but a lone 0 keeps its digit.
    const std::pair<const char*, const char*> good[] = {
        {"12345000000123400001", "12345000000123400001"},
        {"0", "0"},
        {"000120", "120"},
        {"1048576.000", "1048576"},
        {"42.", "42"},
        {"+7", "7"},
        {" 99 ", "99"},
    };
    for (const auto& [raw, digits] : good) {
        auto v = NumericToDigits(raw);
        ASSERT_TRUE(v) << raw << ": " << v.error().Message();
        EXPECT_EQ(*v, digits);
    }
    // A fraction is dropped only if it is all zeros: 1.5 is refused, not rounded. At least one
    // digit must precede the point, so .0 is refused too.
    for (const char* raw : {"", "-1", "1.5", "1e5", "12a", ".0", "1,000"}) EXPECT_FALSE(NumericToDigits(raw)) << raw;
}

TEST(TextConversion, Utf16RoundTrip) {
    // The last escape sequence is one character of four UTF-8 bytes that takes a surrogate pair in
    // UTF-16, which is the 2u in the sum of 10 units below.
    const std::string text = "db_数据库_\xF0\x9F\x98\x80'";
    const std::u16string wide = odbc::Utf8ToUtf16(text);
    EXPECT_EQ(wide.size(), 3u + 3u + 1u + 2u + 1u);
    EXPECT_EQ(odbc::Utf16ToUtf8(wide), text);
    // The byte 0xFF never occurs in valid UTF-8; it becomes one replacement character and its
    // neighbours survive. The literal is split because the b would otherwise be read as part of
    // the hex escape.
    EXPECT_EQ(odbc::Utf8ToUtf16("a\xff"
                                "b"),
              u"a\uFFFDb");
}

}  // namespace
}  // namespace orv
