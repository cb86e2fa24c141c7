#pragma once
// A TLS echo server on 127.0.0.1 for tests of TLS clients: a self-signed
// certificate of its own (a P-256 key made at construction), and a thread per
// connection that writes back, through OpenSSL, every byte it reads until the
// client goes, in records of at most 1 KB. Its end shuts every connection
// down and joins the threads.
//
//   vx::test::TlsEchoServer server;
//   socket->asyncConnect(Endpoint("127.0.0.1", server.port(), IPV4, 1), ...);

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace vx::test {

class TlsEchoServer {
public:
    TlsEchoServer();
    ~TlsEchoServer();
    TlsEchoServer(const TlsEchoServer&) = delete;
    TlsEchoServer& operator=(const TlsEchoServer&) = delete;

    /// The listening port; 0 when the server could not be set up.
    uint16_t port() const { return port_; }
    /// Connections whose handshake completed.
    int handshakes() const { return handshakes_.load(); }

private:
    void acceptConnections();
    void echo(int fd);

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> handshakes_{0};
    std::mutex mutex_;
    // Under mutex_: set by the end; the accepted descriptors, closed by the
    // end only (a number let go earlier could be another socket's when the
    // end shuts the connections down); their threads.
    bool stopping_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace vx::test
