#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brindle/internal/cluster/node.hpp"
#include "brindle/internal/smartviewer/dataset.hpp"
#include "brindle/internal/smartviewer/notice.hpp"
#include "brindle/pkg/types/error.hpp"

// Cluster mode of /vode: a meeting's stored state (view state, whether it runs,
// who presents) lives in Redis, and its notices reach the members on every
// node. A meeting is named in Redis by its key, <key> = EncodeMeetingKey
// ("<bytes of module>:<module>:<id>"). Under the node's prefix:
//   vode:meeting:<key>  hash: "seq" (one per publication), "module", "dataId",
//                       "inSession", and the view state's members as JSON texts
//                       ("pane", "freehandMemo", "pointer.<member>"); "restored"
//                       while it holds a copy rebuilt by a node without a presenter
//   vode:members:<key>  hash: "<node>/<user>" -> "presenter" or "attendee"
//   vode:node:<node>    set of the <key>s of the meetings where the node has members
//   vode:departed:<key> hash: members of a node taken for dead, announced gone
//   channel vode:meeting:<key>: "<seq>|<header JSON>\n<notice text>", the header
//                       carrying the state change ("f", "v") if any
//   channel vode:user:         "<header JSON>\n<notice text>" for a user's connections
// A node subscribes to the meetings it has members in. A notice is delivered
// by its own node at once, the same way as alone, and published by one script
// that also stores its change and numbers it; other nodes apply the change to
// their copy of the view (unless it holds a later one) and deliver the notice
// to their members. The publication is queued in the order of the registry's
// lock, so one sender's notices keep their order, and a joiner's registration
// and stored view are read by one script: it gets what was published after
// that number, nothing that the view already holds.
// Members: a user is announced gone once, when it has no entry "<node>/<user>"
// left in the meeting (its last connection anywhere closed, or its node died).
// The last local member's departure is published by the leave script itself,
// as the meeting is then gone here. A meeting without members keeps its state
// for clusterMeetingKeepSeconds. A node back on Redis registers its members
// and its view again; members that another node had announced gone are
// announced again, and a presenter's node replaces a copy that a node without
// a presenter put into a Redis that had lost the meeting.
namespace brindle::smartviewer {

class SharedMeetings : public std::enable_shared_from_this<SharedMeetings> {
public:
    SharedMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node);
    // Registers the node's handlers (dead nodes, reconnection, the user channel).
    void Start();

    // Called with the registry's write lock held, after the local delivery was
    // collected: stores the change (if any) and publishes the notice.
    void PublishLocked(const MeetingKey& meeting, Target target, const std::string& leaveOutId,
                       const StateChange* change, const types::Message& message);

    // A join: subscribes to the meeting, registers the member and answers with
    // the stored view, then the notices kept meanwhile. Without Redis the local
    // view answers, as alone.
    boost::asio::awaitable<void> Enter(SessionPtr session, std::string currentStatus);

    // Called with the write lock held, after the connection was taken out of its
    // meeting: `memberGone` when no other connection of the user holds its
    // place, `meetingGone` when the meeting has no local members left.
    void LeftLocked(const MeetingKey& meeting, const std::string& userId, MeetingPosition position,
                    bool memberGone, bool meetingGone);

    // The presenter hand-over, atomic across nodes; an empty error on success.
    boost::asio::awaitable<Error> HandOver(SessionPtr sender, std::string userId, MeetingKey meeting);

    // Answers "RECEIVE_GET_SYNC_DATA" from Redis; false when Redis is unreachable
    // (the caller answers from the local view).
    bool GetSyncData(const SessionPtr& session, const MeetingKey& meeting);

    // Sends a notice to every connection of a user on the other nodes.
    void PublishToUser(const std::string& userId, const types::Message& message);

    cluster::Node& Node() { return *node_; }

private:
    std::string meetingKey(const MeetingKey& meeting) const;
    std::string membersKey(const MeetingKey& meeting) const;
    std::string channel(const MeetingKey& meeting) const;
    std::string member(const std::string& userId) const;

    boost::asio::awaitable<bool> subscribed(const MeetingKey& meeting);
    boost::asio::awaitable<cluster::Reply> joined(const SessionPtr& session, const MeetingKey& meeting,
                                                  const std::string& userId, MeetingPosition position,
                                                  const std::string& currentStatus, bool subscribed);
    boost::asio::awaitable<cluster::Reply> handedOver(const MeetingKey& meeting, const std::string& userId,
                                                      std::string publication);
    void registerJoiner(const SessionPtr& session, const std::string& currentStatus);
    void listen(const MeetingKey& meeting, std::function<void(bool)> confirmed);
    // "enter" or "leave" of an attendee, to the presenters here and elsewhere.
    void announce(const MeetingKey& meeting, const std::string& userId, const char* state);
    void onMeetingMessage(const MeetingKey& meeting, const std::string& text);
    void onUserMessage(const std::string& text);
    void activate(const MeetingKey& meeting, const SessionPtr& session, const std::string& status,
                  const cluster::Reply& reply);
    void applyHandOver(const MeetingKey& meeting, uint64_t seq, const std::string& presenterId,
                       Session* sender, const types::Message& announce);
    void nodeGone(const std::string& nodeId);
    void reconnected();
    void restored(const MeetingKey& meeting, const cluster::Reply& reply);

    Dataset& dataset_;
    std::shared_ptr<cluster::Node> node_;
};

// Cluster mode for the module: its registry shares meetings through the node.
void ShareMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node);

}  // namespace brindle::smartviewer
