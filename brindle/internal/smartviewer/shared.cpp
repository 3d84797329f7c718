#include "brindle/internal/smartviewer/shared.hpp"

#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindle/internal/cluster/await.hpp"
#include "brindle/internal/common/common.hpp"
#include "brindle/internal/smartviewer/actions.hpp"
#include "brindle/internal/smartviewer/connection.hpp"
#include "brindle/internal/smartviewer/sessionInformation.hpp"
#include "brindle/pkg/logger/logger.hpp"

namespace brindle::smartviewer {
namespace asio = boost::asio;
using cluster::Reply;
using mapper::Map;

namespace {

constexpr std::string_view kConnectedUser = "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER";
constexpr std::string_view kAssignPresenter = "DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER";

// KEYS: meeting, ARGV: channel, field ('' for none), value, publication.
constexpr const char* kPublish = R"(
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
if ARGV[2] ~= '' then redis.call('HSET', KEYS[1], ARGV[2], ARGV[3]) end
redis.call('PUBLISH', ARGV[1], seq .. '|' .. ARGV[4])
return seq
)";

// KEYS: meeting, members, node's meetings. ARGV: member, position, module,
// dataId, inSession, meeting's encoded key. Returns the stored state with its number.
constexpr const char* kJoin = R"(
if redis.call('HSETNX', KEYS[1], 'module', ARGV[3]) == 1 then redis.call('HSET', KEYS[1], 'dataId', ARGV[4]) end
redis.call('PERSIST', KEYS[1])
redis.call('HSET', KEYS[1], 'inSession', ARGV[5])
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2])
redis.call('SADD', KEYS[3], ARGV[6])
return redis.call('HGETALL', KEYS[1])
)";

// Whether a members hash still holds an entry "<node>/<user>" of the user on
// any node (node ids have no '/'): a departure is announced only without one.
#define BRINDLE_VODE_REMAINS                                                   \
    "local function remains(members, user)\n"                                  \
    "  for _, m in ipairs(redis.call('HKEYS', members)) do\n"                  \
    "    local slash = string.find(m, '/', 1, true)\n"                             \
    "    if slash and string.sub(m, slash + 1) == user then return true end\n" \
    "  end\n"                                                                  \
    "  return false\n"                                                         \
    "end\n"

// KEYS: members, meeting, node's meetings. ARGV: member, meeting's encoded key,
// member gone, meeting gone here, seconds a meeting without members keeps its
// state, user, channel, departure publication ('' for none). The meeting's
// state outlives its last member for a while, for members that join again
// through another node. The departure is published (and numbered) only when
// the user has no entry left on any node.
const std::string kLeave = BRINDLE_VODE_REMAINS R"(
if ARGV[3] == '1' then redis.call('HDEL', KEYS[1], ARGV[1]) end
if ARGV[4] == '1' then redis.call('SREM', KEYS[3], ARGV[2]) end
if redis.call('EXISTS', KEYS[1]) == 0 and redis.call('EXISTS', KEYS[2]) == 1 then
  redis.call('EXPIRE', KEYS[2], ARGV[5])
end
if ARGV[8] ~= '' and not remains(KEYS[1], ARGV[6]) then
  local seq = redis.call('HINCRBY', KEYS[2], 'seq', 1)
  redis.call('PUBLISH', ARGV[7], seq .. '|' .. ARGV[8])
  return 1
end
return 0
)";

// KEYS: meeting, members. ARGV: channel, sender's member, publication.
// Every presenter attends; the sender presents if attending.
constexpr const char* kHandOver = R"(
local seq = redis.call('HINCRBY', KEYS[1], 'seq', 1)
local all = redis.call('HGETALL', KEYS[2])
for i = 1, #all, 2 do
  if all[i + 1] == 'presenter' then redis.call('HSET', KEYS[2], all[i], 'attendee') end
end
if redis.call('HGET', KEYS[2], ARGV[2]) == 'attendee' then redis.call('HSET', KEYS[2], ARGV[2], 'presenter') end
redis.call('PUBLISH', ARGV[1], seq .. '|' .. ARGV[3])
return seq
)";

// ARGV: prefix, node id, seconds an orphaned meeting's state stays, '1' to
// note the departures (a dead node's), '0' for the node's own re-registration.
// Takes the node's members out of every meeting. Returns how many, then the
// meeting (encoded key), user and position of each member whose user has no
// entry left in the meeting: a user that joined again elsewhere did not leave.
// A noted departure is kept in vode:departed:<key> (for as long as the
// meeting's state), so that the node, if it was alive after all, announces the
// member again when it registers it anew.
// The keys are named here from the prefix, not passed in KEYS: which meetings
// the node is in is known only once the script has read its set.
const std::string kRemoveNode = BRINDLE_VODE_REMAINS R"(
local index = ARGV[1] .. 'vode:node:' .. ARGV[2]
local lead = ARGV[2] .. '/'
local removed = 0
local out = {}
for _, key in ipairs(redis.call('SMEMBERS', index)) do
  local members = ARGV[1] .. 'vode:members:' .. key
  local departed = ARGV[1] .. 'vode:departed:' .. key
  local all = redis.call('HGETALL', members)
  local gone = {}
  for i = 1, #all, 2 do
    if string.sub(all[i], 1, #lead) == lead then
      redis.call('HDEL', members, all[i])
      removed = removed + 1
      table.insert(gone, {all[i], string.sub(all[i], #lead + 1), all[i + 1]})
    end
  end
  for _, g in ipairs(gone) do
    if not remains(members, g[2]) then
      table.insert(out, key)
      table.insert(out, g[2])
      table.insert(out, g[3])
      if ARGV[4] == '1' then
        redis.call('HSET', departed, g[1], '1')
        redis.call('EXPIRE', departed, ARGV[3])
      end
    end
  end
  if redis.call('EXISTS', members) == 0 then redis.call('EXPIRE', ARGV[1] .. 'vode:meeting:' .. key, ARGV[3]) end
end
redis.call('DEL', index)
table.insert(out, 1, removed)
return out
)";

// KEYS: meeting, members, node's meetings, departed. ARGV: meeting's encoded
// key, '1' when the node has a presenter of the meeting, n, then n field and
// value pairs of the node's view, then member and position pairs.
// The view is written when Redis lost the meeting, marked "restored" unless
// written by a presenter's node: the first node back after Redis restarted
// empty may hold an older copy than the presenter's, whose view then replaces
// it (the number "seq" stays). Returns the member and position pairs that had
// been announced gone (their node was taken for dead), to be announced again.
constexpr const char* kRestore = R"(
local n = tonumber(ARGV[3])
local presents = ARGV[2] == '1'
local lost = redis.call('EXISTS', KEYS[1]) == 0
if lost or (presents and redis.call('HEXISTS', KEYS[1], 'restored') == 1) then
  local seq = redis.call('HGET', KEYS[1], 'seq')
  redis.call('DEL', KEYS[1])
  if seq then redis.call('HSET', KEYS[1], 'seq', seq) end
  for i = 4, 3 + 2 * n, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end
  if not presents then redis.call('HSET', KEYS[1], 'restored', '1') end
end
redis.call('PERSIST', KEYS[1])
local back = {}
for i = 4 + 2 * n, #ARGV, 2 do
  if redis.call('HEXISTS', KEYS[2], ARGV[i]) == 0 and redis.call('HDEL', KEYS[4], ARGV[i]) == 1 then
    table.insert(back, ARGV[i])
    table.insert(back, ARGV[i + 1])
  end
  redis.call('HSET', KEYS[2], ARGV[i], ARGV[i + 1])
end
redis.call('SADD', KEYS[3], ARGV[1])
return back
)";

// "<seq>|<header>\n<notice>" or, on the user channel, "<header>\n<notice>".
struct Publication {
    uint64_t seq = 0;
    Map header;
    std::string notice;
};

bool parse(std::string_view text, bool numbered, Publication& out) {
    if (numbered) {
        auto bar = text.find('|');
        if (bar == std::string_view::npos) return false;
        auto [p, ec] = std::from_chars(text.data(), text.data() + bar, out.seq);
        if (ec != std::errc() || p != text.data() + bar) return false;
        text.remove_prefix(bar + 1);
    }
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    auto [header, err] = mapper::Unmarshal(text.substr(0, nl));
    if (err || !header.is_object()) return false;
    out.header = std::move(header);
    out.notice.assign(text.substr(nl + 1));
    return true;
}

std::string text(const Map& header, std::string_view key) {
    auto it = header.find(key);
    return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored state of a meeting from its hash: number, view state, whether it runs.
struct Stored {
    uint64_t seq = 0;
    Map sync = Map::object();
};

Stored readStored(const Reply& r) {
    Stored s;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        const std::string& field = r.elements[i].text;
        const std::string& value = r.elements[i + 1].text;
        if (field == "seq") {
            std::from_chars(value.data(), value.data() + value.size(), s.seq);
        } else if (field == "pane" || field == "freehandMemo" || field.starts_with("pointer.")) {
            auto [v, err] = mapper::Unmarshal(value);
            if (err) continue;
            if (field.starts_with("pointer.")) {
                updatePointerSyncInformation(s.sync, field.substr(8), std::move(v));
            } else {
                s.sync[field] = std::move(v);
            }
        }
    }
    return s;
}

// The view state as hash fields, for a Redis that lost the meeting.
void storedFields(const Meeting& m, std::vector<std::string>& out) {
    auto add = [&out](std::string field, std::string value) {
        out.push_back(std::move(field));
        out.push_back(std::move(value));
    };
    add("module", m.Module);
    add("dataId", m.DataId);
    add("inSession", m.InSession ? "true" : "false");
    for (auto it = m.SyncInformation.begin(); it != m.SyncInformation.end(); ++it) {
        if (it.key() == "pointer" && it->is_object()) {
            for (auto p = it->begin(); p != it->end(); ++p) add("pointer." + p.key(), mapper::Marshal(*p));
        } else {
            add(it.key(), mapper::Marshal(*it));
        }
    }
}

types::Message meetingInfo(const Map& sync) {
    return sync.empty() ? EmptyMeetingInfoReply() : Envelope("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", sync);
}

Map header(const std::string& origin, const char* kind, Target target, const std::string& leaveOut) {
    Map h = Map::object();
    h["o"] = origin;
    h["k"] = kind;
    h["t"] = std::string(TargetName(target));
    if (!leaveOut.empty()) h["l"] = leaveOut;
    return h;
}

// "<header>\n<notice>", numbered by the script that publishes it.
std::string publicationText(const Map& header, const types::Message& message) {
    std::string text = mapper::Marshal(header);
    text += '\n';
    text += *message;
    return text;
}

// {"id":"<user>","state":"enter" or "leave"} to the presenters.
types::Message connectedUser(const std::string& userId, const char* state) {
    Map payload = Map::object();
    payload["id"] = userId;
    payload["state"] = state;
    return Envelope(kConnectedUser, payload);
}

}  // namespace

SharedMeetings::SharedMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node)
    : dataset_(dataset), node_(std::move(node)) {}

std::string SharedMeetings::meetingKey(const MeetingKey& meeting) const {
    return node_->Key("vode:meeting:" + EncodeMeetingKey(meeting));
}
std::string SharedMeetings::membersKey(const MeetingKey& meeting) const {
    return node_->Key("vode:members:" + EncodeMeetingKey(meeting));
}
std::string SharedMeetings::channel(const MeetingKey& meeting) const {
    return node_->Key("vode:meeting:" + EncodeMeetingKey(meeting));
}
std::string SharedMeetings::member(const std::string& userId) const { return node_->Id() + "/" + userId; }

void SharedMeetings::Start() {
    node_->Attach(shared_from_this(), node_->Key("vode:user"),
                  &SharedMeetings::nodeGone, &SharedMeetings::reconnected, &SharedMeetings::onUserMessage);
}

void SharedMeetings::PublishLocked(const MeetingKey& meeting, Target target,
                                   const std::string& leaveOutId, const StateChange* change,
                                   const types::Message& message) {
    // The change travels with the notice: every node's copy of the view stays current.
    Map h = header(node_->Id(), "n", target, leaveOutId);
    std::string field, value;
    if (change != nullptr) {
        field = change->field;
        value = mapper::Marshal(change->value);
        h["f"] = change->field;
        h["v"] = change->value;
    }
    std::string publication = publicationText(h, message);
    node_->Script(kPublish, {meetingKey(meeting)},
                  {channel(meeting), std::move(field), std::move(value), std::move(publication)}, [](Reply) {});
}

void SharedMeetings::PublishToUser(const std::string& userId, const types::Message& message) {
    Map h = Map::object();
    h["o"] = node_->Id();
    h["u"] = userId;
    node_->Command({"PUBLISH", node_->Key("vode:user"), mapper::Marshal(h) + "\n" + *message}, [](Reply) {});
}

void SharedMeetings::onUserMessage(const std::string& message) {
    Publication p;
    if (!parse(message, false, p) || text(p.header, "o") == node_->Id()) return;
    Recipients to;
    {
        std::shared_lock lock(dataset_.Mutex);
        auto it = dataset_.Connections.find(text(p.header, "u"));
        if (it == dataset_.Connections.end()) return;
        to = it->second;
    }
    Deliver(to, types::MakeMessage(std::move(p.notice)));
}

void SharedMeetings::listen(const MeetingKey& meeting, std::function<void(bool)> confirmed) {
    std::weak_ptr<SharedMeetings> weak = shared_from_this();
    node_->Listen(
        channel(meeting),
        [weak, meeting](const std::string& message) {
            if (auto self = weak.lock()) self->onMeetingMessage(meeting, message);
        },
        std::move(confirmed));
}

void SharedMeetings::onMeetingMessage(const MeetingKey& meeting, const std::string& message) {
    Publication p;
    if (!parse(message, true, p)) {
        logger::Printf("error", "cluster: unreadable publication on meeting [{}]", meeting.Id);
        return;
    }
    if (text(p.header, "o") == node_->Id()) return;  // delivered here when it was sent
    types::Message notice = types::MakeMessage(std::move(p.notice));
    if (text(p.header, "k") == "h") {
        applyHandOver(meeting, p.seq, text(p.header, "p"), nullptr, notice);
        return;
    }
    // A target this node does not know still changes the view; it reaches nobody.
    const std::optional<Target> target = ParseTarget(text(p.header, "t"));
    Recipients to;
    {
        std::unique_lock lock(dataset_.Mutex);
        auto it = dataset_.Meetings.find(meeting);
        if (it == dataset_.Meetings.end()) return;
        Meeting& m = it->second;
        auto f = p.header.find("f");
        if (f != p.header.end() && f->is_string() && p.seq > m.ViewSeq) {
            auto v = p.header.find("v");
            ApplyChange(m, {f->get<std::string>(), v != p.header.end() ? *v : Map()});
            m.ViewSeq = p.seq;
        }
        if (target) CollectLocked(it->second, *target, text(p.header, "l"), p.seq, notice, to);
    }
    Deliver(to, notice);
}

void SharedMeetings::registerJoiner(const SessionPtr& session, const std::string& currentStatus) {
    const SessionInformation& info = sessionInformation::Of(*session);
    std::unique_lock lock(dataset_.Mutex);
    Meeting& m = MeetingOfLocked(dataset_, info, currentStatus);
    m.Joiners.push_back(Joining{session, sessionInformation::UserIdOrEmpty(info), info.Position.load(), {}});
}

// The waits of Enter and HandOver are made in plain functions: g++ 12 destroys
// a lambda made inside a co_await expression of a coroutine twice.
// A Redis that does not confirm the subscription within the heartbeat's
// lifetime counts as away: the join is answered from the local view.
asio::awaitable<bool> SharedMeetings::subscribed(const MeetingKey& meeting) {
    auto self = shared_from_this();
    return cluster::Callback<bool>([self, meeting](std::function<void(bool)> done) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto answer = [once, done = std::move(done)](bool ok) {
            if (!once->exchange(true)) done(ok);
        };
        auto timer = std::make_shared<asio::steady_timer>(self->node_->Executor(),
                                                          self->node_->Settings().heartbeatTTL);
        timer->async_wait([answer, timer](const boost::system::error_code&) { answer(false); });
        self->listen(meeting, [answer, timer](bool ok) {
            answer(ok);
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        });
    });
}

asio::awaitable<Reply> SharedMeetings::joined(const SessionPtr& session, const MeetingKey& meeting,
                                              const std::string& userId, MeetingPosition position,
                                              const std::string& currentStatus, bool subscribed) {
    auto self = shared_from_this();
    return cluster::Callback<Reply>([self, session, meeting, userId, position, currentStatus,
                            subscribed](std::function<void(Reply)> done) {
        std::unique_lock lock(self->dataset_.Mutex);
        auto it = self->dataset_.Meetings.find(meeting);
        if (!subscribed || it == self->dataset_.Meetings.end()) {
            done(Reply::Failure("not subscribed"));
            return;
        }
        const Meeting& m = it->second;
        self->node_->Script(kJoin,
                            {self->meetingKey(meeting), self->membersKey(meeting),
                             self->node_->Key("vode:node:" + self->node_->Id())},
                            {self->member(userId), std::string(PositionName(position)), m.Module, m.DataId,
                             currentStatus == "begin" ? "true" : "false", EncodeMeetingKey(meeting)},
                            std::move(done));
    });
}

asio::awaitable<Reply> SharedMeetings::handedOver(const MeetingKey& meeting, const std::string& userId,
                                                  std::string publication) {
    auto self = shared_from_this();
    return cluster::Callback<Reply>([self, meeting, userId, publication](std::function<void(Reply)> done) {
        self->node_->Script(kHandOver, {self->meetingKey(meeting), self->membersKey(meeting)},
                            {self->channel(meeting), self->member(userId), publication}, std::move(done));
    });
}

asio::awaitable<void> SharedMeetings::Enter(SessionPtr session, std::string currentStatus) {
    const SessionInformation& info = sessionInformation::Of(*session);
    const MeetingKey meeting = sessionInformation::MeetingOf(info).value_or(MeetingKey());
    const std::string userId = sessionInformation::UserIdOrEmpty(info);
    const MeetingPosition position = info.Position.load();
    // Registered as a joiner first: a leave of the last member meanwhile keeps
    // the meeting, and with it the subscription asked for here.
    registerJoiner(session, currentStatus);
    bool listening = co_await subscribed(meeting);
    Reply stored = co_await joined(session, meeting, userId, position, currentStatus, listening);
    activate(meeting, session, currentStatus, stored);
}

// The joiner becomes a member: the stored view (Redis's, or the local one when
// Redis could not be asked), then what was kept for it.
void SharedMeetings::activate(const MeetingKey& meeting, const SessionPtr& session, const std::string& status,
                              const Reply& reply) {
    std::unique_lock lock(dataset_.Mutex);
    auto it = dataset_.Meetings.find(meeting);
    if (it == dataset_.Meetings.end()) return;
    Meeting& m = it->second;
    auto j = std::find_if(m.Joiners.begin(), m.Joiners.end(), [&](const Joining& x) { return x.session == session; });
    if (j == m.Joiners.end()) return;  // closed meanwhile
    Joining joining = std::move(*j);
    m.Joiners.erase(j);
    bool alone = m.Presenters.empty() && m.Attendees.empty();
    Stored view;
    if (reply.Ok() && reply.type == Reply::Type::Array) {
        view = readStored(reply);
        // Without a presenter here, the copy changes only by numbered
        // publications: the stored view replaces it unless it is older.
        if (alone || (m.Presenters.empty() && view.seq >= m.ViewSeq)) {
            m.SyncInformation = view.sync;
            m.ViewSeq = view.seq;
        }
    } else {
        view.sync = m.SyncInformation;
    }
    (joining.position == MeetingPosition::Presenter ? m.Presenters : m.Attendees)[joining.userId] = session;
    m.SeenSeq[session.get()] = view.seq;
    m.InSession = status == "begin";
    session->Write(meetingInfo(view.sync));
    for (auto& [seq, message] : joining.queued) {
        if (seq == 0 || seq > view.seq) session->Write(message);
    }
}

void SharedMeetings::LeftLocked(const MeetingKey& meeting, const std::string& userId, MeetingPosition position,
                                bool memberGone, bool meetingGone) {
    if (meetingGone) node_->Forget(channel(meeting));
    if (!memberGone && !meetingGone) return;
    // The meeting is no longer here, so the caller's notice of an attendee's
    // departure reaches nobody: the script publishes it to the other nodes.
    std::string departure;
    if (meetingGone && memberGone && position != MeetingPosition::Presenter) {
        departure = publicationText(header(node_->Id(), "n", Target::Presenter, {}), connectedUser(userId, "leave"));
    }
    auto keep = std::to_string(node_->Settings().orphanedMeetingKeep.count());
    node_->Script(kLeave, {membersKey(meeting), meetingKey(meeting), node_->Key("vode:node:" + node_->Id())},
                  {member(userId), EncodeMeetingKey(meeting), memberGone ? "1" : "0", meetingGone ? "1" : "0",
                   std::move(keep), userId, channel(meeting), std::move(departure)},
                  [](Reply) {});
}

asio::awaitable<Error> SharedMeetings::HandOver(SessionPtr sender, std::string userId, MeetingKey meeting) {
    {
        std::shared_lock lock(dataset_.Mutex);
        if (dataset_.Meetings.find(meeting) == dataset_.Meetings.end()) {
            co_return common::ErrorWithLogf("User is not present at the meeting.");
        }
    }
    Map payload = Map::object();
    payload["presenterId"] = userId;
    types::Message announce = Envelope(kAssignPresenter, payload);
    Map h = header(node_->Id(), "h", Target::All, std::string());
    h["p"] = userId;
    std::string publication = publicationText(h, announce);
    Reply r = co_await handedOver(meeting, userId, std::move(publication));
    // Without Redis the hand-over is this node's alone, as when running alone.
    uint64_t seq = r.Ok() && r.type == Reply::Type::Integer ? static_cast<uint64_t>(r.integer) : 0;
    applyHandOver(meeting, seq, userId, sender.get(), announce);
    co_return Error{};
}

// A hand-over numbered seq (0: this node's own without Redis): applied unless a
// later one was applied already, then announced to everybody here. The
// announcement is queued under the lock: the reply to this node's own hand-over
// (on the sender's io thread) and another node's publication (on the node's
// thread) are applied one after the other, and delivered after the lock they
// could reach the members in the other order, telling them last of the one
// that lost. Queuing never blocks, and a meeting's members on one node are few.
void SharedMeetings::applyHandOver(const MeetingKey& meeting, uint64_t seq, const std::string& presenterId,
                                   Session* sender, const types::Message& announce) {
    Recipients to;
    std::unique_lock lock(dataset_.Mutex);
    auto it = dataset_.Meetings.find(meeting);
    if (it == dataset_.Meetings.end()) return;
    Meeting& m = it->second;
    if (seq != 0 && seq <= m.HandoverSeq) return;
    if (seq != 0) m.HandoverSeq = seq;
    HandOverLocked(m, sender, presenterId);
    uint64_t filter = sender != nullptr ? 0 : seq;
    CollectLocked(m, Target::All, {}, filter, announce, to);
    Deliver(to, announce);
}

bool SharedMeetings::GetSyncData(const SessionPtr& session, const MeetingKey& meeting) {
    if (!node_->Connected()) return false;
    auto self = shared_from_this();
    node_->Command({"HGETALL", meetingKey(meeting)}, [self, session, meeting](Reply r) {
        std::unique_lock lock(self->dataset_.Mutex);
        auto it = self->dataset_.Meetings.find(meeting);
        if (it == self->dataset_.Meetings.end()) return;
        Meeting& m = it->second;
        Map sync = m.SyncInformation;
        if (r.Ok() && r.type == Reply::Type::Array) {
            Stored view = readStored(r);
            sync = std::move(view.sync);
            // Older notices from other nodes are in this view: they would set it back.
            uint64_t& seen = m.SeenSeq[session.get()];
            seen = std::max(seen, view.seq);
        }
        session->Write(Envelope("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA", sync));
    });
    return true;
}

void SharedMeetings::announce(const MeetingKey& meeting, const std::string& userId, const char* state) {
    types::Message message = connectedUser(userId, state);
    Recipients to;
    {
        std::unique_lock lock(dataset_.Mutex);
        if (auto it = dataset_.Meetings.find(meeting); it != dataset_.Meetings.end()) {
            CollectLocked(it->second, Target::Presenter, {}, 0, message, to);
        }
        PublishLocked(meeting, Target::Presenter, {}, nullptr, message);
    }
    Deliver(to, message);
}

// A dead node's members leave their meetings; the departures of its attendees
// that have no connection left on another node are announced to the
// presenters, as a closed connection's are.
void SharedMeetings::nodeGone(const std::string& nodeId) {
    auto self = shared_from_this();
    auto keep = std::to_string(node_->Settings().orphanedMeetingKeep.count());
    node_->Script(kRemoveNode, {}, {node_->Key(""), nodeId, keep, "1"}, [self, nodeId](Reply r) {
        if (!r.Ok() || r.type != Reply::Type::Array || r.elements.empty()) return;
        size_t departures = 0;
        for (size_t i = 1; i + 2 < r.elements.size(); i += 3) {
            if (ParsePosition(r.elements[i + 2].text) != MeetingPosition::Attendee) continue;
            std::optional<MeetingKey> meeting = DecodeMeetingKey(r.elements[i].text);
            if (!meeting) continue;  // not written by this version: no meeting here has it
            self->announce(*meeting, r.elements[i + 1].text, "leave");
            ++departures;
        }
        logger::Printf("info", "cluster: members of node [{}] removed: {} (departures sent: {})", nodeId,
                       r.elements[0].integer, departures);
    });
}

// Redis is back (or reached for the first time): what it holds of this node is
// replaced by the local members, and a meeting that Redis lost gets the local
// view. Sent under the lock, so that no join or leave falls between.
void SharedMeetings::reconnected() {
    std::unique_lock lock(dataset_.Mutex);
    auto keep = std::to_string(node_->Settings().orphanedMeetingKeep.count());
    node_->Script(kRemoveNode, {}, {node_->Key(""), node_->Id(), keep, "0"}, [](Reply) {});
    for (auto& [key, m] : dataset_.Meetings) {
        // Publications missed meanwhile are lost, and a restarted Redis numbers
        // them from 1 again: what arrives from now on is newer than any view here.
        for (auto& [session, seen] : m.SeenSeq) seen = 0;
        m.HandoverSeq = 0;
        m.ViewSeq = 0;
        std::vector<std::string> state;
        storedFields(m, state);
        std::vector<std::string> args{EncodeMeetingKey(key), m.Presenters.empty() ? "0" : "1",
                                      std::to_string(state.size() / 2)};
        args.insert(args.end(), state.begin(), state.end());
        for (const auto& [userId, s] : m.Attendees) {
            args.push_back(member(userId));
            args.push_back(std::string(PositionName(MeetingPosition::Attendee)));
        }
        for (const auto& [userId, s] : m.Presenters) {
            args.push_back(member(userId));
            args.push_back(std::string(PositionName(MeetingPosition::Presenter)));
        }
        node_->Script(kRestore,
                      {meetingKey(key), membersKey(key), node_->Key("vode:node:" + node_->Id()),
                       node_->Key("vode:departed:" + EncodeMeetingKey(key))},
                      std::move(args), [self = shared_from_this(), key](Reply r) { self->restored(key, r); });
    }
}

// Members that another node took for gone (this node was cut off, not dead)
// are announced again to the presenters on the other nodes, as a join is.
// Those here were never told of the departure: the publication skips them.
void SharedMeetings::restored(const MeetingKey& meeting, const Reply& reply) {
    if (!reply.Ok() || reply.type != Reply::Type::Array) return;
    const std::string lead = node_->Id() + "/";
    for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
        const std::string& entry = reply.elements[i].text;
        if (!entry.starts_with(lead) || ParsePosition(reply.elements[i + 1].text) != MeetingPosition::Attendee) continue;
        types::Message message = connectedUser(entry.substr(lead.size()), "enter");
        std::unique_lock lock(dataset_.Mutex);
        PublishLocked(meeting, Target::Presenter, {}, nullptr, message);
    }
}

void ShareMeetings(Dataset& dataset, std::shared_ptr<cluster::Node> node) {
    dataset.Shared = std::make_shared<SharedMeetings>(dataset, std::move(node));
    dataset.Shared->Start();
}

}  // namespace brindle::smartviewer
