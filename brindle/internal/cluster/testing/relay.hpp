#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A TCP relay on a free loopback port between clients and a server (Redis),
// on a thread of its own, switched at run time to make network faults:
//
//   cluster::testing::Relay relay(redis.Port());
//   settings.address.port = relay.Port();       // clients connect here
//   relay.BlackHole();                          // TCP stays up, nothing passes
//   relay.Pass();                               // held bytes flow again
//   relay.Cut();                                // every connection closed, new ones too
//   relay.Delay(200ms);                         // each chunk held that long
namespace brindle::cluster::testing {

class Relay {
public:
    explicit Relay(uint16_t targetPort, std::string targetHost = "127.0.0.1");
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t Port() const;

    // Bytes pass both ways (after the delay, if one is set).
    void Pass();
    // Closes every connection; a new one is accepted and closed at once, until Pass.
    void Cut();
    // Connections stay open and new ones are accepted, but nothing passes: what
    // is read is held until Pass.
    void BlackHole();
    // Passes every chunk `d` after it was read; zero: at once.
    void Delay(std::chrono::milliseconds d);

    // Client connections currently relayed.
    std::size_t Connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brindle::cluster::testing
