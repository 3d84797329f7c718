#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brindle/internal/integratedServer/integratedServer.hpp"

// The sizes of the server's registries, read inside the server's process and
// handed to the soak over a pair of pipes: the soak writes one byte, the child
// answers with one Registries record. Nothing of this is on the wire.
namespace brindle::soak {

struct Registries {
    uint64_t hubLive = 0;   // connections the hub holds
    uint64_t hubDrops = 0;  // messages dropped on full or closed queues, since start
    // document sharing
    uint64_t vodeUsers = 0, vodeConnections = 0, vodeMeetings = 0, vodeMembers = 0;
    // web-meeting signalling
    uint64_t meetingClients = 0, meetingMeetings = 0, meetingParticipants = 0, meetingUserIDs = 0,
             meetingStatuses = 0;
    // assistant channel
    uint64_t assistantUsers = 0, assistantConnections = 0;
    // the child's RSS in KiB right after malloc_trim (only when asked for)
    int64_t trimmedRssKiB = -1;

    // True when no connection, meeting or member is left anywhere.
    bool Empty() const;
    std::string Text() const;
};

// Reads every registry, each under its own reader lock, one after the other.
Registries Snapshot(integratedServer::IntegratedServer& server);

// The child's side: a thread that answers every request on `requests` with a
// snapshot on `answers`, for the life of the process.
void StartReporter(integratedServer::IntegratedServer& server, int requests, int answers);

// The soak's side. `trim` asks the child to give freed memory back first.
std::optional<Registries> Ask(int requests, int answers, bool trim = false);

}  // namespace brindle::soak
