#include <gtest/gtest.h>

#include "tds.h"
#include "tsql.h"

namespace {

struct LikeCase {
    const char* text;
    const char* pattern;
    bool match;
};

TEST(TsqlLike, PatternsMatchLikeTheServer) {
    const LikeCase cases[] = {
        {"BACKUP DATABASE [db_1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", true},
        {"BACKUP DATABASE [dbx1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"BACKUP DATABASE [db1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"backup database [DB_1] to disk = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", true},  // case-insensitive
        {"BACKUP DATABASE [a%b]", "BACKUP DATABASE %[[]a[%]b%]%", true},
        {"BACKUP DATABASE [axb]", "BACKUP DATABASE %[[]a[%]b%]%", false},
        {"BACKUP LOG [db_1] TO DISK = 'x'", "BACKUP DATABASE %[[]db[_]1%]%", false},
        {"abc", "a_c", true},
        {"ac", "a_c", false},
        {"db7", "db[0-9]", true},
        {"dbx", "db[0-9]", false},
        {"dbx", "db[^0-9]", true},
        {"", "%", true},
        {"a]b", "a]b", true},
        {"abc", "[abc", false},  // an unclosed class matches nothing
        {"xaaab", "%a%b", true},
        {"xaaac", "%a%b", false},
        {"Ünïcode", "ünï%", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emu::TsqlLike(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
    }
    EXPECT_TRUE(emu::TsqlLike("50% off", "50!% off", '!'));
    EXPECT_FALSE(emu::TsqlLike("50x off", "50!% off", '!'));
}

TEST(TsqlDateTime, LiteralsConvertOrFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-04-02 14:44:05", "2025-04-02 14:44:05.000"},
        {"2025-04-02T14:44:05.5", "2025-04-02 14:44:05.500"},
        {"2025-04-02", "2025-04-02 00:00:00.000"},
        {"20250402", "2025-04-02 00:00:00.000"},
        {"2025-4-2 9:05", "2025-04-02 09:05:00.000"},
        {"", "1900-01-01 00:00:00.000"},
        {"2024-02-29", "2024-02-29 00:00:00.000"},
        {"2025-02-29", nullptr},
        {"2025-13-01", nullptr},
        {"yesterday", nullptr},
        {"2025-04-02 25:00:00", nullptr},
    };
    for (auto [in, want] : cases) {
        auto got = emu::ParseTsqlDateTime(in);
        if (want) {
            ASSERT_TRUE(got.has_value()) << in;
            EXPECT_EQ(*got, want) << in;
        } else {
            EXPECT_FALSE(got.has_value()) << in;
        }
    }
}

TEST(TsqlCompare, CaseAndTrailingSpacesIgnored) {
    EXPECT_EQ(emu::TsqlCompare("DB1", "db1  "), 0);
    EXPECT_LT(emu::TsqlCompare("a", "B"), 0);
    EXPECT_NE(emu::TsqlCompare(" db1", "db1"), 0);
}

TEST(Tokenize, QuotedNamesAndLiterals) {
    std::vector<emu::Token> t;
    ASSERT_FALSE(emu::Tokenize("BACKUP DATABASE [a]]b] TO DISK = N'c:\\x''y.bak' -- note\n;SELECT 1", &t));
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t[2].kind, emu::Token::QuotedIdent);
    EXPECT_EQ(t[2].text, "a]b");
    EXPECT_EQ(t[6].kind, emu::Token::String);
    EXPECT_EQ(t[6].text, "c:\\x'y.bak");
    EXPECT_EQ(emu::SplitStatements(t).size(), 2u);
    std::vector<emu::Token> bad;
    EXPECT_TRUE(emu::Tokenize("SELECT 'open", &bad).has_value());
}

TEST(TdsValues, DateTimeAndTextEncoding) {
    int32_t days;
    uint32_t ticks;
    ASSERT_TRUE(emu::DateTimeToTds("1900-01-01 00:00:00.000", &days, &ticks));
    EXPECT_EQ(days, 0);
    EXPECT_EQ(ticks, 0u);
    ASSERT_TRUE(emu::DateTimeToTds("2025-04-02 14:44:05.500", &days, &ticks));
    EXPECT_EQ(days, 45747);
    EXPECT_EQ(ticks, (14u * 3600 + 44 * 60 + 5) * 300 + 150);
    std::string s = "naïve 😀";
    EXPECT_EQ(emu::FromUtf16le(emu::ToUtf16le(s)), s);
    EXPECT_EQ(emu::ToUtf16le("😀").size(), 4u);  // a surrogate pair
}

}  // namespace
