#include "brindle/internal/webmeeting/shared.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "brindle/internal/cluster/await.hpp"
#include "brindle/internal/common/common.hpp"
#include "brindle/internal/webmeeting/http.hpp"
#include "brindle/internal/webmeeting/httpAPI.hpp"
#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/internal/webmeeting/task.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting {
namespace asio = boost::asio;
using cluster::Reply;
using Json = nlohmann::json;

namespace {

// Shared by the scripts that take members out: a member's pairs go with it, and
// the meeting goes when no chair and no normal participant is left in it.
const std::string kHelpers = R"(
local function dropPairs(started, client)
  for _, f in ipairs(redis.call('HKEYS', started)) do
    local bar = string.find(f, '|', 1, true)
    if bar and (string.sub(f, 1, bar - 1) == client or string.sub(f, bar + 1) == client) then
      redis.call('HDEL', started, f)
    end
  end
end
local function dropIfEmpty(meeting, members, started)
  for _, v in ipairs(redis.call('HVALS', members)) do
    local r = cjson.decode(v).r
    if r == 'chair' or r == 'normal' then return end
  end
  redis.call('DEL', meeting, members, started)
end
)";

// KEYS: meeting (also its channel), members, started pairs, node's meetings.
// ARGV: member field, user, role, origin, client id, connect id, the webhook's
// event metadata as JSON text ('' for none). Returns the join's number, the
// membership and pairs before it, and the video quality.
const std::string kJoin = R"(
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
local before = redis.call('HGETALL', KEYS[2])
local started = redis.call('HKEYS', KEYS[3])
local q = redis.call('HMGET', KEYS[1], 'Resolution', 'FrameRate')
local member = {u = ARGV[2], r = ARGV[3], s = seq}
if ARGV[7] ~= '' then member.e = ARGV[7] end
redis.call('HSET', KEYS[2], ARGV[1], cjson.encode(member))
redis.call('SADD', KEYS[4], ARGV[6])
redis.call('PUBLISH', KEYS[1], cjson.encode({o = ARGV[4], k = 'join', s = seq, c = ARGV[5], u = ARGV[2], r = ARGV[3]}))
return {seq, before, started, q[1] or '', q[2] or ''}
)";

// KEYS: as kJoin. ARGV: member field, origin, client id, connect id, '1' when
// the node has no other member in the meeting, the event's kind: 'leave'
// (numbered), or 'gone' for a departure that Redis could not hear of when it
// happened (unnumbered: a Redis that lost everything numbers from 1 again).
const std::string kLeave = kHelpers + R"(
redis.call('HDEL', KEYS[2], ARGV[1])
dropPairs(KEYS[3], ARGV[3])
if ARGV[5] == '1' then redis.call('SREM', KEYS[4], ARGV[4]) end
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
redis.call('PUBLISH', KEYS[1], cjson.encode({o = ARGV[2], k = ARGV[6], s = seq, c = ARGV[3]}))
dropIfEmpty(KEYS[1], KEYS[2], KEYS[3])
return seq
)";

// KEYS: meeting, started pairs. ARGV: pair field, state, origin, owner, peer.
const std::string kState = R"(
if ARGV[2] == 'started' then redis.call('HSET', KEYS[2], ARGV[1], '1') else redis.call('HDEL', KEYS[2], ARGV[1]) end
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
redis.call('PUBLISH', KEYS[1], cjson.encode({o = ARGV[3], k = 'state', s = seq, c = ARGV[4], p = ARGV[5], v = ARGV[2]}))
return seq
)";

// KEYS: meeting. ARGV: resolution, frame rate, origin.
const std::string kQuality = R"(
redis.call('HSET', KEYS[1], 'Resolution', ARGV[1], 'FrameRate', ARGV[2])
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
redis.call('PUBLISH', KEYS[1], cjson.encode({o = ARGV[3], k = 'vq', s = seq, res = ARGV[1], fr = ARGV[2]}))
return seq
)";

// KEYS: the node's meetings, its heartbeat, its claimed members. ARGV: prefix,
// node id, mode, then the client ids to keep. Takes the node's other members
// out of every meeting and announces each departure as the node would have;
// returns connect id, client id and stored entry of each. Modes: 'dead' (a
// claim by another node: nothing happens while the heartbeat is there again,
// and the members taken out are remembered in KEYS[3] for the node's return),
// 'self' (what a former run of the node left), 'keep' (the node itself after a
// loss of Redis). The meetings' keys are built from the names in KEYS[1]: which
// meetings they are is known only inside the script.
const std::string kRemoveNode = kHelpers + R"(
if ARGV[3] == 'dead' and redis.call('EXISTS', KEYS[2]) == 1 then return {} end
if ARGV[3] == 'self' then redis.call('DEL', KEYS[3]) end
local lead = ARGV[2] .. '/'
local keep = {}
for i = 4, #ARGV do keep[ARGV[i]] = true end
local out = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local meeting = ARGV[1] .. 'wm:meeting:' .. id
  local members = ARGV[1] .. 'wm:members:' .. id
  local started = ARGV[1] .. 'wm:started:' .. id
  local all = redis.call('HGETALL', members)
  for i = 1, #all, 2 do
    local client = string.sub(all[i], #lead + 1)
    if string.sub(all[i], 1, #lead) == lead and not keep[client] then
      redis.call('HDEL', members, all[i])
      dropPairs(started, client)
      local seq = redis.call('HINCRBY', meeting, 'seq', 1)
      redis.call('PUBLISH', meeting, cjson.encode({o = ARGV[2], k = 'leave', s = seq, c = client}))
      if ARGV[3] == 'dead' then redis.call('SADD', KEYS[3], client) end
      table.insert(out, id)
      table.insert(out, client)
      table.insert(out, all[i + 1])
    end
  end
  dropIfEmpty(meeting, members, started)
end
if ARGV[3] ~= 'keep' then redis.call('DEL', KEYS[1]) end
if ARGV[3] == 'dead' then redis.call('EXPIRE', KEYS[3], 86400) end
return out
)";

// KEYS: as kJoin, then the node's claimed members (see kRemoveNode). ARGV:
// origin, connect id, resolution, frame rate, n, then n member field and value
// pairs, then the started pairs of the members. Puts the node's members back
// (announcing each again) and answers as kJoin does, followed by the client ids
// that another node had taken out as if the node were dead.
const std::string kRestore = R"(
local n = tonumber(ARGV[5])
if ARGV[3] ~= '' or ARGV[4] ~= '' then
  redis.call('HSETNX', KEYS[1], 'Resolution', ARGV[3])
  redis.call('HSETNX', KEYS[1], 'FrameRate', ARGV[4])
end
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
local top = 0
for i = 6, 5 + 2 * n, 2 do
  local m = cjson.decode(ARGV[i + 1])
  if m.s > top then top = m.s end
end
if seq <= top then
  seq = top + 1
  redis.call('HSET', KEYS[1], 'seq', seq)
end
local missing = {}
for i = 6, 5 + 2 * n, 2 do
  local m = cjson.decode(ARGV[i + 1])
  local client = string.sub(ARGV[i], #ARGV[1] + 2)
  if redis.call('SREM', KEYS[5], client) == 1 and redis.call('HEXISTS', KEYS[2], ARGV[i]) == 0 then
    table.insert(missing, client)
  end
  redis.call('HSET', KEYS[2], ARGV[i], ARGV[i + 1])
  redis.call('PUBLISH', KEYS[1], cjson.encode({o = ARGV[1], k = 'rejoin', s = m.s, c = client, u = m.u, r = m.r}))
end
for i = 6 + 2 * n, #ARGV do redis.call('HSET', KEYS[3], ARGV[i], '1') end
redis.call('SADD', KEYS[4], ARGV[2])
local q = redis.call('HMGET', KEYS[1], 'Resolution', 'FrameRate')
return {seq, redis.call('HGETALL', KEYS[2]), redis.call('HKEYS', KEYS[3]), q[1] or '', q[2] or '', missing}
)";

// The webhook's event metadata of a connection as stored with it; '' for none.
std::string metadataText(const Session& session) {
    EventMetaData meta = sessionInformation::Get(session).EventMetaData;
    return meta ? mapper::Marshal(*meta) : std::string();
}

Json stopNotice(const std::string& clientID) {
    return {{"client_id", clientID}, {"reconnect", false}, {"type", "stop_webrtc"}};
}

std::string text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t number(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<uint64_t>() : 0;
}

uint64_t seqOf(const Meeting& meeting, const std::string& clientID) {
    auto it = meeting.Cluster.JoinSeq.find(clientID);
    return it == meeting.Cluster.JoinSeq.end() ? 0 : it->second;
}

// A join's answer: {number, membership pairs, started pairs, resolution, frame rate}.
bool wellFormed(const Reply& r) {
    return r.Ok() && r.type == Reply::Type::Array && r.elements.size() >= 5 &&
           r.elements[0].type == Reply::Type::Integer && r.elements[1].type == Reply::Type::Array &&
           r.elements[2].type == Reply::Type::Array;
}

std::string pairField(const std::string& owner, const std::string& peer) { return owner + "|" + peer; }

}  // namespace

SharedMeetings::SharedMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node)
    : dataset_(dataset), node_(std::move(node)) {}

std::string SharedMeetings::key(std::string_view kind, const std::string& id) const {
    return node_->Key("wm:" + std::string(kind) + ":" + id);
}

std::string SharedMeetings::field(const std::string& clientID) const { return node_->Id() + "/" + clientID; }

void SharedMeetings::Start() {
    node_->Attach(shared_from_this(), key("to", node_->Id()),
                  &SharedMeetings::nodeGone, &SharedMeetings::reconnected, &SharedMeetings::onNodeMessage);
}

const std::string* SharedMeetings::RemoteNodeLocked(const Meeting& meeting, const std::string& clientID) const {
    auto it = meeting.Cluster.RemoteNode.find(clientID);
    if (it == meeting.Cluster.RemoteNode.end() || meeting.Cluster.Removed.contains(clientID)) return nullptr;
    return &it->second;
}

void SharedMeetings::SendLocked(const std::string& node, const std::string& clientID, const std::string& connectID,
                                const std::string& text) {
    Json m = {{"o", node_->Id()}, {"k", "raw"}, {"to", clientID}, {"c", connectID}, {"t", text}};
    node_->Command({"PUBLISH", key("to", node), mapper::Marshal(m)}, [](Reply) {});
}

void SharedMeetings::PublishPushLocked(const std::string& connectID, const std::string& operation,
                                       const std::string& clientID, const Json& notice) {
    Json m = {{"o", node_->Id()}, {"k", "push"}, {"t", operation}, {"c", clientID}, {"n", notice}};
    node_->Command({"PUBLISH", key("meeting", connectID), mapper::Marshal(m)}, [](Reply) {});
}

void SharedMeetings::PublishRemovalLocked(const std::string& connectID, const std::string& operation,
                                          const std::string& clientID) {
    Json m = {{"o", node_->Id()}, {"k", "remove"}, {"t", operation}, {"c", clientID}};
    node_->Command({"PUBLISH", key("meeting", connectID), mapper::Marshal(m)}, [](Reply) {});
}

void SharedMeetings::PublishStateLocked(const std::string& connectID, const std::string& owner,
                                        const std::string& peer, const std::string& state) {
    node_->Script(kState, {key("meeting", connectID), key("started", connectID)},
                  {pairField(owner, peer), state, node_->Id(), owner, peer}, [](Reply) {});
}

void SharedMeetings::PublishQualityLocked(const std::string& connectID, const VideoQuality& quality) {
    node_->Script(kQuality, {key("meeting", connectID)}, {quality.Resolution, quality.FrameRate, node_->Id()},
                  [](Reply) {});
}

// The waits of Enter are made in plain functions: g++ 12 destroys a lambda made
// inside a co_await expression of a coroutine twice.
asio::awaitable<bool> SharedMeetings::subscribed(const std::string& connectID) {
    auto self = shared_from_this();
    return cluster::Callback<bool>(
        [self, connectID](std::function<void(bool)> done) { self->listen(connectID, std::move(done)); });
}

asio::awaitable<Reply> SharedMeetings::joined(const std::string& connectID, const std::string& clientID,
                                              const std::string& userID, const std::string& role,
                                              const std::string& metadata) {
    auto self = shared_from_this();
    return cluster::Callback<Reply>(
        [self, connectID, clientID, userID, role, metadata](std::function<void(Reply)> done) {
            self->node_->Script(kJoin,
                                {self->key("meeting", connectID), self->key("members", connectID),
                                 self->key("started", connectID), self->key("node", self->node_->Id())},
                                {self->field(clientID), userID, role, self->node_->Id(), clientID, connectID,
                                 metadata},
                                std::move(done));
        });
}

void SharedMeetings::listen(const std::string& connectID, std::function<void(bool)> confirmed) {
    std::weak_ptr<SharedMeetings> weak = shared_from_this();
    node_->Listen(
        key("meeting", connectID),
        [weak, connectID](const std::string& message) {
            if (auto self = weak.lock()) self->onMeetingMessage(connectID, message);
        },
        std::move(confirmed));
}

asio::awaitable<void> SharedMeetings::Enter(SessionPtr session, std::string connectID, std::string clientID,
                                            std::string userID, std::string role) {
    bool mirrored = false;
    {
        // The waiting join keeps the meeting, and with it the subscription.
        std::unique_lock lock(dataset_.Mutex);
        Meeting& m = dataset_.Meetings[connectID];
        ++m.Cluster.Joining;
        mirrored = m.Cluster.Mirrored;
    }
    bool listening = mirrored;
    if (!listening) listening = co_await subscribed(connectID);
    Reply reply = Reply::Failure("not subscribed");
    if (listening) reply = co_await joined(connectID, clientID, userID, role, metadataText(*session));
    admit(session, connectID, clientID, userID, role, reply);
}

// The joiner becomes a member: on the first join here the stored membership is
// read in, then the joiner takes its place by its number, then the events that
// came meanwhile and are newer than what was read follow.
void SharedMeetings::admit(const SessionPtr& session, const std::string& connectID, const std::string& clientID,
                           const std::string& userID, const std::string& role, const Reply& reply) {
    Outbox outbox;
    std::unique_lock lock(dataset_.Mutex);
    Meeting& m = dataset_.Meetings[connectID];
    --m.Cluster.Joining;
    dataset_.Connections[clientID] = Connection{session, connectID};
    m.Cluster.Local.insert(clientID);
    uint64_t seq = 0;
    if (wellFormed(reply)) {
        seq = static_cast<uint64_t>(reply.elements[0].integer);
        if (!m.Cluster.Mirrored) install(m, connectID, reply, outbox);
    } else {
        // Without Redis: after everybody known here, as when running alone.
        for (const auto& [id, s] : m.Cluster.JoinSeq) seq = std::max(seq, s);
        ++seq;
    }
    applyJoin(m, clientID, std::string(), userID, role, seq);
}

void SharedMeetings::install(Meeting& m, const std::string& connectID, const Reply& reply, Outbox& outbox) {
    struct Member {
        uint64_t seq;
        std::string clientID, node, userID, role;
    };
    std::vector<Member> members;
    const auto& pairs = reply.elements[1].elements;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const std::string& f = pairs[i].text;
        auto slash = f.find('/');
        auto [value, err] = mapper::Unmarshal(pairs[i + 1].text);
        if (slash == std::string::npos || err || !value.is_object()) continue;
        std::string node = f.substr(0, slash);
        members.push_back({number(value, "s"), f.substr(slash + 1), node == node_->Id() ? std::string() : node,
                           text(value, "u"), text(value, "r")});
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.seq < b.seq; });
    for (const auto& x : members) {
        // What a former run of this node left is not a member; its removal follows.
        if (x.node.empty() && !m.Cluster.Local.contains(x.clientID)) continue;
        applyJoin(m, x.clientID, x.node, x.userID, x.role, x.seq);
    }
    for (const auto& p : reply.elements[2].elements) {
        auto bar = p.text.find('|');
        if (bar == std::string::npos) continue;
        if (WebRTCStatus* own = FindWebRTCStatus(m, p.text.substr(0, bar))) {
            if (auto it = own->OfferTo.find(p.text.substr(bar + 1)); it != own->OfferTo.end()) it->second = stateStarted;
        }
    }
    if (!reply.elements[3].text.empty() || !reply.elements[4].text.empty()) {
        m.VideoQuality = {reply.elements[3].text, reply.elements[4].text};
    }
    m.Cluster.Seq = static_cast<uint64_t>(reply.elements[0].integer);
    m.Cluster.Mirrored = true;
    std::vector<Json> pending = std::move(m.Cluster.Pending);
    m.Cluster.Pending.clear();
    for (const auto& e : pending) applyEvent(m, connectID, e, outbox);
}

// A member takes its place by its join's number: the earlier members are the
// ones it offers to, the later ones offer to it, and an earlier participant of
// the same user is replaced (closed here when it is connected here).
void SharedMeetings::applyJoin(Meeting& m, const std::string& clientID, const std::string& node,
                               const std::string& userID, const std::string& role, uint64_t seq) {
    if (m.Cluster.JoinSeq.contains(clientID)) return;
    m.Cluster.JoinSeq[clientID] = seq;
    if (!node.empty()) m.Cluster.RemoteNode[clientID] = node;
    AppendToRole(m, role, clientID);
    auto closeHere = [&](const std::string& id) {
        if (!m.Cluster.Local.contains(id)) return;
        if (auto it = dataset_.Connections.find(id); it != dataset_.Connections.end()) it->second.Session->Close();
    };
    std::vector<std::string> older;
    bool replacedAlready = false;
    for (const auto& [id, user] : m.UserIDMap) {
        if (user != userID) continue;
        if (seqOf(m, id) < seq) {
            older.push_back(id);
        } else {
            replacedAlready = true;
        }
    }
    for (const auto& id : older) {
        closeHere(id);
        m.UserIDMap.erase(id);
        DeleteWebRTCStatus(m, id);
    }
    if (replacedAlready) {
        closeHere(clientID);
        return;
    }
    m.UserIDMap[clientID] = userID;
    WebRTCStatus status{clientID, {}};
    for (auto& s : m.WebRTCStatus) {
        if (seqOf(m, s.ID) < seq) {
            status.OfferTo[s.ID] = stateReady;
        } else {
            s.OfferTo[clientID] = stateReady;
        }
    }
    auto at = std::find_if(m.WebRTCStatus.begin(), m.WebRTCStatus.end(),
                           [&](const WebRTCStatus& s) { return seqOf(m, s.ID) > seq; });
    m.WebRTCStatus.insert(at, std::move(status));
}

// Another node's member left: its running peers here hear of it as they would
// of a local one, then it leaves the meeting here.
void SharedMeetings::applyLeave(Meeting& m, const std::string& connectID, const std::string& clientID,
                                Outbox& outbox) {
    if (!m.Cluster.JoinSeq.contains(clientID) || m.Cluster.Local.contains(clientID)) return;
    ToUsersDuringWebRTC(dataset_, outbox, stopNotice(clientID), clientID, connectID);
    Delete(m, clientID);
    m.Cluster.JoinSeq.erase(clientID);
    m.Cluster.RemoteNode.erase(clientID);
    m.Cluster.Removed.erase(clientID);
}

void SharedMeetings::applyEvent(Meeting& m, const std::string& connectID, const Json& e, Outbox& outbox) {
    const std::string kind = text(e, "k");
    const uint64_t seq = number(e, "s");
    // A member put back after a loss of Redis keeps its number, which is older;
    // a departure told late has none.
    if (kind != "rejoin" && kind != "gone") {
        if (seq <= m.Cluster.Seq) return;
        m.Cluster.Seq = seq;
    }
    const std::string clientID = text(e, "c");
    if (kind == "join" || kind == "rejoin") {
        applyJoin(m, clientID, text(e, "o"), text(e, "u"), text(e, "r"), seq);
    } else if (kind == "leave" || kind == "gone") {
        applyLeave(m, connectID, clientID, outbox);
    } else if (kind == "state" && !m.Cluster.Local.contains(clientID)) {
        if (WebRTCStatus* own = FindWebRTCStatus(m, clientID)) {
            if (auto it = own->OfferTo.find(text(e, "p")); it != own->OfferTo.end()) it->second = text(e, "v");
        }
    } else if (kind == "vq") {
        m.VideoQuality = {text(e, "res"), text(e, "fr")};
    }
}

// The meeting goes from this registry when no chair and no normal participant
// is left, or no member of this node; a join waiting for Redis keeps it, empty.
bool SharedMeetings::dropIfEmptyLocked(const std::string& connectID) {
    Meeting* m = dataset_.FindMeeting(connectID);
    if (m == nullptr) return false;
    bool empty = m->Chair.empty() && m->Normal.empty();
    if (!empty && !m->Cluster.Local.empty()) return false;
    if (m->Cluster.Joining > 0) {
        if (empty) {
            int joining = m->Cluster.Joining;
            *m = Meeting{};
            m->Cluster.Joining = joining;
        }
        return false;
    }
    dataset_.Meetings.erase(connectID);
    node_->Forget(key("meeting", connectID));
    return true;
}

bool SharedMeetings::LeftLocked(Meeting& m, const std::string& connectID, const std::string& clientID) {
    m.Cluster.Local.erase(clientID);
    m.Cluster.JoinSeq.erase(clientID);
    m.Cluster.Removed.erase(clientID);
    bool last = m.Cluster.Local.empty();
    std::weak_ptr<SharedMeetings> weak = shared_from_this();
    node_->Script(kLeave,
                  {key("meeting", connectID), key("members", connectID), key("started", connectID),
                   key("node", node_->Id())},
                  {field(clientID), node_->Id(), clientID, connectID, last ? "1" : "0", "leave"},
                  [weak, connectID, clientID](Reply r) {
                      auto self = weak.lock();
                      if (r.Ok() || !self) return;
                      // Told again once Redis is back, even if it lost everything.
                      std::unique_lock lock(self->dataset_.Mutex);
                      if (self->unheard_.size() < kUnheardMax) self->unheard_.emplace_back(connectID, clientID);
                  });
    return dropIfEmptyLocked(connectID);
}

void SharedMeetings::onMeetingMessage(const std::string& connectID, const std::string& message) {
    auto [e, err] = mapper::Unmarshal(message);
    if (err || !e.is_object()) {
        logger::Printf("error", "cluster: unreadable publication on meeting [{}]", connectID);
        return;
    }
    const std::string kind = text(e, "k");
    Outbox outbox;
    if (text(e, "o") == node_->Id()) {  // applied here when it was made
        // Unless another node took a member of this one out, as if this node
        // were dead: it is still here, so it is registered again.
        if (kind != "leave") return;
        std::unique_lock lock(dataset_.Mutex);
        Meeting* m = dataset_.FindMeeting(connectID);
        if (m != nullptr && m->Cluster.Local.contains(text(e, "c"))) restoreLocked(connectID, *m);
        return;
    }
    if (kind == "push") {
        std::shared_lock lock(dataset_.Mutex);
        auto n = e.find("n");
        ToOperation(dataset_, outbox, n != e.end() ? *n : Json(), text(e, "t"), text(e, "c"), connectID);
        return;
    }
    std::unique_lock lock(dataset_.Mutex);
    if (kind == "remove") {
        httpAPI::disconnectLocked(dataset_, text(e, "t"), text(e, "c"), connectID);
        return;
    }
    Meeting* m = dataset_.FindMeeting(connectID);
    if (m == nullptr) return;
    if (!m->Cluster.Mirrored) {
        if (m->Cluster.Pending.size() < node_->Settings().joinBacklog) m->Cluster.Pending.push_back(std::move(e));
        return;
    }
    applyEvent(*m, connectID, e, outbox);
    if (kind == "leave" || kind == "gone") dropIfEmptyLocked(connectID);
}

void SharedMeetings::onNodeMessage(const std::string& message) {
    auto [e, err] = mapper::Unmarshal(message);
    if (err || !e.is_object() || text(e, "k") != "raw") return;
    const std::string connectID = text(e, "c");
    Outbox outbox;
    std::shared_lock lock(dataset_.Mutex);
    auto it = dataset_.Connections.find(text(e, "to"));
    if (it == dataset_.Connections.end() || (!connectID.empty() && it->second.ConnectID != connectID)) return;
    outbox.Add(it->second.Session, types::MakeMessage(text(e, "t")));
}

// A dead node's members leave every meeting; the script announces each
// departure, and every node with members there (this one included) applies it.
// The webhook hears of each connection's end from this node, the one that
// claimed the dead one.
void SharedMeetings::nodeGone(const std::string& nodeId) {
    auto executor = node_->Executor();
    node_->Script(kRemoveNode, removalKeys(nodeId), {node_->Key(""), nodeId, nodeId == node_->Id() ? "self" : "dead"},
                  [nodeId, executor](Reply r) {
        if (!r.Ok() || r.type != Reply::Type::Array || r.elements.empty()) return;
        for (size_t i = 0; i + 2 < r.elements.size(); i += 3) {
            auto [member, err] = mapper::Unmarshal(r.elements[i + 2].text);
            std::string meta = err ? std::string() : text(member, "e");
            if (meta.empty()) continue;
            auto [eventMetaData, metaErr] = mapper::Unmarshal(meta);
            if (metaErr) continue;
            Json destroyed = {{"client_id", r.elements[i + 1].text},
                              {"connect_id", r.elements[i].text},
                              {"event_metadata", std::move(eventMetaData)},
                              {"type", "connection.destroyed"}};
            Spawn(executor, [destroyed = std::move(destroyed)]() -> asio::awaitable<void> {
                auto [answer, hookErr] = co_await AccessToWebhook(destroyed);
                if (hookErr) common::ErrorWithLog(hookErr.Text());
            });
        }
        logger::Printf("info", "cluster: signalling members of node [{}] removed: {}", nodeId, r.elements.size() / 3);
    });
}

// The keys kRemoveNode takes for a node, its heartbeat key among them.
std::vector<std::string> SharedMeetings::removalKeys(const std::string& nodeId) const {
    return {key("node", nodeId), node_->HeartbeatKey(nodeId), key("claimed", nodeId)};
}

// Redis is back (or reached again after a restart that emptied it): this node's
// members are registered again with their numbers and pairs, and the meeting's
// membership is read again. Sent under the lock, so no join or leave falls between.
void SharedMeetings::reconnected() {
    std::unique_lock lock(dataset_.Mutex);
    // Members that left while Redis could not hear of it leave now: those it
    // still holds through the removal below, and every one of them, also from a
    // Redis that lost them, through an unnumbered departure.
    std::vector<std::string> keep{node_->Key(""), node_->Id(), "keep"};
    for (const auto& [id, m] : dataset_.Meetings) keep.insert(keep.end(), m.Cluster.Local.begin(), m.Cluster.Local.end());
    node_->Script(kRemoveNode, removalKeys(node_->Id()), std::move(keep), [](Reply) {});
    for (const auto& [connectID, clientID] : unheard_) {
        const Meeting* m = dataset_.FindMeeting(connectID);
        bool last = m == nullptr || m->Cluster.Local.empty();
        node_->Script(kLeave,
                      {key("meeting", connectID), key("members", connectID), key("started", connectID),
                       key("node", node_->Id())},
                      {field(clientID), node_->Id(), clientID, connectID, last ? "1" : "0", "gone"}, [](Reply) {});
    }
    unheard_.clear();
    for (auto& [id, m] : dataset_.Meetings) {
        // A Redis that lost everything numbers from 1 again: until the answer
        // below says where numbering stands, every event counts.
        m.Cluster.Seq = 0;
        if (!m.Cluster.Local.empty()) restoreLocked(id, m);
    }
}

// Registers this node's members of the meeting again, with their numbers, places
// and running pairs, and reads the membership again.
void SharedMeetings::restoreLocked(const std::string& id, const Meeting& m) {
    std::vector<std::string> args{node_->Id(), id, m.VideoQuality.Resolution, m.VideoQuality.FrameRate};
    std::vector<std::string> members, started;
    for (const auto& c : m.Cluster.Local) {
        auto user = m.UserIDMap.find(c);
        std::string role;
        if (std::find(m.Chair.begin(), m.Chair.end(), c) != m.Chair.end()) role = "chair";
        if (std::find(m.Normal.begin(), m.Normal.end(), c) != m.Normal.end()) role = "normal";
        auto connection = dataset_.Connections.find(c);
        if (role.empty() && connection != dataset_.Connections.end()) {
            role = sessionInformation::Get(*connection->second.Session).Role;
        }
        Json value = {{"u", user != m.UserIDMap.end() ? user->second : std::string()}, {"r", role}, {"s", seqOf(m, c)}};
        if (connection != dataset_.Connections.end()) {
            if (std::string meta = metadataText(*connection->second.Session); !meta.empty()) value["e"] = meta;
        }
        members.push_back(field(c));
        members.push_back(mapper::Marshal(value));
        if (const WebRTCStatus* own = FindWebRTCStatus(m, c)) {
            for (const auto& [peer, state] : own->OfferTo) {
                if (state == stateStarted) started.push_back(pairField(c, peer));
            }
        }
    }
    args.push_back(std::to_string(members.size() / 2));
    args.insert(args.end(), members.begin(), members.end());
    args.insert(args.end(), started.begin(), started.end());
    std::weak_ptr<SharedMeetings> weak = shared_from_this();
    node_->Script(kRestore,
                  {key("meeting", id), key("members", id), key("started", id), key("node", node_->Id()),
                   key("claimed", node_->Id())},
                  std::move(args), [weak, id](Reply r) {
                      if (auto self = weak.lock()) self->restored(id, r);
                  });
}

// The membership read again after a loss: members that joined meanwhile are
// added; numbering goes on from what Redis holds now. Members that another node
// had taken out are announced to the other nodes as a join announces them.
void SharedMeetings::restored(const std::string& connectID, const Reply& reply) {
    if (!wellFormed(reply)) return;
    Outbox outbox;
    std::unique_lock lock(dataset_.Mutex);
    Meeting* m = dataset_.FindMeeting(connectID);
    if (m == nullptr) return;
    m->Cluster.Mirrored = false;
    install(*m, connectID, reply, outbox);
    if (reply.elements.size() < 6) return;
    for (const auto& missing : reply.elements[5].elements) {
        const std::string& clientID = missing.text;
        auto user = m->UserIDMap.find(clientID);
        if (!m->Cluster.Local.contains(clientID) || user == m->UserIDMap.end()) continue;
        Json notice = {{"client_id", clientID},
                       {"connect_id", connectID},
                       {"data",
                        {{"SID_USER", user->second},
                         {"client_id", clientID},
                         {"cmd", "update_member_connection"},
                         {"type", "connect"}}}};
        PublishPushLocked(connectID, "meeting", {}, notice);
    }
}

void ShareMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node) {
    dataset.Shared = std::make_shared<SharedMeetings>(dataset, std::move(node));
    dataset.Shared->Start();
}

}  // namespace brindle::webmeeting
