#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/pkg/types/error.hpp"
#include "brindle/pkg/types/session.hpp"

// Cluster mode of /gpt-collaboration: a notice handed to any node reaches every
// page of the user on every node. In Redis, under the node's prefix:
//   gpt:session:<sha256 of the session id>  hash: "<node>/<user>" -> "1" while the
//                                           node has a page of the user that stated the session
//   gpt:node:<node>                         set of the session digests the node has pages of
//   channel gpt:user: "<header JSON>\n<notice text>"; the header names the
//                     origin node ("o"), the user ("u") and whether the origin
//                     delivered to that user's pages itself ("d": "1" or "0")
// Session ids are credentials: Redis holds only their digests.
//
// A notice goes to the node's own pages at once and is published by one script
// that finds the user of the session cluster-wide (the node's own finding first),
// so a node with no page of that session still reaches the user's pages elsewhere.
// A node that reaches Redis again (also one that lost everything) lists its
// pages again; a dead node's entries are taken out unless its heartbeat is
// there again by then.
//
// One channel for all users, filtered on receipt, rather than one per user:
// answers come at the pace of the chat service (a handful per second), while
// pages open and close with every page load; a channel per user would cost a
// SUBSCRIBE and an UNSUBSCRIBE round trip per first and last page, would lose an
// answer that arrives before Redis confirmed a new page's subscription, and
// would grow the re-subscription after a Redis loss to one per user. Receiving
// every answer costs each node one small message and one map look-up.
namespace brindle::gptcollaboration {

class SharedPages : public std::enable_shared_from_this<SharedPages> {
public:
    SharedPages(Dataset& dataset, std::shared_ptr<cluster::Node> node);
    // Registers the node's handlers (dead nodes, reconnection, the user channel).
    void Start();

    // Called with the registry's exclusive lock held when the node's first page
    // of the user stating the session was listed (`listed`) or its last one left;
    // `sessionGone`: no page here states the session any more.
    void PageLocked(const std::string& sessionID, const std::string& userID, bool listed, bool sessionGone);

    // Queues the notice on `pages` (the pages here of `localUser`, the user found
    // here for the session, if any) and publishes it for the other nodes, both
    // in one order for all of this node's notices. Returns `localErr` only when
    // no page here was found and Redis cannot be reached: otherwise the notice
    // was handed to the cluster.
    Error Send(const std::string& sessionID, const std::optional<std::string>& localUser,
               const std::vector<SessionPtr>& pages, const brindle::types::Message& notice, Error localErr);

private:
    std::string sessionKey(const std::string& digest) const;
    void onUserMessage(const std::string& text);
    std::vector<std::string> replaceKeys(const std::string& nodeId) const;
    void nodeGone(const std::string& nodeId);
    void reconnected();

    Dataset& dataset_;
    std::shared_ptr<cluster::Node> node_;
    // Held by Send while it publishes and queues the local copies (both only
    // queue), so that every page on every node gets this node's notices in the
    // order of its own pages. Guards no data.
    std::mutex sendOrder_;
};

// Cluster mode for the module: its notices reach the users' pages through the node.
void SharePages(Dataset& dataset, std::shared_ptr<cluster::Node> node);

}  // namespace brindle::gptcollaboration
