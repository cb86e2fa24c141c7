#pragma once

// Decides during a TLS client handshake whether the server's certificate chain
// is accepted. A socket's SSL context carries its verifier as application data.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vx::ravlet::asio {

class SslVerifierBase {
public:
    virtual ~SslVerifierBase() = default;

    // The verdict on the certificate the store context is checking; the base accepts all.
    virtual bool verify(bool preverified, X509_STORE_CTX* context);

    // OpenSSL verify callback: asks the verifier stored in the connection's SSL context.
    static int verifyCertificate(int preverified, X509_STORE_CTX* context);

    // OpenSSL verify callback for sockets that do not verify their peer.
    static int acceptAnyCertificate(int preverified, X509_STORE_CTX* context);

    // Application-data index under which an SSL context holds its verifier;
    // obtained once per process.
    static int getVerifierIndex();
};

// Accepts a chain that OpenSSL verified when a peer name is configured and the
// server certificate is within its validity period.
class TlsSipCertificateVerifier : public SslVerifierBase {
public:
    explicit TlsSipCertificateVerifier(const std::string& peerName);

    bool verify(bool preverified, X509_STORE_CTX* context) override;

    const std::string& getPeerName() const { return peerName_; }

private:
    const std::string peerName_;
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A new memory BIO, freed with BIO_free.
BioPtr makeMemoryBio();

// Makes the handshake of `ssl` check the server certificate's subject
// alternative names against `host` (an IP address or a DNS name) and, for a
// DNS name, send it as the server name. Returns false when OpenSSL refuses it.
bool setExpectedPeerName(SSL* ssl, const std::string& host);

} // namespace vx::ravlet::asio
