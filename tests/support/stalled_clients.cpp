/*
 * Opens connections one by one with blocking calls and keeps their sockets in a list, whose size
 * is the number that got through. Later calls walk that list and skip sockets closed on this side.
 * Closing removes no entries, so the count stays the same afterwards.
 */
#include "support/stalled_clients.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "util/open_file_limit.h"

namespace orlo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct StalledClients::Impl {
    asio::io_context ioc;
    std::vector<tcp::socket> sockets;
    std::string error;
};

StalledClients::StalledClients(int port, std::size_t count, std::string_view prelude)
    : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // A connection to a server in this process takes two descriptors, one per end, with 512 to
    // spare for the rest: 1000 clients ask for 2512.
    raiseOpenFileLimit(2 * count + 512);
    impl_->sockets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tcp::socket socket(impl_->ioc);
        error_code ec;
        socket.connect(endpoint, ec);
        if (!ec && !prelude.empty()) asio::write(socket, asio::buffer(prelude.data(), prelude.size()), ec);
        if (ec) {
            // Counted from 1: if the third client fails, the text starts with "client 3" and two
            // sockets are kept.
            impl_->error = "client " + std::to_string(i + 1) + ": " + ec.message();
            return;
        }
        impl_->sockets.push_back(std::move(socket));
    }
}

StalledClients::~StalledClients() { closeAll(); }

std::size_t StalledClients::connected() const { return impl_->sockets.size(); }

const std::string& StalledClients::error() const { return impl_->error; }

std::size_t StalledClients::stillOpen() {
    std::size_t open = 0;
    for (auto& socket : impl_->sockets) {
        if (!socket.is_open()) continue;
        error_code ec;
        socket.non_blocking(true, ec);
        char byte;
        // Takes a byte if the server sent one, so such a client is not counted, nor is one whose
        // read gives end of file or a reset.
        if (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
        // Nothing to read yet is the only sign of a connection the server still holds.
        if (ec == asio::error::would_block) ++open;
        // Back to blocking mode, as a write in sendToAll would otherwise fail with would_block
        // when the send buffer is full.
        socket.non_blocking(false, ec);
    }
    return open;
}

std::size_t StalledClients::sendToAll(std::string_view bytes) {
    std::size_t took = 0;
    for (auto& socket : impl_->sockets) {
        if (!socket.is_open()) continue;
        error_code ec;
        asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
        if (!ec) ++took;
    }
    return took;
}

void StalledClients::closeAll() {
    for (auto& socket : impl_->sockets) {
        error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace orlo::testing
