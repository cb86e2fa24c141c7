/*
 * Connects OpenSSL's verify callback, a plain function, to a C++ verifier object. The verifier's
 * address is stored in the SSL context at the index from getVerifierIndex; during the handshake
 * verifyCertificate goes from store context to connection to SSL context to find it and returns
 * its verdict. setExpectedPeerName must run before the handshake, as it gives OpenSSL the name
 * whose check feeds into preverified.
 */
#include "asio/SslVerifier.h"

#include <ctime>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <log4cxx/logger.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vx::ravlet::asio {

namespace {

log4cxx::LoggerPtr asioLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("vx.asio");
    return logger;
}

} // namespace

bool SslVerifierBase::verify(bool /*preverified*/, X509_STORE_CTX* /*context*/) { return true; }

int SslVerifierBase::getVerifierIndex() {
    static std::once_flag once;
    static int index = -1;
    // Threads that arrive here together share one index; with a second one, lookups would miss the
    // verifier stored under the first.
    std::call_once(once, [] {
        index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, const_cast<char*>("Ssl Verifier"), nullptr, nullptr,
                                        nullptr);
    });
    if (index < 0) {
        throw std::runtime_error("CRYPTO_get_ex_new_index failed for the SSL verifier");
    }
    return index;
}

int SslVerifierBase::verifyCertificate(int preverified, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SslVerifierBase* verifier = nullptr;
    if (ssl != nullptr) {
        verifier = static_cast<SslVerifierBase*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), getVerifierIndex()));
    }
    // With no verifier to ask, the certificate is refused, whatever preverified says.
    if (verifier == nullptr) {
        LOG4CXX_WARN(asioLogger(), "SSL_CTX_get_ex_data returned null SslVerifier");
        return 0;
    }
    return verifier->verify(preverified != 0, context) ? 1 : 0;
}

int SslVerifierBase::acceptAnyCertificate(int /*preverified*/, X509_STORE_CTX* /*context*/) { return 1; }

TlsSipCertificateVerifier::TlsSipCertificateVerifier(const std::string& peerName) : peerName_(peerName) {}

bool TlsSipCertificateVerifier::verify(bool preverified, X509_STORE_CTX* context) {
    if (!preverified) {
        return false; // OpenSSL's own chain and name checks failed
    }
    // OpenSSL calls back for the certificates of the chain, with depth 0 for the server's own; the
    // checks below concern that one alone.
    if (X509_STORE_CTX_get_error_depth(context) > 0) {
        return true; // an issuer that OpenSSL already verified
    }
    // The name is required here but not compared: TlsStream::expectPeer leaves it empty when
    // setExpectedPeerName fails, so such a connection is refused at this point.
    if (peerName_.empty()) {
        return false;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr) {
        return false;
    }
    time_t now = time(nullptr);
    if (X509_cmp_time(X509_get0_notBefore(certificate), &now) > 0) {
        return false;
    }
    if (X509_cmp_time(X509_get0_notAfter(certificate), &now) < 0) {
        return false;
    }
    return true;
}

BioPtr makeMemoryBio() { return BioPtr(BIO_new(BIO_s_mem()), &BIO_free); }

bool setExpectedPeerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        // Certificates name addresses without a scope.
        if (address.is_v6()) {
            auto v6 = address.to_v6();
            v6.scope_id(0);
            address = v6;
        }
        return X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) == 1;
    }
    // A literal address is never sent as the server name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // With the flag set above, a wildcard counts only as a whole label: *.b.c can match a.b.c,
    // a*.b.c cannot. The server name is set only once the expected host was accepted.
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

} // namespace vx::ravlet::asio
