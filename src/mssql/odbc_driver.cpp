/*
 * Ranks ODBC driver names, picks the newest SQL Server driver and pairs it with its
 * connection-string rules. ChooseFlavor is the entry point: a requested driver skips the ranking,
 * while an empty request goes through PickSqlServerDriver, which scores names with
 * SqlServerDriverRank. Both ways end in FlavorForDriver, which copies one of the two shared
 * flavors and puts the chosen name in. Nothing here calls ODBC or keeps state; the installed list,
 * or the error from reading it, is passed in.
 */
#include "mssql/odbc_driver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace orv::odbc {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F can be as plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The whole text as a number of at most four digits; nullopt otherwise.
std::optional<int> smallNumber(std::string_view s) {
    int v = 0;
    // Four characters always fit an int, so neither parsing nor the rank sums can overflow.
    // Comparing the end pointer below rejects trailing text such as "18b".
    if (s.empty() || s.size() > 4) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Rank bands, newest family highest.
constexpr int kOdbcDriverBase = 100000;  // + N of "ODBC Driver N for SQL Server"
// Version 11.0 ranks 1110 and 10.5 ranks 1105, both above the fixed ranks below and under the ODBC
// Driver band.
constexpr int kNativeClientBase = 1000;  // + 10 * X + Y of "SQL Server Native Client X.Y"
constexpr int kSqlNativeClient = 900;
constexpr int kSqlServer = 500;
constexpr int kFreeTds = 100;

// "none", or the names quoted and separated by commas.
std::string listed(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    // The outer quotes come from the format and the inner ones from the separator, so A and B
    // print as "A", "B".
    return fmt::format("\"{}\"", fmt::join(names, "\", \""));
}

}  // namespace

std::optional<int> SqlServerDriverRank(std::string_view name) {
    const std::string n = lower(name);
    if (constexpr std::string_view p = "odbc driver ", s = " for sql server"; startsWith(n, p) && endsWith(n, s)) {
        // Prefix and suffix can share the space: "odbc driver for sql server" has 26 characters
        // and matches both, though together they need 27. Without this check the length passed to
        // substr would wrap around.
        if (n.size() < p.size() + s.size()) return std::nullopt;
        const auto v = smallNumber(std::string_view(n).substr(p.size(), n.size() - p.size() - s.size()));
        if (!v) return std::nullopt;
        return kOdbcDriverBase + *v;
    }
    if (constexpr std::string_view p = "sql server native client "; startsWith(n, p)) {
        const std::string_view version = std::string_view(n).substr(p.size());
        const size_t dot = version.find('.');
        const auto major = smallNumber(version.substr(0, dot));
        // A version without a dot counts as minor 0, while "11." has an empty minor part and is
        // refused.
        const auto minor = dot == std::string_view::npos ? std::optional<int>(0) : smallNumber(version.substr(dot + 1));
        // A minor above 9 would run into the next major version: 10.10 would score the same as
        // 11.0.
        if (!major || !minor || *minor > 9 || *major > 80) return std::nullopt;
        return kNativeClientBase + 10 * *major + *minor;
    }
    if (n == "sql native client") return kSqlNativeClient;
    if (n == "sql server") return kSqlServer;
    if (n.find("freetds") != std::string::npos) return kFreeTds;
    return std::nullopt;
}

std::optional<std::string> PickSqlServerDriver(const std::vector<std::string>& installed) {
    std::optional<std::string> best;
    int bestRank = 0;
    for (const std::string& name : installed) {
        const auto rank = SqlServerDriverRank(name);
        // The strict comparison keeps the first of two equally ranked names, so the driver
        // manager's order breaks ties.
        if (rank && (!best || *rank > bestRank)) {
            best = name;
            bestRank = *rank;
        }
    }
    return best;
}

ConnectionFlavor FlavorForDriver(const std::string& driver) {
    // A registered name ("FreeTDS") or a path to FreeTDS's library (libtdsodbc.so, tdsodbc.dll).
    const std::string n = lower(driver);
    const bool freeTds = n.find("freetds") != std::string::npos || n.find("tdsodbc") != std::string::npos;
    ConnectionFlavor f = freeTds ? FreeTdsFlavor() : WindowsFlavor();
    // The flavor was copied, so the shared one keeps its default name. The name given here goes
    // into the connection string, in the caller's spelling.
    f.driver = driver;
    return f;
}

std::expected<ConnectionFlavor, Error> ChooseFlavor(const std::string& requested,
                                                    const std::expected<std::vector<std::string>, Error>& installed) {
    if (!requested.empty()) {
        // Driver managers look driver names up without regard to case; a path to the driver's
        // library is taken as it is.
        const bool known = !installed || requested.find_first_of("/\\") != std::string::npos ||
                           std::any_of(installed->begin(), installed->end(),
                                       [&](const std::string& n) { return lower(n) == lower(requested); });
        if (!known)
            return std::unexpected(Error(fmt::format("ODBC driver \"{}\" is not installed; installed drivers: {}",
                                                     requested, listed(*installed))));
        // A requested driver is not ranked, so one that SqlServerDriverRank does not recognize can
        // still be used; without "freetds" or "tdsodbc" in its name it gets the Windows rules.
        return FlavorForDriver(requested);
    }
    if (!installed)
        return std::unexpected(
            Error(fmt::format("cannot list the installed ODBC drivers ({}); name the driver with -odbcDriver",
                              installed.error().Message())));
    if (auto picked = PickSqlServerDriver(*installed)) return FlavorForDriver(*picked);
    return std::unexpected(Error(fmt::format(
        "no ODBC driver for SQL Server is installed (installed drivers: {}); install one or name the driver with "
        "-odbcDriver",
        listed(*installed))));
}

}  // namespace orv::odbc
