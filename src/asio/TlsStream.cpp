#include "asio/TlsStream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace vx::ravlet::asio {

TlsStream::TlsStream(LoopContextPtr loop, boost::asio::ssl::context& context, boost::asio::ip::tcp::socket& socket,
                     bool verifyPeer, const std::string& peerName)
    : loop_(std::move(loop)), verifier_(std::make_unique<TlsSipCertificateVerifier>(peerName)), socket_(&socket) {
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_ex_data(native, SslVerifierBase::getVerifierIndex(), verifier_.get());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER,
                       verifyPeer ? &SslVerifierBase::verifyCertificate : &SslVerifierBase::acceptAnyCertificate);
    SSL_CTX_set_default_verify_paths(native);
    loop_->apart([&] {
        strand_.emplace(boost::asio::make_strand(loop_->get()));
        stream_.emplace(Transport(*this), context);
    });
}

TlsStream::~TlsStream() {
    // Its timers and the strand go apart from the loop's end.
    loop_->apart([this] {
        stream_.reset();
        strand_.reset();
    });
}

void TlsStream::expectPeer(const std::string& host) {
    SSL* ssl = stream_->native_handle();
    const bool named = setExpectedPeerName(ssl, host);
    verifier_ = std::make_unique<TlsSipCertificateVerifier>(named ? host : std::string());
    SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), SslVerifierBase::getVerifierIndex(), verifier_.get());
}

void TlsStream::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = nullptr;
}

template <class Handler, class Start> void TlsStream::startInStrand(Handler handler, Start start) {
    // The operation's first turn of the engine runs there too, as asio takes
    // it in the initiating call; the stream is held until then.
    boost::asio::post(*strand_, loop_->parked([self = shared_from_this(), handler = std::move(handler),
                                               start]() mutable { start(*self, self->bound(std::move(handler))); }));
}

template <class Handler> auto TlsStream::bound(Handler&& handler) {
    return boost::asio::bind_executor(
        *strand_, loop_->parked([self = shared_from_this(), handler = std::forward<Handler>(handler)](
                                    const auto&... result) { handler(result...); }));
}

void TlsStream::handshake(LoopContext::Parked<ConnectHandler> handler) {
    startInStrand(std::move(handler), [](TlsStream& self, auto&& complete) {
        self.stream_->async_handshake(boost::asio::ssl::stream_base::client, std::move(complete));
    });
}

void TlsStream::readSome(void* data, std::size_t size, LoopContext::Parked<ReadHandler> handler) {
    startInStrand(std::move(handler), [data, size](TlsStream& self, auto&& complete) {
        self.stream_->async_read_some(boost::asio::buffer(data, size), std::move(complete));
    });
}

void TlsStream::read(void* data, std::size_t size, LoopContext::Parked<ReadHandler> handler) {
    startInStrand(std::move(handler), [data, size](TlsStream& self, auto&& complete) {
        boost::asio::async_read(*self.stream_, boost::asio::buffer(data, size), std::move(complete));
    });
}

void TlsStream::write(const void* data, std::size_t size, LoopContext::Parked<WriteHandler> handler) {
    // async_write sends in chunks of at most 65536 bytes.
    startInStrand(std::move(handler), [data, size](TlsStream& self, auto&& complete) {
        boost::asio::async_write(*self.stream_, boost::asio::buffer(data, size), std::move(complete));
    });
}

// Runs in the strand (a step of an operation, or its start).
template <bool WRITE, class Buffers, class Handler>
void TlsStream::Transport::startStep(const Buffers& buffers, Handler& handler) {
    TlsStream& stream = *owner_;
    std::lock_guard<std::mutex> lock(stream.mutex_);
    stream.loop_->whileOpen([&] {
        if (stream.socket_ == nullptr) {
            // The Socket is gone: the operation ends as a closed socket's does, later, in the strand.
            boost::asio::post(*stream.strand_, stream.loop_->parked([handler = std::move(handler)]() mutable {
                handler(boost::asio::error::operation_aborted, 0);
            }));
        } else if constexpr (WRITE) {
            stream.socket_->async_write_some(buffers, std::move(handler));
        } else {
            stream.socket_->async_read_some(buffers, std::move(handler));
        }
    });
    // Refused once the loop has ended: the operation's handler is left to the
    // step that called, which lets go of it after this lock.
}

template <class Buffers, class Handler>
void TlsStream::Transport::async_read_some(const Buffers& buffers, Handler&& handler) {
    startStep<false>(buffers, handler);
}

template <class Buffers, class Handler>
void TlsStream::Transport::async_write_some(const Buffers& buffers, Handler&& handler) {
    startStep<true>(buffers, handler);
}

} // namespace vx::ravlet::asio
