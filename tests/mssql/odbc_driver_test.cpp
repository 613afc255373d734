// Which installed ODBC driver the agent connects with, and the connection string that follows.
#include <gtest/gtest.h>

#include "mssql/odbc_driver.h"

namespace orv::odbc {
namespace {

using Drivers = std::vector<std::string>;

// Preference shown by the rows: the highest numbered "ODBC Driver N", then the Native Client
// names, then plain "SQL Server", then FreeTDS. The winner stands first, in the middle or last
// depending on the row, so taking the first or last entry of the list would fail.
TEST(OdbcDriver, NewestSqlServerDriverIsPicked) {
    struct Case {
        Drivers installed;
        const char* picked;  // nullptr: none
    };
    // In the row with 9, 13 and 11, a text comparison would choose 9, since '9' sorts after '1';
    // 13 wins only when the digits are read as a number.
    const Case cases[] = {
        {{"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server",
          "SQL Server Native Client 11.0"},
         "ODBC Driver 18 for SQL Server"},
        // Numbers compare as numbers, not as text.
        {{"ODBC Driver 9 for SQL Server", "ODBC Driver 13 for SQL Server", "ODBC Driver 11 for SQL Server"},
         "ODBC Driver 13 for SQL Server"},
        {{"SQL Server Native Client 10.0", "SQL Server", "SQL Server Native Client 11.0"},
         "SQL Server Native Client 11.0"},
        {{"SQL Server", "SQL Native Client"}, "SQL Native Client"},
        {{"Microsoft Access Driver (*.mdb, *.accdb)", "SQL Server"}, "SQL Server"},
        // FreeTDS only where nothing else speaks to SQL Server; unixODBC's usual registration.
        {{"FreeTDS", "SQL Server"}, "SQL Server"},
        {{"PostgreSQL Unicode", "FreeTDS"}, "FreeTDS"},
        {{"ODBC Driver 18 for SQL Server", "FreeTDS"}, "ODBC Driver 18 for SQL Server"},
        // The driver manager's spelling is kept.
        {{"odbc driver 17 for sql server"}, "odbc driver 17 for sql server"},
        // Look-alikes are no SQL Server drivers.
        {{"ODBC Driver x for SQL Server", "ODBC Driver  for SQL Server", "SQL Server Native Client eleven",
          "SQL Server Express", "MySQL ODBC 8.0 Unicode Driver"},
         nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const auto picked = PickSqlServerDriver(c.installed);
        EXPECT_EQ(picked.value_or("<none>"), c.picked ? c.picked : "<none>") << ::testing::PrintToString(c.installed);
    }
}

TEST(OdbcDriver, FlavorFollowsTheDriver) {
    struct Case {
        const char* driver;
        // Points at the object the flavor function returns by reference, so that object has to
        // outlive the table.
        const ConnectionFlavor* rules;  // whose rules apply
    };
    // The library path holds no "FreeTDS", so its file name has to be enough to select those
    // rules; the lowercase row shows that case does not matter.
    const Case cases[] = {
        {"FreeTDS", &FreeTdsFlavor()},
        {"freetds", &FreeTdsFlavor()},
        {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", &FreeTdsFlavor()},
        {"ODBC Driver 17 for SQL Server", &WindowsFlavor()},
        {"SQL Server", &WindowsFlavor()},
    };
    for (const auto& c : cases) {
        const ConnectionFlavor f = FlavorForDriver(c.driver);
        // Compared with the name passed in, not with `rules->driver`: the rules come from the
        // shared flavor, while the spelling or path stays the caller's.
        EXPECT_EQ(f.driver, c.driver);
        EXPECT_EQ(f.portInServer, c.rules->portInServer) << c.driver;
        EXPECT_EQ(f.doubleClosingBraces, c.rules->doubleClosingBraces) << c.driver;
        EXPECT_EQ(f.extraOptions, c.rules->extraOptions) << c.driver;
        EXPECT_EQ(f.versionOverrideVariable, c.rules->versionOverrideVariable) << c.driver;
    }
    // The name chosen is the one the connection string carries.
    auto cs = BuildConnectionString({"h", 1433, "sa", "pw", "msdb"}, FlavorForDriver("SQL Server Native Client 11.0"));
    ASSERT_TRUE(cs);
    // `rfind` with position 0 can match only at the start, so this is a prefix check and whatever
    // follows the server part is left open.
    EXPECT_EQ(cs->rfind("Driver={SQL Server Native Client 11.0};Server={tcp:h,1433};", 0), 0u) << *cs;
}

// An empty request picks from the list and therefore needs a readable one. A name is checked
// against the list when there is one, ignoring case but keeping the requested spelling, and a
// library path is accepted without being listed.
TEST(OdbcDriver, ChoiceBetweenTheOperatorsNameAndTheInstalledList) {
    const std::expected<Drivers, Error> installed = Drivers{"FreeTDS", "ODBC Driver 17 for SQL Server"};
    const std::expected<Drivers, Error> unreadable = std::unexpected(Error("the driver manager failed"));
    const std::expected<Drivers, Error> none = Drivers{"PostgreSQL Unicode"};
    struct Case {
        const char* requested;
        const std::expected<Drivers, Error>* list;
        const char* driver;  // nullptr: an error that holds `error`
        const char* error;
    };
    const Case cases[] = {
        {"", &installed, "ODBC Driver 17 for SQL Server", nullptr},
        {"FreeTDS", &installed, "FreeTDS", nullptr},
        {"freetds", &installed, "freetds", nullptr},
        {"FreeTDS", &unreadable, "FreeTDS", nullptr},  // a list that cannot be read does not block a name
        {"/opt/drivers/libtdsodbc.so", &installed, "/opt/drivers/libtdsodbc.so", nullptr},
        {"ODBC Driver 18 for SQL Server", &installed, nullptr,
         "ODBC driver \"ODBC Driver 18 for SQL Server\" is not installed; installed drivers: \"FreeTDS\", "
         "\"ODBC Driver 17 for SQL Server\""},
        {"", &unreadable, nullptr, "cannot list the installed ODBC drivers (the driver manager failed)"},
        {"", &none, nullptr, "no ODBC driver for SQL Server is installed (installed drivers: \"PostgreSQL Unicode\")"},
    };
    for (const auto& c : cases) {
        const auto f = ChooseFlavor(c.requested, *c.list);
        if (c.driver) {
            // `f.error()` is evaluated only if the assertion fails, which matters because an
            // `expected` that holds a value has no error to read.
            ASSERT_TRUE(f) << c.requested << ": " << f.error().Message();
            EXPECT_EQ(f->driver, c.driver);
        } else {
            ASSERT_FALSE(f) << c.requested;
            // Looks for a fragment, so the message may carry further text around it.
            EXPECT_NE(f.error().Message().find(c.error), std::string::npos) << f.error().Message();
        }
    }
}

}  // namespace
}  // namespace orv::odbc
