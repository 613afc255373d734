// Which database names the answer object's lines and backup file names can carry.
#include "model/db_name.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(DBNameTest, AnswerObjectRefusesWhatAddsAFieldOrALine) {
    struct Case {
        // Held as std::string because the name with U+0000 is built with an explicit length of 3;
        // as a C string it would end at the zero byte.
        std::string name;
        const char* reasonStart;  // null: accepted
    };
    // Some literals are split after a hex escape because a following "b" is itself a hex digit and
    // would be read as part of the escape.
    const Case cases[] = {
        {"Sales", nullptr},
        {"", nullptr},
        {"o'neil]%_[x]", nullptr},
        {"a/b:c*?\"<>|\\", nullptr},            // file-name characters are another rule's business
        {"\xe9\x94\x80\xe5\x94\xae", nullptr},  // 销售
        {"p%q\xff", nullptr},                   // a stray byte is not white space
        {"Sales DB", "it holds a blank"},
        {"a\tb", "it holds a tab"},
        {"x\naction=upload_last_log_bak", "it holds a line break (U+000A)"},
        {"x\r", "it holds a line break (U+000D)"},
        {"a\xe2\x80\xa8"
         "b",
         "it holds a line break (U+2028)"},
        {"k=v", "it holds \"=\""},
        {std::string("a\0b", 3), "it holds a control character (U+0000)"},
        {"a\x7f", "it holds a control character (U+007F)"},
        {"a\xc2\x85", "it holds a line break (U+0085)"},
        {"a\xc2\xa0"
         "b",
         "it holds a white-space character (U+00A0)"},
        {"\xe3\x80\x80x", "it holds a white-space character (U+3000)"},
    };
    for (const Case& c : cases) {
        const std::string reason = DBNameUnfitForAnswerObject(c.name);
        if (!c.reasonStart) {
            EXPECT_EQ(reason, "") << c.name;
            continue;
        }
        // Only the two ends of the reason are compared, which leaves the wording between them free
        // to change.
        EXPECT_TRUE(reason.starts_with(c.reasonStart)) << c.name << ": " << reason;
        EXPECT_TRUE(reason.ends_with("which a line of the answer object agent_response.txt cannot carry")) << reason;
    }
}

TEST(DBNameTest, FileNamesRefuseTheSameCharactersOnEveryPlatform) {
    for (const char* bad : {"\\", "/", ":", "*", "?", "\"", "<", ">", "|"}) {
        const std::string reason = DBNameUnfitForFileName(std::string("db") + bad + "x");
        EXPECT_EQ(reason, std::string("it holds \"") + bad + "\", which a backup file name cannot carry");
    }
    EXPECT_EQ(DBNameUnfitForFileName("db\x01"),
              "it holds a control character (U+0001), which a backup file name cannot carry");
    // A blank and "=" pass here although DBNameUnfitForAnswerObject refuses them, while "/" and
    // ":" go the other way. Neither check can stand in for the other.
    for (const char* good : {"Sales DB", "o'neil", "a]b", "x=y", "p%q", "..", "\xe9\x94\x80"}) {
        EXPECT_EQ(DBNameUnfitForFileName(good), "") << good;
    }
}

TEST(DBNameTest, RefusalShowsTheNameOnOneLine) {
    EXPECT_EQ(DBNameRefusal("x\naction=y\r\tz\x01\xc2\xa0", "why"),
              "db name not supported! dbName:\"x\\naction=y\\r\\tz\\x01\\u{00A0}\", why");
    EXPECT_EQ(DBNameRefusal("Sales DB", "why"), "db name not supported! dbName:\"Sales DB\", why");
}

}  // namespace
}  // namespace orv
