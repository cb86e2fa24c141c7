#pragma once

// The TLS client stream of one TCP Socket, owned by the Socket and by each
// of its operations under way. asio runs a TLS operation in steps (a turn of
// the SSL engine, then a read or a write of the TCP socket, whose completion
// takes the next turn) on whichever loop thread completed the last, and one
// SSL connection takes no two steps at once: every operation starts in the
// stream's strand, with a handler bound to it, so that a read and a write may
// be under way at once, and the host's handler is called there too.
//
// A Socket let go meanwhile ends the operations with an error (its close)
// and leaves them the stream. Each step starts a read or a write of the TCP
// socket, which stays the Socket's, under the stream's lock, which close and
// cancel hold too (after the Socket's lock, before the loop's gate); once the
// Socket has gone (detach) a step ends with operation_aborted instead.
//
// The Socket starts each operation through LoopContext::startUnder, under its
// lock and inside the loop's gate, so that a handler the ended loop refuses is
// let go after that lock; the stream only takes the handler then. A step that
// the ended loop refuses leaves its operation to the step that called, which
// lets go of it after the stream's lock.

#include "asio/Asio.h"
#include "asio/LoopContext.h"
#include "asio/SslVerifier.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vx::ravlet::asio {

class TlsStream : public std::enable_shared_from_this<TlsStream> {
public:
    /// Sets `context` up for a client of TLS 1.2 or later that checks the
    /// server's certificate against `peerName` (or accepts any, without
    /// `verifyPeer`), and makes the stream over `socket`, which must outlive
    /// every step that touches it: until detach.
    TlsStream(LoopContextPtr loop, boost::asio::ssl::context& context, boost::asio::ip::tcp::socket& socket,
              bool verifyPeer, const std::string& peerName);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    /// Before the handshake: the server must prove to be `host` (an address or a name).
    void expectPeer(const std::string& host);

    // Each is called inside the loop's gate (the Socket's startUnder), and
    // hands the operation to the strand at once.
    void handshake(LoopContext::Parked<ConnectHandler> handler);
    void readSome(void* data, std::size_t size, LoopContext::Parked<ReadHandler> handler);
    /// Reads exactly `size` bytes.
    void read(void* data, std::size_t size, LoopContext::Parked<ReadHandler> handler);
    /// Writes all `size` bytes.
    void write(const void* data, std::size_t size, LoopContext::Parked<WriteHandler> handler);

    /// Held while the TCP socket is closed or cancelled: no step starts meanwhile.
    std::unique_lock<std::mutex> lockSteps() { return std::unique_lock<std::mutex>(mutex_); }
    /// The Socket is going: no step touches its TCP socket any more.
    void detach();

private:
    // The stream's next layer: the Socket's TCP socket, each read or write of
    // which starts under the stream's lock. Also its lowest layer, so that
    // asio asks it, not the socket, for the executor.
    class Transport {
    public:
        using executor_type = boost::asio::io_context::executor_type;
        using lowest_layer_type = Transport;

        explicit Transport(TlsStream& owner) : owner_(&owner), executor_(owner.loop_->get().get_executor()) {}

        executor_type get_executor() noexcept { return executor_; }
        lowest_layer_type& lowest_layer() { return *this; }
        const lowest_layer_type& lowest_layer() const { return *this; }

        template <class Buffers, class Handler> void async_read_some(const Buffers& buffers, Handler&& handler);
        template <class Buffers, class Handler> void async_write_some(const Buffers& buffers, Handler&& handler);

    private:
        template <bool WRITE, class Buffers, class Handler> void startStep(const Buffers& buffers, Handler& handler);

        TlsStream* owner_;
        executor_type executor_;
    };

    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    /// Calls `start` with the stream and `handler`, bound, in the strand.
    /// Inside the loop's gate.
    template <class Handler, class Start> void startInStrand(Handler handler, Start start);
    /// The host's handler as asio gets it: bound to the strand, holding the stream.
    template <class Handler> auto bound(Handler&& handler);

    // Declared first: every boost object below goes before the context it was made on.
    const LoopContextPtr loop_;
    // Before the stream: the handshake's certificate check asks it, through
    // the context's application data.
    std::unique_ptr<TlsSipCertificateVerifier> verifier_;
    // Guards socket_; serialises each step's start with close and cancel.
    std::mutex mutex_;
    boost::asio::ip::tcp::socket* socket_;
    std::optional<Strand> strand_;
    std::optional<boost::asio::ssl::stream<Transport>> stream_;
};

using TlsStreamPtr = std::shared_ptr<TlsStream>;

} // namespace vx::ravlet::asio
