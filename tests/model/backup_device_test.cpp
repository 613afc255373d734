/*
 * Pins which pairs of backup device type and path NotAFileReason takes as a file on this machine.
 * A table compares the emptiness of the returned reason with an expected flag, and two refusals
 * are then checked word for word.
 */
#include "model/backup_device.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The null device is matched as a whole last path element in either case, so C:\any\dir\Nul is
// refused while nul.bak and NULL pass. For type 7 even a path that looks like a disk file is
// refused.
TEST(BackupDevice, OnlyDisksThatAreNotTheNullDeviceCanBeFilesHere) {
    struct Case {
        const char* type;
        const char* path;
        bool file;
    } cases[] = {
        {"2", "D:\\backup\\db1_FULL.bak", true},
        {"", "D:\\backup\\db1_FULL.bak", true},  // unknown device type: taken as a disk
        {"102", "D:\\dumps\\named.bak", true},
        {"2", "/var/opt/backup/db1.bak", true},
        {"2", "D:\\backup\\nul.bak", true},
        {"2", "D:\\backup\\NULL", true},
        {"2", "NUL", false},
        {"2", "nul", false},
        {"2", "NUL:", false},
        {"2", "C:\\any\\dir\\Nul", false},
        {"2", "/dev/null", false},
        {"", "NUL", false},
        {"5", "\\\\.\\Tape0", false},
        {"7", "{5B1C2D3E-0000-4000-8000-000000000001}", false},
        {"7", "D:\\looks\\like\\a.bak", false},
        {"9", "https://store.example/b/db1.bak", false},
        {"", "HTTPS://store.example/b/db1.bak", false},
        {"105", "tape_device", false},
        {"3", "D:\\x.bak", false},
    };
    for (const Case& c : cases) {
        const std::string reason = NotAFileReason(c.type, c.path);
        EXPECT_EQ(reason.empty(), c.file) << c.type << " " << c.path << ": " << reason;
    }
    EXPECT_EQ(NotAFileReason("7", "{x}"), "written to a virtual device (snapshot), device type 7");
    EXPECT_EQ(NotAFileReason("2", "NUL"), "written to the null device NUL");
}

}  // namespace
}  // namespace orv
