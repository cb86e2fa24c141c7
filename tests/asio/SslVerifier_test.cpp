/*
 * Tests certificate checking at two levels. The first part feeds single certificates to the
 * verifier through a hand-built OpenSSL context and reads the verdict; the second runs real TLS
 * handshakes between a client socket and a small local server on the same loop. Both use
 * certificates made in memory by makeCredential, with validity given relative to the current time.
 * For the handshakes a temporary CA file is put in place through SSL_CERT_FILE before a client
 * context is created, and the earlier setting is restored afterwards.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "asio/Asio.h"
#include "asio/AsioFactory.h"
#include "asio/IoService.h"
#include "asio/SslVerifier.h"
#include "support/AsioLoop.h"
#include "support/LogCapture.h"

namespace vx::ravlet::asio {
namespace {

using boost::system::error_code;
using vx::test::runUntil;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// In seconds, the unit X509_gmtime_adj takes for its offset from now.
constexpr long DAY = 24 * 60 * 60;

// A key and a certificate made for the test, signed by `issuer` (self-signed without one).
struct Credential {
    // The deleter is a function pointer, so it has to be given here; a unique_ptr of this type has
    // no default constructor. Both members own their object, which makes a Credential movable but
    // not copyable.
    KeyPtr key{nullptr, &EVP_PKEY_free};
    CertPtr cert{nullptr, &X509_free};

    std::string certPem() const {
        BioPtr bio = makeMemoryBio();
        PEM_write_bio_X509(bio.get(), cert.get());
        return readAll(bio.get());
    }
    std::string keyPem() const {
        BioPtr bio = makeMemoryBio();
        // No cipher and no passphrase are given, so the key is written unencrypted and the server
        // context can load it without a password callback.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        return readAll(bio.get());
    }
    // The pointer obtained from the BIO refers to its own buffer, which is not null-terminated.
    // The string is therefore built with the length and copied before the caller's BIO is freed.
    static std::string readAll(BIO* bio) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<size_t>(length));
    }
};

// The issuer and the subject go into the context because some extensions are derived from them.
// For a self-signed certificate the caller passes the same one twice.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // A fatal assertion leaves only this function: the test is marked as failed, but
    // makeCredential carries on without the extension.
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(extension);
}

// notBefore and notAfter are offsets in seconds from now: -DAY and DAY give a certificate valid
// since yesterday and until tomorrow. Without an issuer the certificate is signed with its own
// key. The issuer is only read and must still be alive during the call.
Credential makeCredential(const char* commonName, const char* subjectAltNames, long notBefore, long notAfter,
                          const Credential* issuer, bool ca) {
    // Counts up over the whole process, so two certificates from the same CA do not share a serial
    // number.
    static long serial = 1;
    Credential made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509* cert = made.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // When self-signed, the issuer name is copied from this same certificate, so the subject name
    // has to be filled in before this point.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    // A client accepts an issuer in a chain only if it is marked as a CA and may sign
    // certificates. The leaf is marked as the opposite and limited to server use.
    if (ca) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    if (subjectAltNames) {
        addExtension(cert, issuerCert, NID_subject_alt_name, subjectAltNames);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would make it invalid.
    X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

// ---------------------------------------------------------------------------
// The verdict on one certificate of a chain

class VerifierVerdict : public ::testing::Test {
protected:
    // Created once for the suite, as the verdicts only read them. The three share the same address
    // and differ in their validity: now, ended yesterday, and starting tomorrow.
    static void SetUpTestSuite() {
        valid_ = new Credential(makeCredential("valid", "IP:127.0.0.1", -DAY, DAY, nullptr, false));
        expired_ = new Credential(makeCredential("expired", "IP:127.0.0.1", -2 * DAY, -DAY, nullptr, false));
        future_ = new Credential(makeCredential("future", "IP:127.0.0.1", DAY, 2 * DAY, nullptr, false));
    }
    static void TearDownTestSuite() {
        delete valid_;
        delete expired_;
        delete future_;
    }

    // Puts a context into the state OpenSSL would show its callback, without running a chain
    // verification. The store is empty and the certificate given to init is a placeholder; the
    // verifier is meant to judge current at the given depth, with preverified as OpenSSL's own
    // opinion.
    bool verdict(const std::string& peerName, bool preverified, int depth, X509* current) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        X509_STORE_CTX_init(context, store, valid_->cert.get(), nullptr);
        X509_STORE_CTX_set_error_depth(context, depth);
        X509_STORE_CTX_set_current_cert(context, current);
        TlsSipCertificateVerifier verifier(peerName);
        const bool accepted = verifier.verify(preverified, context);
        // The context refers to the store, so it is released first.
        X509_STORE_CTX_free(context);
        X509_STORE_free(store);
        return accepted;
    }

    static Credential* valid_;
    static Credential* expired_;
    static Credential* future_;
};
Credential* VerifierVerdict::valid_ = nullptr;
Credential* VerifierVerdict::expired_ = nullptr;
Credential* VerifierVerdict::future_ = nullptr;

TEST_F(VerifierVerdict, Table) {
    struct Case {
        const char* name;
        const char* peerName;
        bool preverified;
        int depth;
        X509* current;
        bool accepted;
    };
    // Depth 0 is the server's own certificate; higher depths are its issuers. The row
    // issuer_unchecked accepts an expired certificate with an empty peer name at depth 1, so date
    // and name count only at depth 0. A refusal by OpenSSL stands at depth 0 and 2 alike. The
    // array is built inside the test because the certificates exist only after the suite's setup.
    const Case cases[] = {
        {"openssl_rejected", "127.0.0.1", false, 0, valid_->cert.get(), false},
        {"issuer_unchecked", "", true, 1, expired_->cert.get(), true},
        {"issuer_not_preverified", "127.0.0.1", false, 2, valid_->cert.get(), false},
        {"empty_peer_name", "", true, 0, valid_->cert.get(), false},
        {"no_current_cert", "127.0.0.1", true, 0, nullptr, false},
        {"expired", "127.0.0.1", true, 0, expired_->cert.get(), false},
        {"not_yet_valid", "127.0.0.1", true, 0, future_->cert.get(), false},
        {"valid", "127.0.0.1", true, 0, valid_->cert.get(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.peerName, c.preverified, c.depth, c.current), c.accepted);
    }
}

// ---------------------------------------------------------------------------
// Handshakes against a local TLS server

struct HandshakeCase {
    const char* name;
    const char* serverSubjectAltNames; // nullptr: no extension
    // Offsets in seconds from the moment the test makes the certificate, not absolute times.
    long notBefore;
    long notAfter;
    bool verifyPeer;
    bool ipv4;
    bool succeeds;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class TlsHandshake : public ::testing::TestWithParam<HandshakeCase> {
protected:
    static void SetUpTestSuite() {
        // The client trusts the default locations; point them at a CA of our own.
        ca_ = new Credential(makeCredential("vx test CA", nullptr, -DAY, DAY, nullptr, true));
        // The process id keeps test processes that run at the same time from overwriting or
        // deleting each other's file.
        caFile_ = std::string(::testing::TempDir()) + "vx-test-ca-" + std::to_string(getpid()) + ".pem";
        FILE* file = fopen(caFile_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        const std::string pem = ca_->certPem();
        fwrite(pem.data(), 1, pem.size(), file);
        fclose(file);
        const char* previous = getenv("SSL_CERT_FILE");
        // The value is copied because setenv may invalidate the pointer from getenv. A null
        // pointer records that the variable was not set, which differs from being set to an empty
        // string.
        savedCertFile_ = previous ? new std::string(previous) : nullptr;
        setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    }
    // Has to undo the setup completely: the tests with and without a parameter count as separate
    // suites, so setup and teardown run for each of them.
    static void TearDownTestSuite() {
        if (savedCertFile_) {
            setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
            delete savedCertFile_;
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        std::remove(caFile_.c_str());
        delete ca_;
    }

    // Serves one TLS handshake on a loopback port with the given certificate.
    class Server {
    public:
        // The acceptor listens as soon as it is built, so port() is valid and a client can connect
        // before the loop has run. The handlers keep this, so the server has to stay in place
        // while the loop is driven.
        Server(boost::asio::io_service& io, const Credential& credential, bool ipv4)
            : context_(makeContext(credential)),
              acceptor_(io,
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ipv4 ? "127.0.0.1" : "::1"), 0)),
              stream_(io, context_) {
            // Accept, handshake and read form a chain in which each step starts the next. Each way
            // out sets done_, so a test waiting on done() also wakes up after a failure.
            acceptor_.async_accept(stream_.lowest_layer(), [this](const error_code& ec) {
                if (ec) {
                    done_ = true;
                    return;
                }
                stream_.async_handshake(boost::asio::ssl::stream_base::server, [this](const error_code& hec) {
                    handshake_ = hec;
                    if (hec) {
                        done_ = true;
                        return;
                    }
                    // Completes when the buffer is full or the stream ends. The error is ignored
                    // because receivedSize_ already shows how much arrived, and the test compares
                    // the bytes.
                    boost::asio::async_read(stream_, boost::asio::buffer(received_, sizeof received_),
                                            [this](const error_code&, size_t n) {
                                                receivedSize_ = n;
                                                done_ = true;
                                            });
                });
            });
        }
        // The connection takes the certificate from the context when it is made.
        static boost::asio::ssl::context makeContext(const Credential& credential) {
            boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
            const std::string cert = credential.certPem();
            const std::string key = credential.keyPem();
            // The certificate is loaded before the key, because OpenSSL checks a key against the
            // certificate already in the context.
            context.use_certificate(boost::asio::buffer(cert), boost::asio::ssl::context::pem);
            context.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
            return context;
        }
        uint16_t port() const { return acceptor_.local_endpoint().port(); }
        // Says that the exchange has ended, not that it went well; handshakeResult() and
        // received() tell that.
        bool done() const { return done_; }
        std::string received() const { return std::string(received_, receivedSize_); }
        const error_code& handshakeResult() const { return handshake_; }

    private:
        // Declared before stream_, which is constructed from it; members are initialized in this
        // order.
        boost::asio::ssl::context context_;
        boost::asio::ip::tcp::acceptor acceptor_;
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
        error_code handshake_;
        // The size is the length of "hello", the text the client sends. A longer text would be cut
        // off at 5 bytes, and a shorter one would leave the read waiting.
        char received_[5] = {};
        size_t receivedSize_ = 0;
        bool done_ = false;
    };

    static Credential* ca_;
    static std::string caFile_;
    static std::string* savedCertFile_;

    vx::test::LogCapture log_{"vx.test.tls"};
    AsioFactory factory_;
    IIoServicePtr loop_ = factory_.createIoService();
};
Credential* TlsHandshake::ca_ = nullptr;
std::string TlsHandshake::caFile_;
std::string* TlsHandshake::savedCertFile_ = nullptr;

TEST_P(TlsHandshake, VerifiesThePeerByTheAddressConnectedTo) {
    const HandshakeCase& c = GetParam();
    const Credential server = makeCredential("server", c.serverSubjectAltNames, c.notBefore, c.notAfter, ca_, false);
    // The server uses the io_service inside the client's loop, so driving loop_ moves both ends of
    // the handshake forward.
    Server peer(static_cast<IoService&>(*loop_).getIoService(), server, c.ipv4);

    const char* loopback = c.ipv4 ? "127.0.0.1" : "::1";
    // The last argument is a SIP URI that appears in none of the certificates. The matching cases
    // still have to succeed, which shows that the certificate is checked against the address
    // connected to and not against this text.
    auto client = factory_.createSocket(loop_, boost::asio::ip::make_address(loopback), 0, true, c.ipv4, true,
                                        c.verifyPeer, "sip:agent@example.invalid");
    client->setLogger(log_.logger());
    client->open();
    error_code connected = boost::asio::error::would_block;
    error_code handshaken = boost::asio::error::would_block;
    // The handshake is asked for right after the connect, before it completes.
    client->asyncConnect(Endpoint(loopback, peer.port(), c.ipv4 ? IPV4 : IPV6, 1),
                         [&](const error_code& ec) { connected = ec; });
    client->asyncHandshake([&](const error_code& ec) { handshaken = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return handshaken != boost::asio::error::would_block; }));
    // Also holds for the refused cases: the TCP connection succeeds, and only the handshake on top
    // of it fails.
    EXPECT_FALSE(connected) << connected.message();
    if (!c.succeeds) {
        EXPECT_TRUE(handshaken) << "handshake accepted a certificate it should refuse";
        return;
    }
    ASSERT_FALSE(handshaken) << handshaken.message() << "; server: " << peer.handshakeResult().message();
    // Data goes through the TLS stream.
    const std::string hello = "hello";
    client->asyncSendToTcp(hello.data(), hello.size(), [](const error_code& ec, size_t) { EXPECT_FALSE(ec); });
    ASSERT_TRUE(runUntil(loop_, [&] { return peer.done(); }));
    EXPECT_EQ(peer.received(), hello);
}

// Each refused row differs from matching_ipv4 in a single respect, either the names or the dates,
// so its failure has one cause. A DNS entry for localhost does not help, since the client connects
// to an address. The last row is both expired and wrongly named and passes only because verifyPeer
// is false.
const HandshakeCase HANDSHAKES[] = {
    {"matching_ipv4", "IP:127.0.0.1,IP:::1", -DAY, DAY, true, true, true},
    {"matching_ipv6", "IP:127.0.0.1,IP:::1", -DAY, DAY, true, false, true},
    {"name_mismatch", "IP:198.18.0.9,DNS:other.example", -DAY, DAY, true, true, false},
    {"dns_name_only", "DNS:localhost", -DAY, DAY, true, true, false},
    {"no_subject_alt_name", nullptr, -DAY, DAY, true, true, false},
    {"expired", "IP:127.0.0.1,IP:::1", -2 * DAY, -DAY, true, true, false},
    {"not_yet_valid", "IP:127.0.0.1,IP:::1", DAY, 2 * DAY, true, true, false},
    {"unverified_peer_accepts_expired_mismatch", "DNS:other.example", -2 * DAY, -DAY, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Certificates, TlsHandshake, ::testing::ValuesIn(HANDSHAKES),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs without a parameter, so GetParam() must not be used here. The address and the dates are
// right, which leaves the issuer as the reason for the refusal: the certificate signed itself and
// is not in the CA file.
TEST_F(TlsHandshake, SelfSignedServerIsRefused) {
    const Credential server = makeCredential("self", "IP:127.0.0.1", -DAY, DAY, nullptr, false);
    Server peer(static_cast<IoService&>(*loop_).getIoService(), server, true);
    auto client =
        factory_.createSocket(loop_, boost::asio::ip::make_address("127.0.0.1"), 0, true, true, true, true, "peer");
    client->open();
    error_code handshaken = boost::asio::error::would_block;
    client->asyncConnect(Endpoint("127.0.0.1", peer.port(), IPV4, 1), [](const error_code&) {});
    client->asyncHandshake([&](const error_code& ec) { handshaken = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return handshaken != boost::asio::error::would_block; }));
    EXPECT_TRUE(handshaken);
}

TEST_F(TlsHandshake, ContextWithoutVerifierRefusesAndWarns) {
    // The callback is a static function with no socket logger at hand, so its warning has to be
    // captured from the vx.asio logger.
    vx::test::LogCapture asioLog("vx.asio");
    const Credential server = makeCredential("server", "IP:127.0.0.1", -DAY, DAY, ca_, false);
    auto& io = static_cast<IoService&>(*loop_).getIoService();
    Server peer(io, server, true);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    // Installs the callback directly on the context without attaching a verifier object. The
    // server's certificate is signed by the trusted CA and is in date, so the refusal has to come
    // from the callback finding no verifier.
    SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, &SslVerifierBase::verifyCertificate);
    context.set_default_verify_paths();
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
    // A blocking connect works although the loop is not running yet, because the kernel completes
    // it against the listening acceptor.
    stream.lowest_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
    error_code handshaken = boost::asio::error::would_block;
    stream.async_handshake(boost::asio::ssl::stream_base::client, [&](const error_code& ec) { handshaken = ec; });
    ASSERT_TRUE(runUntil(loop_, [&] { return handshaken != boost::asio::error::would_block; }));
    EXPECT_TRUE(handshaken);
    EXPECT_TRUE(asioLog.contains("SSL_CTX_get_ex_data returned null SslVerifier"));
}

} // namespace
} // namespace vx::ravlet::asio
