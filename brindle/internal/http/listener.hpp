#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "brindle/internal/http/admission.hpp"
#include "brindle/internal/hub/hub.hpp"
#include "brindle/internal/http/router.hpp"
#include "brindle/pkg/types/error.hpp"

namespace brindle::integratedServer {

// The PEM texts of the listener's certificate (with its chain) and private key.
struct ListenerTLS {
    std::string certPem;
    std::string keyPem;
};

// Whether a failed bind on [::] means the host has no usable IPv6, so the same
// port is tried on 0.0.0.0. Any other failure, "address already in use" among
// them, is the port's own and is reported.
bool RetryBindOnIPv4(int bindErrno);

// One listening socket on all interfaces and the io threads that serve it.
class Listener {
public:
    // Binds the port (0: any free port) on every interface, or on the address
    // `at` alone. Plain HTTP without `tls`. Connections are admitted within
    // `limits` (all of them without).
    static Result<std::shared_ptr<Listener>> Bind(uint16_t port, Router& router, Hub& hub, const ListenerTLS* tls,
                                                  ConnectionLimits* limits,
                                                  std::optional<boost::asio::ip::address> at = std::nullopt);
    ~Listener();

    uint16_t Port() const;
    // New TLS connections use this certificate and key from now on; connections
    // already open keep theirs. A pair that does not load leaves the old one.
    Error ReloadTLS(const ListenerTLS& tls);
    // The bound address and port as a log line shows them, e.g. "[::]:3001".
    std::string Address() const;
    // Serves on `threads` io threads (the caller's included) until Stop or an
    // accept error that cannot be retried; returns why it ended.
    Error Serve(unsigned threads);
    void Stop();
    // Closes the port while the io threads go on serving the connections open:
    // nothing more is accepted. Waits, until the deadline, for the port to close.
    void StopAccepting(std::chrono::steady_clock::time_point deadline);

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::integratedServer
