// Children on Windows. A Windows program (a name ending in ".exe") is started with CreateProcessW
// and pipes for its standard streams. Any other program is one of the Linux stand-in servers: a
// Windows process under Wine could start it but would never learn how it ended, so the spawn
// broker on the Linux side starts it and relays its output and its end over a loopback connection.
#include "child_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "spawn_protocol.h"

namespace testsupport {

namespace {

constexpr int kKillSignal = 9;  // what POSIX reports for a killed child

// Converts UTF-8 in two calls, the first for the length and the second for the text. The explicit
// size means no terminator is counted: the two bytes of "é" give n = 1. Empty input returns early
// because MultiByteToWideChar rejects a length of 0.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Reads the thread's last error when called, so it has to come straight after the failing call,
// before another API call can replace the value.
std::string lastError(const std::string& what) { return what + " failed: error " + std::to_string(GetLastError()); }

bool endsWithExe(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".exe";
}

// One argument as the C runtime's command line parser reads it back.
std::wstring quoteArg(const std::wstring& a) {
    // Backslashes alone need no quotes. An empty argument does, or it would vanish from the
    // command line instead of arriving as "".
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring r = L"\"";
    for (auto it = a.begin();; ++it) {
        size_t backslashes = 0;
        while (it != a.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == a.end()) {
            r.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Each backslash before a quote is doubled and one more escapes the quote itself, so
            // one backslash and a quote become three backslashes and a quote.
            r.append(backslashes * 2 + 1, L'\\');
        } else {
            r.append(backslashes, L'\\');
        }
        r.push_back(*it);
    }
    r.push_back(L'"');
    return r;
}

// The environment of this process with `changes` applied (names compare without case, as
// Windows compares them), as a block for CreateProcessW.
std::wstring environmentBlock(const std::map<std::string, std::string>& changes) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings ended by an empty one, which is where *p
        // stops the loop.
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    auto upper = [](std::wstring s) {
        for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
        return s;
    };
    for (const auto& [k, v] : changes) {
        const std::wstring name = upper(widen(k));
        // The old entry goes first, so a change to "path" replaces "Path" instead of leaving two
        // entries for one variable.
        std::erase_if(entries, [&](const std::wstring& e) {
            const size_t eq = e.find(L'=', 1);  // entries such as "=C:=C:\\" start with '='
            return eq != std::wstring::npos && upper(e.substr(0, eq)) == name;
        });
        entries.push_back(widen(k) + L"=" + widen(v));
    }
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    // The extra null is the empty string that marks the end of the block.
    block.push_back(L'\0');
    return block;
}

// A Windows console program ends its lines with CR LF (the C runtime's text mode); the tests read
// lines as they are read on Linux, so each CR LF is taken as LF. A CR at the end of one read is held
// back until the next shows whether an LF follows; a CR on its own (a line redrawn in place) stays.
void readPipe(HANDLE h, std::mutex& mu, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    bool heldCr = false;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::string text;
        // One byte more than was read, for a CR held back from the previous read.
        text.reserve(n + 1);
        for (DWORD i = 0; i < n; ++i) {
            // A held CR is written once the next byte turns out not to be LF. Reads of "a\r" and
            // "\nb" give "a\nb", "a\rb" stays as it is, and "\r\r\n" gives "\r\n", since the first
            // CR is followed by another CR.
            if (heldCr && buf[i] != '\n') text += '\r';
            heldCr = buf[i] == '\r';
            if (!heldCr) text += buf[i];
        }
        std::lock_guard lock(mu);
        into += text;
    }
    // The stream ended right after a CR, so no LF can follow and the CR is kept.
    if (heldCr) {
        std::lock_guard lock(mu);
        into += '\r';
    }
    CloseHandle(h);
}

// Handles of pipes meant for one child must not be inherited by another started meanwhile.
std::mutex& startMutex() {
    static std::mutex mu;
    return mu;
}

// A Windows program started directly. Two threads run readPipe on its output, while its end is
// noticed by polling the process handle and stored by recordEnd(). The owner has to end the
// program before destroying this object, because the destructor waits for both readers without
// killing anything.
class LocalChild : public Process::Child {
public:
    LocalChild(const std::vector<std::string>& argv, const ProcessOptions& opts, Process::Output& output) {
        if (opts.stdoutPty) throw std::runtime_error("no pseudo-terminal for a child on Windows");
        std::wstring cmd;
        for (const auto& a : argv) {
            if (!cmd.empty()) cmd.push_back(L' ');
            // argv[0] is quoted as well: CreateProcessW gets no separate application name and
            // takes the program from the first token of this line.
            cmd += quoteArg(widen(a));
        }
        std::wstring env = environmentBlock(opts.env);
        const std::wstring cwd = widen(opts.cwd);

        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
        PROCESS_INFORMATION pi{};
        {
            // Held from the creation of the pipes until this process has closed the child's ends.
            // Between those points the handles are inheritable, and a concurrent start with
            // inheritance on would copy them into the wrong child.
            std::lock_guard lock(startMutex());
            if (!CreatePipe(&inRead, &inWrite, &sa, 0) || !CreatePipe(&outRead, &outWrite, &sa, 0) ||
                !CreatePipe(&errRead, &errWrite, &sa, 0))
                throw std::runtime_error(lastError("CreatePipe"));
            // Only the child's ends are inherited.
            SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = inRead;
            si.hStdOutput = outWrite;
            si.hStdError = errWrite;
            // The environment block is made of wide characters, and without this flag
            // CreateProcessW would read it as ANSI text.
            DWORD flags = CREATE_UNICODE_ENVIRONMENT;
            if (opts.ownConsole) {
                flags |= CREATE_NEW_CONSOLE;
                si.dwFlags |= STARTF_USESHOWWINDOW;
                si.wShowWindow = SW_HIDE;
            }
            // CreateProcessW may write into the command line, hence the mutable cmd.data(). The
            // null directory makes the child inherit the current one.
            const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
            // Saved before the CloseHandle calls below, which may change the last error.
            const DWORD error = GetLastError();
            // The parent's copies of the child's ends have to go: ReadFile reports the end of a
            // pipe only after every write handle to it is closed.
            CloseHandle(inRead);
            CloseHandle(outWrite);
            CloseHandle(errWrite);
            if (!ok) {
                CloseHandle(inWrite);
                CloseHandle(outRead);
                CloseHandle(errRead);
                throw std::runtime_error("CreateProcessW failed for " + argv.at(0) + ": error " +
                                         std::to_string(error));
            }
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        outReader_ = std::thread(readPipe, outRead, std::ref(output.mu), std::ref(output.out));
        errReader_ = std::thread(readPipe, errRead, std::ref(output.mu), std::ref(output.err));
        DWORD written = 0;
        size_t off = 0;
        while (off < opts.stdinText.size()) {
            // WriteFile takes a DWORD length, so the text goes out in pieces of at most 65536
            // bytes: 150000 bytes are offered as 65536, 65536 and 18928. The offset advances by
            // what was really written.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(opts.stdinText.size() - off, 1 << 16));
            if (!WriteFile(inWrite, opts.stdinText.data() + off, chunk, &written, nullptr) || written == 0) break;
            off += written;
        }
        // Closing the write end gives the child its end of input; a program that reads to the end
        // would otherwise keep waiting.
        CloseHandle(inWrite);
    }

    ~LocalChild() override {
        FinishOutput();
        // The open handle also keeps the pid from being reused, so it is held for the life of this
        // object.
        CloseHandle(process_);
    }

    long long Pid() const override { return pid_; }

    bool Running() override {
        if (ended_) return false;
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
        recordEnd();
        return false;
    }

    void Signal(int) override { Kill(); }

    void Kill() override {
        // Running() records an end that already happened, so a program that finished by itself
        // keeps its own exit code and is not reported as killed.
        if (!Running()) return;
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        // From here ExitCode() gives -1 and EndingSignal() gives 9, as for a killed POSIX child;
        // the 1 passed to TerminateProcess is not shown to the tests.
        killed_ = true;
        recordEnd();
    }

    void FinishOutput() override {
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }

    int ExitCode() const override { return killed_ ? -1 : static_cast<int>(exitCode_); }
    int EndingSignal() const override { return killed_ ? kKillSignal : 0; }

private:
    void recordEnd() {
        GetExitCodeProcess(process_, &exitCode_);
        ended_ = true;
    }

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    DWORD exitCode_ = 0;
    bool ended_ = false;
    bool killed_ = false;
    std::thread outReader_, errReader_;
};

// ---- Linux programs, through the spawn broker ----------------------------------------------

void startWinsock() {
    // The static initializer runs once, even with several threads, and its result is kept: after a
    // failure each later call throws too.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

// send may accept part of the data, so the rest is offered again from the new offset. False means
// the connection failed, possibly after some bytes had gone out.
bool sendAll(SOCKET s, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const int n = send(s, data.data() + off, static_cast<int>(data.size() - off), 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// A Linux program run by the broker, one connection per child. The constructor sends the request,
// then the thread in readFrames() is the sole receiver and turns frames into output, pid and end.
// Other methods read that state or send signal frames. mu_ and started_ serve those who wait for
// the pid or the end, while the text is guarded by the mutex inside output_.
class BrokeredChild : public Process::Child {
public:
    BrokeredChild(const std::vector<std::string>& argv, const ProcessOptions& opts, Process::Output& output)
        : output_(output) {
        if (opts.stdoutPty) throw std::runtime_error("no pseudo-terminal for a brokered child");
        const auto address = platform::GetEnv("ORV_SPAWN_BROKER");
        if (!address)
            throw std::runtime_error("the Linux program " + argv.at(0) +
                                     " is started by the spawn broker, and ORV_SPAWN_BROKER (host:port) is not set");
        const size_t colon = address->rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("ORV_SPAWN_BROKER is not host:port: " + *address);
        startWinsock();
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* ai = nullptr;
        // The split is at the last colon, so "host:7000" gives the name "host" and the service
        // "7000". The hints restrict the lookup to IPv4 and TCP.
        if (getaddrinfo(address->substr(0, colon).c_str(), address->substr(colon + 1).c_str(), &hints, &ai) != 0)
            throw std::runtime_error("cannot resolve the spawn broker " + *address);
        sock_ = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        const bool connected =
            sock_ != INVALID_SOCKET && connect(sock_, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
        freeaddrinfo(ai);
        if (!connected) {
            if (sock_ != INVALID_SOCKET) closesocket(sock_);
            throw std::runtime_error("cannot reach the spawn broker at " + *address);
        }
        nlohmann::json req{{"argv", argv}, {"cwd", opts.cwd}, {"env", opts.env}, {"stdin", opts.stdinText}};
        if (!sendAll(sock_, spawn::Frame('R', req.dump()))) {
            closesocket(sock_);
            throw std::runtime_error("the spawn broker did not take the request");
        }
        // Started before the wait below, since pid_ and ended_ are set by this thread alone.
        reader_ = std::thread([this] { readFrames(); });
        std::unique_lock lock(mu_);
        // A program the broker could not start ends at once (exit code 127, the reason on stderr).
        started_.wait(lock, [&] { return pid_ != 0 || ended_; });
    }

    ~BrokeredChild() override {
        // The order matters: Kill() brings the child's end or drops the connection, which lets the
        // reader finish; joining it then makes sure nobody still uses the socket when it is
        // closed.
        Kill();
        FinishOutput();
        closesocket(sock_);
    }

    long long Pid() const override { return pid_; }

    bool Running() override { return !ended_; }

    void Signal(int sig) override {
        if (!ended_) sendAll(sock_, spawn::Frame('S', std::to_string(sig)));
    }

    void Kill() override {
        if (ended_) return;
        sendAll(sock_, spawn::Frame('S', std::to_string(kKillSignal)));
        std::unique_lock lock(mu_);
        // The wait is for the reader thread to record the end, not for the signal to be sent.
        // After 20 seconds without it, the shutdown also wakes the reader's recv, which then marks
        // the child as ended.
        if (!started_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_.load(); })) {
            // The broker does not answer: dropping the connection makes it kill the child.
            shutdown(sock_, SD_BOTH);
        }
    }

    void FinishOutput() override {
        // The reader returns after the end frame or a lost connection, and by then it has appended
        // the output frames it took before that.
        if (reader_.joinable()) reader_.join();
    }

    int ExitCode() const override { return exitCode_; }
    int EndingSignal() const override { return signal_; }

private:
    void readFrames() {
        std::string buf;
        char chunk[16384];
        for (;;) {
            const int n = recv(sock_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            // TCP keeps no message borders: one recv may bring several frames or part of one. buf
            // therefore lives across reads, and the inner loop handles what is complete so far.
            while (auto f = spawn::TakeFrame(buf)) {
                if (f->first == 'O' || f->first == 'E') {
                    std::lock_guard lock(output_.mu);
                    (f->first == 'O' ? output_.out : output_.err) += f->second;
                } else if (f->first == 'P') {
                    std::lock_guard lock(mu_);
                    // Stored under mu_ so that the constructor cannot miss the wake-up between
                    // testing its condition and going to sleep.
                    pid_ = std::stoll(f->second);
                    started_.notify_all();
                } else if (f->first == 'X') {
                    // The payload holds the exit code and the signal, so "-1 9" is a killed child.
                    // Both are plain ints and have to be stored before ended_, whose atomic store
                    // makes them visible to a thread that has seen the end.
                    std::sscanf(f->second.c_str(), "%d %d", &exitCode_, &signal_);
                    std::lock_guard lock(mu_);
                    ended_ = true;
                    started_.notify_all();
                    return;
                } else {
                    break;
                }
            }
        }
        // The broker went away without a word on the child's end.
        std::lock_guard lock(output_.mu);
        // No exit frame came, so exitCode_ keeps -1 and signal_ keeps 0; this line in stderr tells
        // such an end from a real one.
        output_.err += "[spawn broker connection lost]\n";
        std::lock_guard lock2(mu_);
        ended_ = true;
        started_.notify_all();
    }

    // Refers to the buffers of the owning Process, which declares them before the child and so
    // destroys them after it.
    Process::Output& output_;
    SOCKET sock_ = INVALID_SOCKET;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable started_;
    // Atomic because Pid() and Running() read these without taking mu_.
    std::atomic<long long> pid_{0};
    std::atomic<bool> ended_{false};
    int exitCode_ = -1;
    int signal_ = 0;
};

}  // namespace

std::unique_ptr<Process::Child> StartChild(const std::vector<std::string>& argv, const ProcessOptions& opts,
                                           Process::Output& output) {
    // Checked first because the choice below reads argv[0].
    if (argv.empty()) throw std::runtime_error("no program to start");
    if (endsWithExe(argv[0])) return std::make_unique<LocalChild>(argv, opts, output);
    return std::make_unique<BrokeredChild>(argv, opts, output);
}

}  // namespace testsupport
