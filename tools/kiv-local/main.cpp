// kiv-local: a local stand-in for the Kiv object storage service.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "server.h"

namespace {

void Usage(std::ostream& out) {
    out << "usage: kiv-local --listen HOST:PORT --data-dir DIR --ak AK --sk SK --region R\n"
           "                 --bucket NAME [--bucket NAME ...] [--faults FILE]\n"
           "                 [--request-log FILE] [--no-auth]\n"
           "                 [--tls-cert FILE --tls-key FILE [--handshake-log FILE]]\n";
}

// Accepts 3 to 63 characters from a-z, 0-9 and the hyphen, with no hyphen at either end. The size
// test comes first, so front and back are never called on an empty string.
bool ValidBucketName(const std::string& b) {
    if (b.size() < 3 || b.size() > 63 || b.front() == '-' || b.back() == '-') return false;
    for (char c : b)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a connection the peer has closed would otherwise end the whole process; with the
    // signal ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // A read of a multipart object holds one descriptor per part (up to 10000): allow as many
    // open files as the hard limit permits.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        // Only the soft limit is raised, which needs no privilege. If either call fails, the
        // program goes on with the limit it has.
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    kivlocal::ServerConfig cfg;
    bool haveAk = false, haveSk = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(std::cout);
            return 0;
        }
        // Must be handled before the value test below, because this option takes none: it may be
        // the last argument and must not swallow the next one.
        if (arg == "--no-auth") {
            cfg.noAuth = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "kiv-local: " << arg << " needs a value\n";
            Usage(std::cerr);
            return 2;
        }
        // Steps past the value, so the loop does not read it as an option. It is taken as it
        // stands, even if it begins with a hyphen.
        std::string value = argv[++i];
        if (arg == "--listen") {
            // The last colon splits host from port, since an IPv6 host has colons of its own:
            // "[::1]:8080" gives "[::1]" and 8080, and the brackets are then cut off, leaving
            // "::1".
            size_t colon = value.rfind(':');
            if (colon == std::string::npos) {
                std::cerr << "kiv-local: --listen wants HOST:PORT\n";
                return 2;
            }
            cfg.listenHost = value.substr(0, colon);
            if (cfg.listenHost.size() >= 2 && cfg.listenHost.front() == '[' && cfg.listenHost.back() == ']')
                cfg.listenHost = cfg.listenHost.substr(1, cfg.listenHost.size() - 2);
            char* end = nullptr;
            long port = std::strtol(value.c_str() + colon + 1, &end, 10);
            // Text after the digits leaves end short of the terminator. An empty port would pass
            // as 0, hence the test on colon; a plain 0 is accepted. A number too big for long
            // comes back as the largest or smallest long and fails the range test.
            if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == value.size()) {
                std::cerr << "kiv-local: invalid port in --listen\n";
                return 2;
            }
            cfg.port = static_cast<uint16_t>(port);
        } else if (arg == "--data-dir") {
            cfg.dataDir = value;
        } else if (arg == "--ak") {
            cfg.credential.accessKey = value;
            haveAk = true;
        } else if (arg == "--sk") {
            cfg.credential.secretKey = value;
            haveSk = true;
        } else if (arg == "--region") {
            cfg.credential.region = value;
        } else if (arg == "--bucket") {
            if (!ValidBucketName(value)) {
                std::cerr << "kiv-local: invalid bucket name: " << value << "\n";
                return 2;
            }
            cfg.buckets.insert(value);
        } else if (arg == "--faults") {
            cfg.faultsFile = value;
        } else if (arg == "--request-log") {
            cfg.requestLog = value;
        } else if (arg == "--tls-cert") {
            cfg.tlsCert = value;
        } else if (arg == "--tls-key") {
            cfg.tlsKey = value;
        } else if (arg == "--handshake-log") {
            cfg.handshakeLog = value;
        } else {
            std::cerr << "kiv-local: unknown option " << arg << "\n";
            Usage(std::cerr);
            return 2;
        }
    }
    // Flags record that the two keys were given, while the region is judged by being non-empty.
    // With --no-auth none of the three is needed.
    if (cfg.dataDir.empty() || cfg.buckets.empty() ||
        (!cfg.noAuth && (!haveAk || !haveSk || cfg.credential.region.empty()))) {
        std::cerr << "kiv-local: --data-dir, --bucket and (unless --no-auth) --ak, --sk and --region are required\n";
        Usage(std::cerr);
        return 2;
    }
    // Comparing the two has_value results refuses one without the other. After that, a certificate
    // implies a key, so the handshake log needs to be tested against the certificate alone.
    if (cfg.tlsCert.has_value() != cfg.tlsKey.has_value() || (cfg.handshakeLog && !cfg.tlsCert)) {
        std::cerr << "kiv-local: --tls-cert and --tls-key go together; --handshake-log needs them\n";
        Usage(std::cerr);
        return 2;
    }
    // cfg is moved from here and must not be read afterwards. Run's result becomes the exit code;
    // a bad command line exits with 2 before this point.
    kivlocal::Server server(std::move(cfg));
    return server.Run();
}
