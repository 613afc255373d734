#pragma once
// The program's release version and the git commit it was built from (generated at build time
// from version.cpp.in).
#include <string>

namespace orv {

// The release version, "1.0.0": the top-level CMakeLists.txt's project(VERSION), the one place it is set.
extern const char* const kReleaseVersion;
// The commit: 40 hex digits, "-dirty" appended when tracked files had changes; "unknown" for a
// build from a tree that is not a git clone.
extern const char* const kBuildCommit;

// What -version prints: "<program> <version> (commit <commit>)".
std::string VersionLine(const std::string& program);

}  // namespace orv
