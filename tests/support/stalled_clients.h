#pragma once
// Many clients that connect to 127.0.0.1:port, send a prelude (half a request, or
// nothing) and then stay silent: the load a hostile local process can put on the
// program's server. All sockets share one io_context and use blocking calls, so a
// thousand of them cost no threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orlo::testing {

class StalledClients {
public:
    // Connects `count` clients one after another; stops at the first failure. Raises
    // the process's descriptor limit first if it is too low for them and the server
    // in this process together.
    StalledClients(int port, std::size_t count, std::string_view prelude);
    ~StalledClients();
    StalledClients(const StalledClients&) = delete;
    StalledClients& operator=(const StalledClients&) = delete;

    std::size_t connected() const;
    // Why the connecting stopped early; empty when every client got through.
    const std::string& error() const;
    // How many are still open, i.e. the server has neither closed nor reset them
    // (it has not written to them either). Looks without waiting.
    std::size_t stillOpen();
    // Sends `bytes` on every open client; how many took them.
    std::size_t sendToAll(std::string_view bytes);
    void closeAll();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlo::testing
