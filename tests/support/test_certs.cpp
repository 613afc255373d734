/*
 * Runs the certificate generator as a child process and reads the server's handshake log, which
 * holds one JSON value per line. Waiting for handshakes means rereading that whole log until it is
 * long enough.
 */
#include "test_certs.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>

#include "child_process.h"

namespace testsupport {

TestCerts MakeTestCerts(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const ProcessResult r = RunProcess({ORV_TEST_CERTS_BIN, dir.string()});
    if (r.exitCode != 0) throw std::runtime_error("orv-test-certs failed: " + r.err);
    return TestCerts{dir};
}

std::vector<nlohmann::json> ReadHandshakes(const std::filesystem::path& handshakeLog) {
    std::vector<nlohmann::json> out;
    std::ifstream in(handshakeLog);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// On timeout this returns the last reading, which may be shorter than asked, so callers check the
// size.
std::vector<nlohmann::json> WaitForHandshakes(const std::filesystem::path& handshakeLog, size_t atLeast) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading before the loop lets a log that is already long enough return without a sleep.
    auto lines = ReadHandshakes(handshakeLog);
    while (lines.size() < atLeast && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = ReadHandshakes(handshakeLog);
    }
    return lines;
}

}  // namespace testsupport
