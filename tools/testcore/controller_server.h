#pragma once
// The stand-in core's HTTP listener on 127.0.0.1: a thread per connection, requests
// logged, then answered by the Controller; /traffic streams until the client leaves.

#include <memory>
#include <string>

#include "controller.h"
#include "request_log.h"

namespace testcore {

class ControllerServer {
public:
    ControllerServer(Controller& controller, RequestLog& log);
    ~ControllerServer();
    // Binds 127.0.0.1:port (0: a port the OS picks). Returns the bound port, or -1
    // with the reason in `error`.
    int listen(int port, std::string& error);
    // Accepts connections forever.
    [[noreturn]] void run();

    struct Impl;

private:
    Controller& controller_;
    RequestLog& log_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testcore
