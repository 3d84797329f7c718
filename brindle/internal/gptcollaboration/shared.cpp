#include "brindle/internal/gptcollaboration/shared.hpp"

#include <mutex>

#include "brindle/internal/common/digest.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::gptcollaboration {
using cluster::Reply;

namespace {

// KEYS: session, node's sessions. ARGV: "<node>/<user>", session digest,
// '1' listed or '0' left, '1' when the node has no page of the session left.
constexpr const char* kPage = R"(
if ARGV[3] == '1' then
  redis.call('HSET', KEYS[1], ARGV[1], '1')
  redis.call('SADD', KEYS[2], ARGV[2])
else
  redis.call('HDEL', KEYS[1], ARGV[1])
  if ARGV[4] == '1' then redis.call('SREM', KEYS[2], ARGV[2]) end
end
return 1
)";

// KEYS: session. ARGV: channel, origin, the user found at the origin, '1' when
// one was found there, notice. The origin's user, else the first user that
// any node has a page of the session for; nobody: nothing is published.
constexpr const char* kPublish = R"(
local user = nil
if ARGV[4] == '1' then
  user = ARGV[3]
else
  for _, f in ipairs(redis.call('HKEYS', KEYS[1])) do
    local u = string.sub(f, string.find(f, '/', 1, true) + 1)
    if user == nil or u < user then user = u end
  end
end
if user == nil then return 0 end
redis.call('PUBLISH', ARGV[1], cjson.encode({o = ARGV[2], u = user, d = ARGV[4]}) .. '\n' .. ARGV[5])
return 1
)";

// KEYS: the node's sessions, its heartbeat. ARGV: prefix, node id, '1' for a
// claim by another node (nothing happens while the heartbeat is there again),
// then session digest and user pairs. Takes the node's entries out of every
// session it had, then lists the given ones (none for a dead node). Returns how
// many entries were taken out. The sessions' keys are built from the digests
// in KEYS[1]: which sessions they are is known only inside the script.
constexpr const char* kReplaceNode = R"(
if ARGV[3] == '1' and redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
local lead = ARGV[2] .. '/'
local removed = 0
for _, d in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local key = ARGV[1] .. 'gpt:session:' .. d
  for _, f in ipairs(redis.call('HKEYS', key)) do
    if string.sub(f, 1, #lead) == lead then
      redis.call('HDEL', key, f)
      removed = removed + 1
    end
  end
end
redis.call('DEL', KEYS[1])
for i = 4, #ARGV, 2 do
  redis.call('HSET', ARGV[1] .. 'gpt:session:' .. ARGV[i], lead .. ARGV[i + 1], '1')
  redis.call('SADD', KEYS[1], ARGV[i])
end
return removed
)";

}  // namespace

SharedPages::SharedPages(Dataset& dataset, std::shared_ptr<cluster::Node> node)
    : dataset_(dataset), node_(std::move(node)) {}

std::string SharedPages::sessionKey(const std::string& digest) const { return node_->Key("gpt:session:" + digest); }

void SharedPages::Start() {
    node_->Attach(shared_from_this(), node_->Key("gpt:user"),
                  &SharedPages::nodeGone, &SharedPages::reconnected, &SharedPages::onUserMessage);
}

void SharedPages::PageLocked(const std::string& sessionID, const std::string& userID, bool listed,
                             bool sessionGone) {
    std::string digest = common::Sha256Hex(sessionID);
    node_->Script(kPage, {sessionKey(digest), node_->Key("gpt:node:" + node_->Id())},
                  {node_->Id() + "/" + userID, digest, listed ? "1" : "0", sessionGone ? "1" : "0"}, [](Reply) {});
}

Error SharedPages::Send(const std::string& sessionID, const std::optional<std::string>& localUser,
                        const std::vector<SessionPtr>& pages, const brindle::types::Message& notice,
                        Error localErr) {
    std::vector<std::string> args{node_->Key("gpt:user"), node_->Id(), localUser.value_or(std::string()),
                                  localUser ? "1" : "0", *notice};
    const std::string key = sessionKey(common::Sha256Hex(sessionID));
    {
        std::lock_guard order(sendOrder_);
        node_->Script(kPublish, {key}, std::move(args), [](Reply) {});
        for (const auto& session : pages) session->Write(notice);
    }
    if (localErr && node_->Connected()) return {};
    return localErr;
}

void SharedPages::onUserMessage(const std::string& message) {
    auto nl = message.find('\n');
    if (nl == std::string::npos) return;
    auto [header, err] = mapper::Unmarshal(std::string_view(message).substr(0, nl));
    if (err || !header.is_object()) {
        logger::Printf("error", "cluster: unreadable publication on the assistant channel");
        return;
    }
    // The origin told its own pages of that user when it sent the notice.
    auto field = [&header](std::string_view key) { return mapper::GetStringFromMap(key, header).value; };
    if (field("o") == node_->Id() && field("d") == "1") return;
    std::vector<SessionPtr> pages;
    {
        std::shared_lock lock(dataset_.Mutex);
        auto it = dataset_.Connections.find(field("u"));
        if (it == dataset_.Connections.end()) return;
        pages = it->second;
    }
    auto notice = brindle::types::MakeMessage(message.substr(nl + 1));
    for (const auto& session : pages) session->Write(notice);
}

// The keys kReplaceNode takes for a node, its heartbeat key among them.
std::vector<std::string> SharedPages::replaceKeys(const std::string& nodeId) const {
    return {node_->Key("gpt:node:" + nodeId), node_->HeartbeatKey(nodeId)};
}

void SharedPages::nodeGone(const std::string& nodeId) {
    node_->Script(kReplaceNode, replaceKeys(nodeId), {node_->Key(""), nodeId, nodeId == node_->Id() ? "0" : "1"},
                  [nodeId](Reply r) {
        if (!r.Ok() || r.integer == 0) return;
        logger::Printf("info", "cluster: assistant pages of node [{}] removed: {}", nodeId, r.integer);
    });
}

// Redis is back (or reached for the first time): what it holds of this node's
// pages is replaced by the pages listed here. Sent under the lock, so that no
// page's own registration falls between.
void SharedPages::reconnected() {
    std::vector<std::string> args{node_->Key(""), node_->Id(), "0"};
    std::shared_lock lock(dataset_.Mutex);
    for (const auto& [sessionID, users] : dataset_.UsersBySession) {
        const std::string digest = common::Sha256Hex(sessionID);
        for (const auto& [userID, count] : users) {
            args.push_back(digest);
            args.push_back(userID);
        }
    }
    node_->Script(kReplaceNode, replaceKeys(node_->Id()), std::move(args), [](Reply) {});
}

void SharePages(Dataset& dataset, std::shared_ptr<cluster::Node> node) {
    dataset.Shared = std::make_shared<SharedPages>(dataset, std::move(node));
    dataset.Shared->Start();
}

}  // namespace brindle::gptcollaboration
