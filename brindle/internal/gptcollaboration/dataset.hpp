#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brindle/internal/common/inFlight.hpp"
#include "brindle/pkg/types/session.hpp"

namespace brindle::gptcollaboration {

class SharedPages;

// The module's in-memory registry: the identified connections of each user.
struct Dataset {
    // User id to that user's connections in the order they identified themselves.
    // A list is never empty and holds a connection at most once; the hub owns the
    // connections, the registry forgets them on disconnect.
    std::map<std::string, std::vector<SessionPtr>> Connections;
    // Suite session id to the users with a listed page that stated it, each with
    // how many such pages it has. A user's first entry is the one the session's
    // notices go to, so finding the recipients is a look-up, not a scan.
    std::map<std::string, std::map<std::string, int>> UsersBySession;
    // Written by connect and disconnect (Connections, UsersBySession and the
    // SessionInformation of every connection) under the exclusive lock; the
    // relay's notices and, in a cluster, the notices from other nodes read the
    // maps under the shared lock.
    std::shared_mutex Mutex;
    // The relays accepted on /gpt-content-send and not yet done (answer stored,
    // pages told, or given up): a graceful stop waits for them. Has its own lock.
    common::InFlight Relays;
    // Cluster mode: the notices reach the users' pages on every node; null when
    // the server runs alone, and then only this registry's pages are told.
    std::shared_ptr<SharedPages> Shared;
};

// Registry changes; each takes the lock for its own duration.
namespace dataset {

// Stores the identity in the connection's SessionInformation and appends it to the user's
// list. A connection that was registered for another user is first taken out
// of that user's list, so that it never receives that user's notices again.
// Returns false when the connection was already in the user's list.
bool Register(Dataset& dataset, const SessionPtr& session, const std::string& userID,
              const std::string& sessionID);

// What became of a closing connection in the registry.
struct Unregistered {
    bool identified = false;  // it had stated a user
    bool listed = false;      // and that user had a list
    std::vector<std::string> remaining;  // the users still connected afterwards
};

// Takes the connection out of its user's list, dropping an emptied list.
Unregistered Unregister(Dataset& dataset, const SessionPtr& session);

}  // namespace dataset
}  // namespace brindle::gptcollaboration
