/*
 * Makes scratch directories under random names and moves whole files in and out as raw bytes. The
 * constructor stores the path only after it has created the directory itself, so the destructor
 * deletes nothing that was there before.
 */
#include "temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& where) {
    // A random name, created only if it did not exist (mkdtemp's guarantee, on every platform).
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const auto base = where.empty() ? std::filesystem::temp_directory_path() : where;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        // sizeof counts the terminating NUL, so the - 1 keeps the index within 0 to 35.
        for (int i = 0; i < 8; ++i) name += kChars[rng() % (sizeof kChars - 1)];
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = base / name;
            return;
        }
        // An existing directory gives false without an error and leads to another name; a real
        // error would only repeat.
        if (ec) throw std::runtime_error("cannot create a directory in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("no free directory name in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
