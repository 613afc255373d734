#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mssql/odbc_conn.h"
#include "utils/error.h"

namespace orv::odbc {

// Which installed ODBC driver the agent connects with, and how that driver wants its connection
// string. Pure logic: the list of installed drivers comes from InstalledDrivers().

// How new a SQL Server driver is: a higher rank is newer. "ODBC Driver N for SQL Server" (newest N
// first), then "SQL Server Native Client X.Y", "SQL Native Client", the old "SQL Server" driver, and
// last a FreeTDS driver. nullopt for a driver that does not speak to SQL Server. Names compare
// without regard to case.
std::optional<int> SqlServerDriverRank(std::string_view name);

// The newest SQL Server driver among the installed ones; nullopt when there is none.
std::optional<std::string> PickSqlServerDriver(const std::vector<std::string>& installed);

// The connection-string flavor for a driver: FreeTDS's rules for a FreeTDS driver, the SQL Server
// drivers' rules for any other, with the driver's own name.
ConnectionFlavor FlavorForDriver(const std::string& driver);

// The flavor to connect with: the driver the operator named (`requested`, checked against the
// installed list when that list could be read, unless it is a path to the driver's library), else the newest SQL Server driver installed.
std::expected<ConnectionFlavor, Error> ChooseFlavor(const std::string& requested,
                                                    const std::expected<std::vector<std::string>, Error>& installed);

}  // namespace orv::odbc
