// sim_plain_on_tls.cpp - nginx's answer to plain HTTP on the HTTPS port,
// given from the TLS library's callback at the start of each handshake.
#include "sim_plain_on_tls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace sim {

namespace {

std::atomic<uint64_t> *g_answered = nullptr;
int g_wait_ms = 5000;

constexpr size_t kMaxRequest = 16 * 1024;

constexpr char kPage[] =
    "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title></head>\r\n"
    "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
    "<center>The plain HTTP request was sent to HTTPS port</center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// Waits until `fd` can be read, at most until `deadline`.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

void send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd q{fd, POLLOUT, 0};
            if (poll(&q, 1, 1000) <= 0) return;
            continue;
        }
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The request is read up to the end of its header block (bounded) before the
// answer goes out, so that closing the connection does not reset it while
// unread bytes wait.
void answer(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string got;
    char buf[2048];
    while (got.size() < kMaxRequest && got.find("\r\n\r\n") == std::string::npos &&
           got.find("\n\n") == std::string::npos && readable(fd, deadline)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\nContent-Type: text/html\r\n"
                       "Content-Length: " +
                       std::to_string(sizeof kPage - 1) + "\r\nConnection: close\r\n\r\n";
    send_all(fd, head.data(), head.size());
    send_all(fd, kPage, sizeof kPage - 1);
    // Nothing more is read or written: the handshake that follows sees the
    // end of the stream and fails, and the server closes the connection.
    shutdown(fd, SHUT_RDWR);
    if (g_answered) ++*g_answered;
}

void on_info(const SSL *ssl, int where, int) {
    // Only the first handshake of a connection, before it has read a byte.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(ssl) != 1 || !SSL_in_before(ssl)) return;
    int fd = SSL_get_fd(ssl);
    if (fd < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms);
    if (!readable(fd, deadline)) {
        // Silent for the whole wait (the server's own read time-out): the
        // handshake would wait as long again, so it ends here.
        shutdown(fd, SHUT_RDWR);
        return;
    }
    unsigned char first = 0;
    ssize_t n;
    do {
        n = recv(fd, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    // 0x16 opens a TLS handshake record; a request line opens with a method
    // in capital letters. Anything else is left to the handshake to refuse.
    if (n == 1 && first != 0x16 && isupper(first)) answer(fd, deadline);
}

}  // namespace

void answer_plain_http(SSL_CTX *ctx, std::atomic<uint64_t> *answered, int wait_ms) {
    g_answered = answered;
    g_wait_ms = wait_ms;
    SSL_CTX_set_info_callback(ctx, on_info);
}

}  // namespace sim
