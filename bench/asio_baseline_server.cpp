// The smallest loopback HTTP server Asio makes: the baseline of the idle-memory
// benchmark (bench/idle_memory_bench.py), built with the program's own flags. One
// thread, one acceptor, one fixed reply to every request head, keep-alive. Prints
// its port on the first line of its output and serves until killed.

#include <boost/asio.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 12\r\n\r\n"
    "{\"ok\":true}\n";

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
    void start() { readHead(); }

private:
    void readHead() {
        asio::async_read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n",
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                   if (ec) return;
                                   self->pending_.erase(0, n);
                                   self->reply();
                               });
    }
    void reply() {
        asio::async_write(socket_, asio::buffer(kReply),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (!ec) self->readHead();
                          });
    }

    tcp::socket socket_;
    std::string pending_;
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Session>(std::move(socket))->start();
        accept(acceptor);
    });
}

}  // namespace

int main() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    accept(acceptor);
    io.run();
}
