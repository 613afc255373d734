// orv-spawn-broker: starts the Linux stand-in servers for the Windows build's tests under Wine.
//
//   orv-spawn-broker --listen 127.0.0.1:0 --allow kiv-local --allow mssql-emu
//
// Prints "listening on 127.0.0.1:<port>" once it accepts connections. Each connection asks for one
// child (the wire format is in spawn_protocol.h): only a program named by --allow, found next to
// the broker itself. Windows paths (`Z:\tmp\x`) in the arguments, the working directory and the
// environment values become the Linux paths of the same files through the Wine prefix's drive
// links ($WINEPREFIX/dosdevices, else ~/.wine). The child is killed when its connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "spawn_protocol.h"

namespace fs = std::filesystem;
using testsupport::spawn::Frame;
using testsupport::spawn::TakeFrame;

namespace {

std::set<std::string> allowed;
fs::path selfDir;

fs::path winePrefix() {
    if (const char* p = std::getenv("WINEPREFIX"); p && *p) return p;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".wine";
}

// `C:\a\b` or `c:/a/b` -> the Linux path the prefix's drive link gives; anything else unchanged.
std::string linuxPath(const std::string& s) {
    if (s.size() < 3 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':' || (s[2] != '\\' && s[2] != '/'))
        return s;
    const std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(s[0]))));
    std::error_code ec;
    fs::path root = fs::canonical(winePrefix() / "dosdevices" / (drive + ":"), ec);
    if (ec) {
        if (drive != "z") return s;
        root = "/";  // Wine's default: Z: is the Linux root
    }
    std::string rest = s.substr(3);
    for (auto& c : rest) {
        if (c == '\\') c = '/';
    }
    return (root / rest).string();
}

bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool refuse(int fd, const std::string& why) {
    return sendAll(fd, Frame('E', "orv-spawn-broker: " + why + "\n")) && sendAll(fd, Frame('X', "127 0"));
}

void serve(int fd) {
    std::string buf;
    char chunk[16384];
    std::optional<std::pair<char, std::string>> request;
    while (!(request = TakeFrame(buf))) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
    std::vector<std::string> argv;
    testsupport::ProcessOptions opts;
    try {
        if (request->first != 'R') throw std::runtime_error("not a request");
        const auto j = nlohmann::json::parse(request->second);
        for (const auto& a : j.at("argv")) argv.push_back(linuxPath(a.get<std::string>()));
        opts.cwd = linuxPath(j.value("cwd", ""));
        if (j.contains("env")) {
            for (const auto& [k, v] : j.at("env").items()) opts.env[k] = linuxPath(v.get<std::string>());
        }
        opts.stdinText = j.value("stdin", "");
    } catch (const std::exception& e) {
        refuse(fd, std::string("bad request: ") + e.what());
        ::close(fd);
        return;
    }
    const std::string name = argv.empty() ? std::string() : fs::path(argv[0]).filename().string();
    if (!allowed.contains(name)) {
        refuse(fd, "not a program it starts: " + name);
        ::close(fd);
        return;
    }
    argv[0] = (selfDir / name).string();
    // The Windows side names backup files by drive (`Z:\tmp\bak\db1.bak`) inside its T-SQL, where no
    // argument translation reaches: mssql-emu opens them through the prefix's drive links.
    if (name == "mssql-emu") {
        argv.push_back("--dos-devices");
        argv.push_back((winePrefix() / "dosdevices").string());
    }

    std::optional<testsupport::Process> child;
    try {
        child.emplace(argv, opts);
    } catch (const std::exception& e) {
        refuse(fd, e.what());
        ::close(fd);
        return;
    }
    bool open = sendAll(fd, Frame('P', std::to_string(child->pid())));
    size_t outSent = 0, errSent = 0;
    auto relay = [&] {
        const std::string out = child->Out(), err = child->Err();
        if (out.size() > outSent) open = open && sendAll(fd, Frame('O', std::string_view(out).substr(outSent)));
        if (err.size() > errSent) open = open && sendAll(fd, Frame('E', std::string_view(err).substr(errSent)));
        outSent = out.size();
        errSent = err.size();
    };
    while (open) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buf.append(chunk, static_cast<size_t>(n));
            while (auto f = TakeFrame(buf)) {
                if (f->first == 'S') child->Signal(std::atoi(f->second.c_str()));
            }
        }
        relay();
        if (!child->Running()) {
            const auto r = child->Wait(std::chrono::milliseconds(0));
            relay();
            if (open) sendAll(fd, Frame('X', std::to_string(r.exitCode) + " " + std::to_string(r.signal)));
            break;
        }
    }
    child.reset();  // kills it if it still runs
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--listen")
            listen = argv[i + 1];
        else if (opt == "--allow")
            allowed.insert(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: orv-spawn-broker --listen HOST:PORT --allow PROGRAM...\n");
            return 2;
        }
    }
    selfDir = fs::canonical("/proc/self/exe").parent_path();
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "orv-spawn-broker: --listen wants HOST:PORT\n");
        return 2;
    }
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
        ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
        std::fprintf(stderr, "orv-spawn-broker: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), ntohs(addr.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("orv-spawn-broker: accept");
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
