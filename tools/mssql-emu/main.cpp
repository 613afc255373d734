// mssql-emu: a local stand-in for the SQL Server instance the backup agent talks to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "catalog.h"
#include "session.h"
#include "tls.h"

namespace {

// Goes to stderr even for --help; what main itself prints on stdout is the listening line.
void Usage() {
    fmt::print(stderr,
               "usage: mssql-emu --listen HOST:PORT --login NAME --password PW --state DIR [--seed FILE]\n"
               "                 [--encryption off|offered|required] [--cert FILE --key FILE]\n"
               "                 [--dos-devices DIR]   drive links for backup devices named X:\\...\n");
}

// Applies a seed file: settings every time it is given, databases only when not known yet.
bool ApplySeed(emu::Catalog& cat, const std::string& path, std::string* err) {
    std::ifstream in(path);
    if (!in) {
        *err = "cannot read seed file " + path;
        return false;
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        *err = std::string("seed file is not valid JSON: ") + e.what();
        return false;
    }
    if (!j.is_object()) {
        *err = "seed file must hold a JSON object";
        return false;
    }
    // Reports a wrong type through err and leaves *out as it was, so a default set by the caller
    // survives.
    auto intOf = [&](const nlohmann::json& v, const char* key, int64_t* out) {
        if (!v.is_number_integer()) {
            *err = fmt::format("seed key {} must be an integer", key);
            return false;
        }
        *out = v.get<int64_t>();
        return true;
    };
    // Starts from the stored settings, so a key the seed leaves out keeps its present value.
    // Changes gather in st and are stored once after the loop; a bad top-level key therefore
    // changes nothing.
    emu::Settings st = cat.GetSettings();
    for (auto& [key, v] : j.items()) {
        if (key == "edition") {
            if (!v.is_string()) {
                *err = "seed key edition must be a string";
                return false;
            }
            st.edition = v.get<std::string>();
        } else if (key == "clock_offset_seconds") {
            int64_t secs = 0;
            if (!intOf(v, "clock_offset_seconds", &secs)) return false;
            // The seed counts seconds and the settings milliseconds: 90 becomes 90000, and a
            // negative value sets the server's clock behind the host's.
            st.clockOffsetMs = secs * 1000;
        } else if (key == "backup_bytes") {
            // For a wrong type, intOf's message is replaced by the one below, which also names the
            // range.
            if (!intOf(v, "backup_bytes", &st.backupBytes) || st.backupBytes < 0) {
                *err = "seed key backup_bytes must be a non-negative integer";
                return false;
            }
        } else if (key == "backup_seconds") {
            if (!v.is_number() || v.get<double>() < 0) {
                *err = "seed key backup_seconds must be a non-negative number";
                return false;
            }
            st.backupSeconds = v.get<double>();
        } else if (key == "language") {
            auto format = v.is_string() ? emu::LanguageDateFormat(v.get<std::string>()) : std::nullopt;
            if (!format) {
                *err = "seed key language must be \"us_english\" or \"british\"";
                return false;
            }
            // The name is rebuilt from the date format, so the settings hold one of these two
            // spellings whatever form LanguageDateFormat accepted.
            st.language = *format == "dmy" ? "british" : "us_english";
        } else if (key == "code_page") {
            if (!v.is_number_integer() || (v.get<int64_t>() != 1252 && v.get<int64_t>() != 65001)) {
                *err = "seed key code_page must be 1252 or 65001";
                return false;
            }
            st.codePage = static_cast<int>(v.get<int64_t>());
        } else if (key == "encryption") {
            if (!v.is_string() || !emu::ParseEncryptMode(v.get<std::string>())) {
                *err = "seed key encryption must be \"off\", \"offered\" or \"required\"";
                return false;
            }
            st.encryption = v.get<std::string>();
        } else if (key == "backup_compression") {
            if (!v.is_boolean()) {
                *err = "seed key backup_compression must be true or false";
                return false;
            }
            st.backupCompression = v.get<bool>();
        } else if (key == "max_tds_version") {
            if (!v.is_string() || (v != "7.2" && v != "7.3" && v != "7.4")) {
                *err = "seed key max_tds_version must be \"7.2\", \"7.3\" or \"7.4\"";
                return false;
            }
            st.maxTdsVersion = v.get<std::string>();
        } else if (key == "databases") {
            // Checks the list's shape and no more; the entries are read after the settings have
            // been stored.
            if (!v.is_array()) {
                *err = "seed key databases must be a list";
                return false;
            }
        } else {
            *err = "unknown seed key " + key;
            return false;
        }
    }
    // Stored before any database is added. An error in the list below does not take back the
    // settings or the databases added ahead of it.
    cat.SetSettings(st);
    if (j.contains("databases")) {
        for (auto& d : j["databases"]) {
            if (!d.is_object() || !d.contains("name") || !d["name"].is_string()) {
                *err = "each seed database needs a name";
                return false;
            }
            // A database that gives neither key gets the full recovery model (1) and no auto
            // close.
            int64_t rm = 1, ac = 0;
            if (d.contains("recovery_model") && !intOf(d["recovery_model"], "recovery_model", &rm)) return false;
            if (d.contains("is_auto_close_on") && !intOf(d["is_auto_close_on"], "is_auto_close_on", &ac)) return false;
            std::string name = d["name"].get<std::string>();
            // A known database is skipped whole: its recovery model and auto close setting stay as
            // they are, even if the seed now says otherwise.
            if (cat.FindDb(name)) continue;
            if (auto e = cat.AddDb(name, static_cast<int>(rm), ac != 0)) {
                *err = "seed database " + name + ": " + e->message;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Parses the options, then opens the catalogue, applies the seed, loads the certificate and binds
// the socket, in that order, before it serves clients. A bad command line or listen address
// returns 2, a failure in the other steps 1.
int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:0", login, password, state, seed, encryption, certFile, keyFile, dosDevices;
    // Tells an empty password that was given from one that was not: `--password ""` is accepted.
    bool havePassword = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value and moves i past it, whatever it looks like.
        // Fails when the option is the last argument.
        auto next = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--listen")
            ok = next(&listen);
        else if (a == "--login")
            ok = next(&login);
        else if (a == "--password")
            ok = havePassword = next(&password);
        else if (a == "--state")
            ok = next(&state);
        else if (a == "--seed")
            ok = next(&seed);
        else if (a == "--encryption")
            ok = next(&encryption) && emu::ParseEncryptMode(encryption).has_value();
        else if (a == "--cert")
            ok = next(&certFile);
        else if (a == "--key")
            ok = next(&keyFile);
        else if (a == "--dos-devices")
            ok = next(&dosDevices);
        else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else
            ok = false;
        if (!ok) {
            Usage();
            return 2;
        }
    }
    // The certificate and key must be given together or both be left out.
    if (login.empty() || !havePassword || state.empty() || certFile.empty() != keyFile.empty()) {
        Usage();
        return 2;
    }
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        Usage();
        return 2;
    }
    std::string host = listen.substr(0, colon);
    int port = std::atoi(listen.c_str() + colon + 1);

    // Without this, writing to a connection the client has closed would end the whole process
    // instead of failing that one write.
    signal(SIGPIPE, SIG_IGN);
    // Static, like tls and cfg below, because the detached session threads keep using it and main
    // never joins them.
    static emu::Catalog catalog;
    std::string err;
    if (!catalog.Open(state, &err)) {
        fmt::print(stderr, "mssql-emu: {}\n", err);
        return 1;
    }
    if (!seed.empty() && !ApplySeed(catalog, seed, &err)) {
        fmt::print(stderr, "mssql-emu: {}\n", err);
        return 1;
    }

    // Runs after the seed, so the command line wins over both the seed and the stored mode, and
    // the choice goes back into the settings.
    if (!encryption.empty()) {
        emu::Settings st = catalog.GetSettings();
        st.encryption = encryption;
        catalog.SetSettings(st);
    }
    // The certificate is ready whatever the mode, so that EMU SET ENCRYPTION can turn it on.
    static std::unique_ptr<emu::TlsServer> tls = emu::TlsServer::Create(certFile, keyFile, &err);
    if (!tls) {
        fmt::print(stderr, "mssql-emu: {}\n", err);
        return 1;
    }

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a numeric IPv4 address only; a host name such as `localhost` is refused.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        fmt::print(stderr, "mssql-emu: bad listen address {}\n", host);
        return 2;
    }
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        fmt::print(stderr, "mssql-emu: cannot listen on {}: {}\n", listen, strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the bound address, so that with port 0 the line below names the port the system
    // picked.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    fmt::print("listening on {}:{}\n", host, ntohs(addr.sin_port));
    // A piped stdout is fully buffered; without the flush, a parent process waiting for this line
    // would not see it.
    std::fflush(stdout);

    // Built after tls, whose raw pointer it holds. All sessions share it read-only.
    static const emu::ServerConfig cfg{login, password, &catalog, tls.get(), dosDevices};
    std::atomic<int> nextSession{51};  // user sessions start above the system sessions
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a client that left before it was accepted, must not stop the
            // server. Errors not listed here end the loop and the process.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            break;
        }
        // Small answers go out at once instead of waiting for earlier data to be acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = nextSession++;
        // fd and id are copied because the loop moves on to the next client; cfg is static and
        // needs no capture. The first client gets session 51.
        std::thread([fd, id] { emu::RunSession(fd, id, cfg); }).detach();
    }
    return 1;
}
