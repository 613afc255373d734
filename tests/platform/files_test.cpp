#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed afterwards. Its UTF-8 name is what the calls under
// test are given.
class Files : public ::testing::Test {
protected:
    std::string at(const std::string& relative) const { return root_ + platform::kPathSeparator + relative; }

    // Names in a folder as the system lists them, UTF-8.
    std::set<std::string> listing(const std::string& dir) const {
        std::set<std::string> names;
        auto entries = platform::ListDirectory(dir);
        if (!entries) return {"<list failed: " + entries.error() + ">"};
        for (const auto& e : *entries) names.insert(e.name + (e.isDirectory ? "/" : ""));
        return names;
    }

    std::string readAll(const std::string& path) const {
        auto f = platform::SharedReadFile::Open(path);
        if (!f) return "<open failed: " + f.error() + ">";
        std::string out;
        char buf[4096];
        while (true) {
            auto n = f->ReadAt(buf, sizeof buf, static_cast<int64_t>(out.size()));
            if (!n) return "<read failed: " + n.error() + ">";
            if (*n == 0) return out;
            out.append(buf, *n);
        }
    }

    testsupport::TempDir tmp_{"orv-files"};
    std::string root_ = platform::PathToUtf8(tmp_.path());
};

std::string sep(const std::string& a, const std::string& b) { return a + platform::kPathSeparator + b; }

// A folder and a file name, each written, found, read, sized, renamed over an existing file and
// deleted through the platform calls.
struct NameCase {
    const char* what;
    std::string folder;
    std::string file;
    size_t longerThan = 0;  // the length the whole path exceeds
};

TEST_F(Files, NamesOutsideTheAnsiCodePageAndLongPaths) {
    const std::string longFolder = sep(sep(std::string(90, 'd'), std::string(90, 'e')), std::string(90, 'f'));
    const NameCase cases[] = {
        {"plain", "backup", "db1_FULL.bak"},
        {"CJK folder and file", "备份", "数据库_FULL.bak"},
        {"beyond 260 characters", longFolder, "数据库_LOG_" + std::string(40, 'x') + ".trn", 260},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = at(c.folder);
        const std::string path = sep(folder, c.file);
        ASSERT_GT(path.size(), c.longerThan);
        std::error_code ec;
        fs::create_directories(platform::PathFromUtf8(folder), ec);
        ASSERT_FALSE(ec) << ec.message();

        std::string content = "line 1\nline 2\r\n";
        content += '\0';
        content += '\xff';
        content += c.file;
        ASSERT_EQ(platform::WriteWholeFile(path, content), "");
        EXPECT_EQ(listing(folder), std::set<std::string>{c.file});
        auto info = platform::StatFile(path);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->size, static_cast<int64_t>(content.size()));
        EXPECT_FALSE(info->isDirectory);
        EXPECT_EQ(readAll(path), content);
        // std::filesystem takes the path as built (the agent checks files and folders with it).
        std::error_code statEc;
        EXPECT_EQ(fs::status(platform::PathFromUtf8(path), statEc).type(), fs::file_type::regular) << statEc.message();
        EXPECT_TRUE(fs::is_directory(platform::PathFromUtf8(folder), statEc)) << statEc.message();
        EXPECT_EQ(fs::status(platform::PathFromUtf8(path + "-missing"), statEc).type(), fs::file_type::not_found);

        // Renamed over a file that already has the target name: the target is replaced.
        const std::string target = sep(folder, "已上传_" + c.file);
        ASSERT_EQ(platform::WriteWholeFile(target, "old"), "");
        ASSERT_EQ(platform::RenameOver(path, target), "");
        EXPECT_EQ(listing(folder), std::set<std::string>{"已上传_" + c.file});
        EXPECT_EQ(readAll(target), content);

        ASSERT_EQ(platform::RemoveFile(target), "");
        EXPECT_FALSE(platform::StatFile(target));
        EXPECT_NE(platform::RemoveFile(target), "") << "removing a missing file is a failure";
        auto dir = platform::StatFile(folder);
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_TRUE(dir->isDirectory);
    }
}

TEST_F(Files, PathTextRoundTrips) {
    for (const std::string& text :
         {std::string("备份") + platform::kPathSeparator + "数据库.bak", at("日志.log"), at(std::string(300, 'n'))}) {
        EXPECT_EQ(platform::PathToUtf8(platform::PathFromUtf8(text)), text);
    }
}

// Streams are binary: a line feed is written and read as one byte on every platform.
TEST_F(Files, StreamsKeepLineEndsAsWritten) {
    const std::string path = at("清单.csv");
    std::FILE* f = platform::OpenStream(path, "w");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("a\nb\r\n", f), 0);
    EXPECT_EQ(platform::FlushToDisk(f), "");
    std::fclose(f);
    f = platform::OpenStream(path, "a");
    ASSERT_NE(f, nullptr);
    std::fputs("c\n", f);
    std::fclose(f);
    EXPECT_EQ(readAll(path), "a\nb\r\nc\n");
}

// A backup still being written: the writer keeps its handle open while the file is opened, read
// at an offset and sized; the size seen grows with what the writer has flushed.
TEST_F(Files, FileHeldOpenByAWriterIsReadAndSizedAsItGrows) {
    const std::string path = at("正在写.bak");
    std::FILE* writer = platform::OpenStream(path, "w");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(std::fwrite("0123456789abcdef", 1, 16, writer), 16u);
    ASSERT_EQ(std::fflush(writer), 0);

    auto reader = platform::SharedReadFile::Open(path);
    ASSERT_TRUE(reader) << reader.error();
    char buf[8] = {};
    auto n = reader->ReadAt(buf, 6, 10);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(buf, *n), "abcdef");
    n = reader->ReadAt(buf, sizeof buf, 16);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u) << "at the end";
    EXPECT_EQ(reader->Size().value_or(-1), 16);

    ASSERT_EQ(std::fwrite("ghij", 1, 4, writer), 4u);
    ASSERT_EQ(std::fflush(writer), 0);
    EXPECT_EQ(reader->Size().value_or(-1), 20);
    auto info = platform::StatFile(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->size, 20) << "the size by name sees the writer's flushed bytes";
    n = reader->ReadAt(buf, 4, 16);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(buf, *n), "ghij");
    std::fclose(writer);
}

// Deleting an uploaded file that a reader still holds open succeeds; the reader keeps reading;
// once the last handle is closed the name is gone.
TEST_F(Files, DeleteWhileAReaderHoldsTheFile) {
    const std::string path = at("已上传.bak");
    ASSERT_EQ(platform::WriteWholeFile(path, "uploaded"), "");
    auto reader = platform::SharedReadFile::Open(path);
    ASSERT_TRUE(reader) << reader.error();

    ASSERT_EQ(platform::RemoveFile(path), "");
    // Windows keeps the name of a file deleted while open until its last handle closes, unless
    // the file system deletes with POSIX semantics; either way the content stays readable.
    std::printf("[ info ] name after delete, reader open: %s\n", platform::StatFile(path) ? "still listed" : "gone");
    char buf[16];
    auto n = reader->ReadAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(buf, *n), "uploaded");

    reader->Close();
    EXPECT_FALSE(platform::StatFile(path));
    EXPECT_EQ(listing(root_), std::set<std::string>{});
}

TEST_F(Files, LockIsExclusiveAndItsContentReadableByARefusedTaker) {
    const std::string path = at("锁.lock");
    auto first = platform::LockedFile::Acquire(path, 32);
    ASSERT_TRUE(first) << first.error().reason;
    ASSERT_TRUE(first->Rewrite("4242\n"));

    auto second = platform::LockedFile::Acquire(path, 32);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().content, "4242\n");

    first->Release();
    auto third = platform::LockedFile::Acquire(path, 32);
    EXPECT_TRUE(third) << third.error().reason;
}

TEST_F(Files, MissingFileErrorsCarryTheSystemReason) {
    const std::string path = at("不存在.bak");
    auto opened = platform::SharedReadFile::Open(path);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    auto info = platform::StatFile(path);
    ASSERT_FALSE(info);
    EXPECT_FALSE(info.error().empty());
    EXPECT_EQ(platform::OpenStream(path, "r"), nullptr);
    EXPECT_FALSE(platform::StatFile(std::string("a\0b", 3)));
}

}  // namespace
