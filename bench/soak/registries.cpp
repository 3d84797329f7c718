/*
 * Measures how many connections, meetings and members the server holds and carries the figures to
 * the soak through two pipes. Ask writes one request byte and blocks for the reply; the thread
 * from StartReporter takes that byte, fills a new record through Snapshot and writes it back as
 * raw bytes. The raw copy works because Registries holds only integers and both ends are one
 * program split by a fork. Replies carry no tag, so each request must get its reply before the
 * next is sent.
 */
#include "registries.hpp"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

namespace brindle::soak {
namespace {

constexpr char kPlain = 's';
constexpr char kTrim = 't';

void readVode(smartviewer::Dataset& d, Registries& r) {
    std::shared_lock lock(d.Mutex);
    r.vodeUsers = d.Connections.size();
    // Added onto the field, so the record must arrive with zeros; Snapshot passes a new one. One
    // user with two connections counts as one user and two connections.
    for (const auto& [user, list] : d.Connections) r.vodeConnections += list.size();
    r.vodeMeetings = d.Meetings.size();
    for (const auto& [id, m] : d.Meetings) r.vodeMembers += m.Presenters.size() + m.Attendees.size();
}

void readSignalling(webmeeting::Dataset& d, Registries& r) {
    std::shared_lock lock(d.Mutex);
    r.meetingClients = d.Connections.size();
    r.meetingMeetings = d.Meetings.size();
    for (const auto& [id, m] : d.Meetings) {
        r.meetingParticipants += m.Chair.size() + m.Normal.size();
        r.meetingUserIDs += m.UserIDMap.size();
        r.meetingStatuses += m.WebRTCStatus.size();
    }
}

void readAssistant(gptcollaboration::Dataset& d, Registries& r) {
    std::shared_lock lock(d.Mutex);
    r.assistantUsers = d.Connections.size();
    for (const auto& [user, list] : d.Connections) r.assistantConnections += list.size();
}

// A pipe may hand over a record in parts, so this loops until all bytes are in. The 30 seconds
// bound each wait, not the whole read; a timeout, an error or a closed pipe gives false.
bool readAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) <= 0) return false;
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

long ownRssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
        std::fclose(f);
    }
    // statm counts in pages: with 4096-byte pages, 2560 resident pages make 10240 KiB. A failed
    // parse stays -1 instead of being scaled.
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

bool Registries::Empty() const {
    // hubDrops is left out because it only counts up since the start and says nothing about who is
    // still connected.
    return hubLive == 0 && vodeUsers == 0 && vodeConnections == 0 && vodeMeetings == 0 && vodeMembers == 0 &&
           meetingClients == 0 && meetingMeetings == 0 && meetingParticipants == 0 && meetingUserIDs == 0 &&
           meetingStatuses == 0 && assistantUsers == 0 && assistantConnections == 0;
}

std::string Registries::Text() const {
    return fmt::format(
        "hub: live={} drops={}\n"
        "/vode: users={} connections={} meetings={} presenters+attendees={}\n"
        "/signaling: clients={} meetings={} chair+normal={} userIDs={} webrtc-statuses={}\n"
        "/gpt-collaboration: users={} connections={}",
        hubLive, hubDrops, vodeUsers, vodeConnections, vodeMeetings, vodeMembers, meetingClients, meetingMeetings,
        meetingParticipants, meetingUserIDs, meetingStatuses, assistantUsers, assistantConnections);
}

Registries Snapshot(integratedServer::IntegratedServer& server) {
    Registries r;
    r.hubLive = server.hub.Len();
    r.hubDrops = server.hub.Drops();
    readVode(server.smartviewerDataset, r);
    readSignalling(server.webmeetingDataset, r);
    readAssistant(server.gptcollaborationDataset, r);
    return r;
}

void StartReporter(integratedServer::IntegratedServer& server, int requests, int answers) {
    // Detached, with the server held by reference, so the server must outlive the thread. The loop
    // ends once a read or write on the pipes fails.
    std::thread([&server, requests, answers] {
        char what = 0;
        while (read(requests, &what, 1) == 1) {
            Registries r = Snapshot(server);
            if (what == kTrim) {
                malloc_trim(0);
                r.trimmedRssKiB = ownRssKiB();
            }
            if (!writeAll(answers, &r, sizeof r)) return;
        }
    }).detach();
}

std::optional<Registries> Ask(int requests, int answers, bool trim) {
    char what = trim ? kTrim : kPlain;
    Registries r;
    if (!writeAll(requests, &what, 1) || !readAll(answers, &r, sizeof r)) return std::nullopt;
    return r;
}

}  // namespace brindle::soak
