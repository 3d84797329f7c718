#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/webmeeting/dataset.hpp"
#include "brindle/internal/webmeeting/notice.hpp"

// Cluster mode of /signaling and /api: a meeting's members may be connected to
// any node. In Redis, under the node's prefix:
//   wm:meeting:<id>   hash: "seq" (one number per membership event), "Resolution", "FrameRate"
//   wm:members:<id>   hash: "<node>/<client id>" -> {"u": user id, "r": role, "s": its join's
//                     number, "e": the webhook's event metadata as JSON text, if any}
//   wm:started:<id>   hash: "<later>|<earlier>" -> "1" for each pair with WebRTC running
//   wm:node:<node>    set of the meetings where the node has members
//   wm:claimed:<node> set of the node's client ids that a claim took out (a day)
//   channel wm:meeting:<id>  the meeting's events, each a JSON object with the origin
//                            node ("o") and the kind ("k"): numbered joins, leaves, pair
//                            states and video quality; pushes and /api removals
//   channel wm:to:<node>     messages for one connection of that node (relayed
//                            offers, answers, candidates and stop notices)
// Every node with members in a meeting subscribes to it and keeps the whole
// membership in its registry (Meeting::Cluster says who is where): the handlers
// read it as they do alone and deliver to this node's connections; what they
// change or send is then published once, and every other node applies it to
// its copy and delivers to its own connections. A join registers the member
// and reads the membership in one script; events are numbered by the same
// counter, so a joiner applies exactly those after what it read. Publications
// are queued under the registry lock on the node's one command connection, so
// one sender's messages keep their order. Nothing here waits on Redis with the
// lock held.
//
// A member is announced gone once: when its connection ends (a departure Redis
// could not hear of is told when it is back, unnumbered, so that a Redis that
// lost everything forgets it too), or when its node is claimed as dead. A claim
// does nothing while the node's heartbeat is there again, and remembers the
// members it took out (wm:claimed:<node>); a node that learns it was claimed
// (its own members' departures on a meeting's channel) or that reaches Redis
// again registers its members at once (wm:meeting fields, members, pairs), and
// those another node had taken out are announced as a join announces them.
namespace brindle::webmeeting {

class SharedMeetings : public std::enable_shared_from_this<SharedMeetings> {
public:
    SharedMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node);
    // Registers the node's handlers (dead nodes, reconnection, this node's channel).
    void Start();

    // An approved connection enters its meeting on every node: subscribes, then
    // registers it in Redis and in the registry. Without Redis it enters here
    // alone, as when running alone.
    boost::asio::awaitable<void> Enter(SessionPtr session, std::string connectID, std::string clientID,
                                       std::string userID, std::string role);

    // All below with the registry lock held (reader or writer).

    // The node of a member of another node that was not removed; null otherwise.
    const std::string* RemoteNodeLocked(const Meeting& meeting, const std::string& clientID) const;
    // Queues one text for a connection on another node; it gets it if it is
    // still registered (under connectID, when that is not empty).
    void SendLocked(const std::string& node, const std::string& clientID, const std::string& connectID,
                    const std::string& text);
    // A push delivered here ("meeting", "chair", "normal" or "client"), for the other nodes.
    void PublishPushLocked(const std::string& connectID, const std::string& operation, const std::string& clientID,
                           const nlohmann::json& notice);
    // An /api removal done here ("client" or "meeting"), for the other nodes.
    void PublishRemovalLocked(const std::string& connectID, const std::string& operation,
                              const std::string& clientID);
    // A local member's pair state changed ("started" or "ready").
    void PublishStateLocked(const std::string& connectID, const std::string& owner, const std::string& peer,
                            const std::string& state);
    void PublishQualityLocked(const std::string& connectID, const VideoQuality& quality);

    // With the writer lock held, after a local member left the meeting here:
    // tells the cluster; true when the meeting went from this registry (no chair
    // and no normal participant left, or no member of this node).
    bool LeftLocked(Meeting& meeting, const std::string& connectID, const std::string& clientID);

private:
    std::string key(std::string_view kind, const std::string& id) const;
    std::string field(const std::string& clientID) const;

    boost::asio::awaitable<bool> subscribed(const std::string& connectID);
    boost::asio::awaitable<cluster::Reply> joined(const std::string& connectID, const std::string& clientID,
                                                  const std::string& userID, const std::string& role,
                                                  const std::string& metadata);
    void admit(const SessionPtr& session, const std::string& connectID, const std::string& clientID,
               const std::string& userID, const std::string& role, const cluster::Reply& reply);
    void listen(const std::string& connectID, std::function<void(bool)> confirmed);
    void install(Meeting& meeting, const std::string& connectID, const cluster::Reply& reply, Outbox& outbox);
    void applyJoin(Meeting& meeting, const std::string& clientID, const std::string& node, const std::string& userID,
                   const std::string& role, uint64_t seq);
    void applyLeave(Meeting& meeting, const std::string& connectID, const std::string& clientID, Outbox& outbox);
    void applyEvent(Meeting& meeting, const std::string& connectID, const nlohmann::json& event, Outbox& outbox);
    bool dropIfEmptyLocked(const std::string& connectID);
    void onMeetingMessage(const std::string& connectID, const std::string& text);
    void onNodeMessage(const std::string& text);
    void nodeGone(const std::string& nodeId);
    void reconnected();
    std::vector<std::string> removalKeys(const std::string& nodeId) const;
    void restoreLocked(const std::string& connectID, const Meeting& meeting);
    void restored(const std::string& connectID, const cluster::Reply& reply);

    Dataset& dataset_;
    std::shared_ptr<cluster::Node> node_;
    // Departures (connect id, client id) that Redis could not hear of; told
    // again when it is back. Guarded by the registry lock; at most kUnheardMax,
    // beyond which the removal of the node's other members at reconnection is
    // all that tells them.
    static constexpr size_t kUnheardMax = 10000;
    std::vector<std::pair<std::string, std::string>> unheard_;
};

// Cluster mode for the module: its registry shares meetings through the node.
void ShareMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node);

}  // namespace brindle::webmeeting
