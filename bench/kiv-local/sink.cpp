// A bare HTTP sink: answers "100 Continue" when asked, reads and drops the request body
// (Content-Length or chunked) and answers 200 with an empty body. It is the reference
// that kiv-local's upload throughput is compared with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// Loops because write may take only part of the string; done marks how much has gone out, and the
// next call continues from there.
bool WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads bytes into pending until it holds a full header block.
bool ReadHeader(int fd, std::string& pending, std::string& header) {
    for (;;) {
        // Looks in pending before reading, since the previous request's read may already have
        // brought in this whole header. Bytes after the blank line stay in pending as the start of
        // the body.
        size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            header = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return true;
        }
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

// Every candidate name starts just after a CRLF, so the request line is never matched. Names
// compare without regard to case, and the colon check stops a name from matching a longer one that
// begins with it. A missing header and an empty value both give an empty string.
std::string HeaderValue(const std::string& header, const char* name) {
    size_t pos = 0;
    size_t len = std::strlen(name);
    while ((pos = header.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(header.c_str() + pos, name, len) == 0 && header[pos + len] == ':') {
            size_t v = pos + len + 1;
            while (header[v] == ' ') ++v;
            return header.substr(v, header.find("\r\n", v) - v);
        }
    }
    return {};
}

// Drops exactly n body bytes, first from pending and then from the socket. With n = 150 and 100
// bytes pending, it erases 100 and reads 50. No read asks for more than what is left, so the next
// request stays unread.
bool Discard(int fd, std::string& pending, unsigned long long n, std::vector<char>& buf) {
    unsigned long long fromPending = std::min<unsigned long long>(n, pending.size());
    pending.erase(0, fromPending);
    n -= fromPending;
    while (n > 0) {
        ssize_t got = ::read(fd, buf.data(), std::min<unsigned long long>(n, buf.size()));
        if (got <= 0) return false;
        n -= static_cast<unsigned long long>(got);
    }
    return true;
}

bool ReadLine(int fd, std::string& pending, std::string& line) {
    for (;;) {
        size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 2);
            return true;
        }
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

void Serve(int fd) {
    std::vector<char> buf(4 << 20);
    std::string pending, header, line;
    // One pass per request on a kept-open connection; pending carries over between passes because
    // a read can run past the end of a request.
    while (ReadHeader(fd, pending, header)) {
        // The interim reply has to go out before the body is read, because a client that asked for
        // it may hold the body back until then.
        if (strcasecmp(HeaderValue(header, "Expect").c_str(), "100-continue") == 0 &&
            !WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        std::string cl = HeaderValue(header, "Content-Length");
        bool ok = true;
        if (strcasecmp(HeaderValue(header, "Transfer-Encoding").c_str(), "chunked") == 0) {
            for (;;) {
                if (!(ok = ReadLine(fd, pending, line))) break;
                // The size is hexadecimal, and parsing stops at the first other character, so
                // "1a;x" gives 26.
                unsigned long long size = std::strtoull(line.c_str(), nullptr, 16);
                if (size == 0) {
                    // After the zero-size chunk come optional trailer lines; the empty line ends
                    // the body.
                    while ((ok = ReadLine(fd, pending, line)) && !line.empty()) {}
                    break;
                }
                // The extra 2 covers the CRLF after the chunk data: "5", then "hello", drops 7
                // bytes.
                if (!(ok = Discard(fd, pending, size + 2, buf))) break;
            }
        } else if (!cl.empty()) {
            ok = Discard(fd, pending, std::strtoull(cl.c_str(), nullptr, 10), buf);
        }
        if (!ok || !WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
    ::close(fd);
}

}  // namespace

int main() {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the kernel picks a free one, and getsockname
    // below finds out which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
        std::perror("sink");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    // The process keeps running and stdout may be a pipe, so without the flush a waiting script
    // might not see the port.
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        // The detached thread owns fd from here on; Serve closes it when its loop ends.
        std::thread(Serve, fd).detach();
    }
}
