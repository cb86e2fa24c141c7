#include "support/TlsEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

namespace vx::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long DAY = 24 * 60 * 60;
// The most one record of the echo carries: a client's read of a few kilobytes
// takes several turns of its TLS engine, as against a peer that sends little
// at a time.
constexpr int ECHO_RECORD_BYTES = 1024;

// A context serving a self-signed certificate for 127.0.0.1; null when OpenSSL refuses a step.
SSL_CTX* makeServerContext() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    CertPtr cert(X509_new(), &X509_free);
    if (!key || !cert) {
        return nullptr;
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -DAY);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), DAY);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return nullptr;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        return nullptr;
    }
    if (SSL_CTX_use_certificate(context, cert.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// A write to a client that went raises SIGPIPE on the writing thread; blocked
// there, it is never delivered, and the write fails with EPIPE.
void blockSigpipeOnThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

TlsEchoServer::TlsEchoServer() {
    context_ = makeServerContext();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (context_ == nullptr || listener_ < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptConnections(); });
}

TlsEchoServer::~TlsEchoServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Wakes the blocked accept (EINVAL) and every blocked read or write.
        if (listener_ >= 0) {
            ::shutdown(listener_, SHUT_RDWR);
        }
        for (const int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    // The acceptor is gone: nobody adds a thread any more.
    for (auto& thread : threads_) {
        thread.join();
    }
    for (const int fd : connections_) {
        ::close(fd);
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    SSL_CTX_free(context_);
}

void TlsEchoServer::acceptConnections() {
    blockSigpipeOnThisThread();
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0) {
            if (!stopping_ && (errno == EINTR || errno == ECONNABORTED)) {
                continue;
            }
            return;
        }
        connections_.push_back(fd);
        if (stopping_) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        threads_.emplace_back([this, fd] { echo(fd); });
    }
}

void TlsEchoServer::echo(int fd) {
    blockSigpipeOnThisThread();
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr) {
        return;
    }
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        unsigned char bytes[ECHO_RECORD_BYTES];
        for (;;) {
            const int got = SSL_read(ssl, bytes, sizeof bytes);
            if (got <= 0) {
                break;
            }
            // Without partial writes, one SSL_write takes all or fails.
            if (SSL_write(ssl, bytes, got) != got) {
                break;
            }
        }
    }
    SSL_free(ssl);
}

} // namespace vx::test
