// link-emu: a TCP proxy that makes a loopback connection behave like a long link, for benchmarks.
//
// Towards the target, each connection has at most --window-kib bytes in flight: a chunk read from
// the client enters the link, waits for its turn on the link (all connections share one rate,
// --rate-mbit), and is written to the target one round trip (--rtt-ms) after it has passed the
// link; only then is its room in the window free again. The window is thus acknowledged once per
// round trip, and one connection carries at most a window per round trip. Bytes from the target
// back to the client pass at once: the whole round trip is spent on the way in.
//
// One line per closed connection goes to standard error: bytes each way and its lifetime.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;  // largest piece read from a client at once

const char* kUsage =
    "usage: link-emu --target HOST:PORT [--listen HOST:PORT] [--window-kib N] [--rtt-ms N] [--rate-mbit N]\n"
    "  --listen      address to accept clients on (default 127.0.0.1:0, a free port)\n"
    "  --target      loopback address every connection is forwarded to\n"
    "  --window-kib  bytes in flight per connection towards the target, in KiB (default 4096)\n"
    "  --rtt-ms      round trip in milliseconds (default 100)\n"
    "  --rate-mbit   rate of the link all connections share, in 10^6 bit/s; 0: no limit (default 1000)\n";

[[noreturn]] void Usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "link-emu: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// The link all connections share: each chunk occupies it for its size divided by the rate, one
// after the other in the order they arrive.
class Link {
public:
    explicit Link(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

    // The time at which n bytes that arrive now have passed the link.
    Clock::time_point Pass(size_t n) {
        const auto now = Clock::now();
        if (bytesPerSecond_ <= 0) return now;
        std::lock_guard lock(mu_);
        const auto busy = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / bytesPerSecond_));
        free_ = std::max(free_, now) + busy;
        return free_;
    }

private:
    const double bytesPerSecond_;
    std::mutex mu_;
    Clock::time_point free_{};
};

struct Options {
    sockaddr_in listen{};
    sockaddr_in target{};
    size_t window = 4096 * 1024;
    Clock::duration rtt = std::chrono::milliseconds(100);
    double bytesPerSecond = 1000e6 / 8;
};

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One proxied connection: three threads (client to queue, queue to target, target to client)
// share it; the sockets close when the last of them lets go.
class Conn {
public:
    Conn(int id, int client, int target, const Options& opt, Link& link)
        : id_(id), client_(client), target_(target), opt_(opt), link_(link), start_(Clock::now()) {}
    ~Conn() {
        const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        std::fprintf(stderr, "connection %d closed: %llu bytes to the target, %llu bytes back, %.3f s\n", id_,
                     static_cast<unsigned long long>(up_.load()), static_cast<unsigned long long>(down_.load()), secs);
        ::close(client_);
        ::close(target_);
    }

    static void Start(const std::shared_ptr<Conn>& c) {
        std::thread([c] { c->ReadClient(); }).detach();
        std::thread([c] { c->WriteTarget(); }).detach();
        std::thread([c] { c->ReadTarget(); }).detach();
    }

private:
    struct Chunk {
        std::vector<char> data;  // empty: the client has finished sending
        Clock::time_point release;
    };

    // Stops both directions after a failure, waking every thread that waits on a socket or the queue.
    void Break() {
        {
            std::lock_guard lock(mu_);
            broken_ = true;
        }
        cv_.notify_all();
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(target_, SHUT_RDWR);
    }

    void ReadClient() {
        for (;;) {
            size_t room = 0;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return broken_ || inFlight_ < opt_.window; });
                if (broken_) return;
                room = opt_.window - inFlight_;
            }
            std::vector<char> buf(std::min(room, kChunk));
            ssize_t n = ::recv(client_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            Chunk chunk;
            if (n <= 0) {
                // End of the request stream: it follows the last chunk on the path.
                chunk.release = link_.Pass(0) + opt_.rtt;
            } else {
                buf.resize(static_cast<size_t>(n));
                chunk.data = std::move(buf);
                chunk.release = link_.Pass(chunk.data.size()) + opt_.rtt;
            }
            const bool end = chunk.data.empty();
            {
                std::lock_guard lock(mu_);
                inFlight_ += chunk.data.size();
                queue_.push_back(std::move(chunk));
            }
            cv_.notify_all();
            if (end) return;
        }
    }

    void WriteTarget() {
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return broken_ || !queue_.empty(); });
                if (broken_) return;
                chunk = &queue_.front();  // only this thread removes from the queue
            }
            std::this_thread::sleep_until(chunk->release);
            const size_t n = chunk->data.size();
            if (n == 0) {
                ::shutdown(target_, SHUT_WR);
                return;
            }
            if (!WriteAll(target_, chunk->data.data(), n)) {
                Break();
                return;
            }
            up_ += n;
            {
                std::lock_guard lock(mu_);
                queue_.pop_front();
                inFlight_ -= n;
            }
            cv_.notify_all();
        }
    }

    void ReadTarget() {
        std::vector<char> buf(kChunk);
        for (;;) {
            const ssize_t n = ::recv(target_, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::shutdown(client_, SHUT_WR);
                return;
            }
            if (!WriteAll(client_, buf.data(), static_cast<size_t>(n))) {
                Break();
                return;
            }
            down_ += static_cast<uint64_t>(n);
        }
    }

    const int id_;
    const int client_, target_;
    const Options& opt_;
    Link& link_;
    const Clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Chunk> queue_;  // chunks on the path, in order; a deque keeps the front in place
    size_t inFlight_ = 0;
    bool broken_ = false;
    std::atomic<uint64_t> up_{0}, down_{0};
};

sockaddr_in ParseAddress(const std::string& text, const char* opt) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) Usage(std::string(opt) + " takes HOST:PORT");
    std::string host = text.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (colon + 1 == text.size() || *end != '\0' || port < 0 || port > 65535 ||
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        Usage(std::string(opt) + " takes an IPv4 address and a port: " + text);
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

long long ParseCount(const std::string& text, const char* opt) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 0) Usage(std::string(opt) + " takes a whole number >= 0");
    return n;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    o.listen = ParseAddress("127.0.0.1:0", "--listen");
    bool haveTarget = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) Usage("missing value of " + opt);
        const std::string v = argv[++i];
        if (opt == "--listen") {
            o.listen = ParseAddress(v, "--listen");
        } else if (opt == "--target") {
            o.target = ParseAddress(v, "--target");
            haveTarget = true;
        } else if (opt == "--window-kib") {
            const long long kib = ParseCount(v, "--window-kib");
            if (kib < 1 || kib > (1 << 20)) Usage("--window-kib takes 1 to 1048576");
            o.window = static_cast<size_t>(kib) * 1024;
        } else if (opt == "--rtt-ms") {
            o.rtt = std::chrono::milliseconds(ParseCount(v, "--rtt-ms"));
        } else if (opt == "--rate-mbit") {
            o.bytesPerSecond = static_cast<double>(ParseCount(v, "--rate-mbit")) * 1e6 / 8;
        } else {
            Usage("unknown option " + opt);
        }
    }
    if (!haveTarget) Usage("--target is required");
    // A benchmark tool for one machine: it forwards to loopback only.
    if ((ntohl(o.target.sin_addr.s_addr) >> 24) != 127) Usage("--target must be a loopback address (127.0.0.0/8)");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseOptions(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);

    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = opt.listen;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
        std::perror("link-emu: listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    std::printf("listening on %s:%d\n", host, ntohs(addr.sin_port));
    std::fflush(stdout);

    Link link(opt.bytesPerSecond);
    int next = 0;
    for (;;) {
        const int client = ::accept(ls, nullptr, nullptr);
        if (client < 0) continue;
        const int target = ::socket(AF_INET, SOCK_STREAM, 0);
        if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&opt.target), sizeof opt.target) != 0) {
            std::perror("link-emu: connect to the target");
            if (target >= 0) ::close(target);
            ::close(client);
            continue;
        }
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn::Start(std::make_shared<Conn>(++next, client, target, opt, link));
    }
}
