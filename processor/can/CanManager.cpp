// The link side of the worker-node manager: settings, opening and closing links, hello,
// heartbeats and job reports. The job side is in CanJobs.cpp.
#include "processor/can/CanManager.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "common/Crypto.h"
#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "processor/IWSSession.h"
#include "processor/can/CanText.h"
#include "security/Fail2Ban.h"

namespace Processor {

namespace S = Common::Settings;
using nlohmann::json;

namespace {

// Announced to the node as heartbeat_ms in hello_ok: 10000 ms, one heartbeat every ten seconds.
constexpr int64_t kHeartbeatIntervalMs = 10000;
// Shared by the ban check and the failure count, so that refused tokens count towards the same
// entry that is looked up.
constexpr auto kBanEntry = Security::InterfaceType::Mesh;

// Outside texts a node introduces itself with; longer ones refuse the hello.
constexpr size_t kMaxIdBytes = 256;
// Entries beyond this are dropped; unlike an overlong id, they do not refuse the hello.
constexpr size_t kMaxCapabilities = 64;
// A heartbeat's "load"/"rtc" kept for the statistics; a larger one is not kept.
constexpr size_t kMaxHeartbeatBytes = 16 * 1024;
// The statistics document ({"nodes": [{"heartbeat": kept}]}) holds it three levels down and is
// read back through the outside-input reader; a deeper one is not kept either.
constexpr size_t kMaxHeartbeatDepth = Common::kMaxJsonDepth - 3;

// Forgiving by design of its loop: a missing or non-array list gives no capabilities, and entries
// that are not strings or are too long are skipped without counting. Of 70 good entries the first
// 64 are kept.
std::vector<std::string> Capabilities(const json& message) {
    std::vector<std::string> caps;
    const auto it = message.find("capabilities");
    if (it == message.end() || !it->is_array()) return caps;
    for (const json& e : *it) {
        if (!e.is_string()) continue;
        const auto& text = e.get_ref<const std::string&>();
        if (text.size() > kMaxIdBytes) continue;
        caps.push_back(text);
        if (caps.size() == kMaxCapabilities) break;
    }
    return caps;
}

// The result may point into `text`, so use it only while that string lives, as within one log
// call.
const char* Dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

}  // namespace

CanManager::CanManager() : CanManager([] { return std::chrono::system_clock::now(); }) {}

// Link times, heartbeat times and server_time in replies are all taken from this clock, so a
// caller that passes its own controls them together.
CanManager::CanManager(Clock clock) : clock_(std::move(clock)) {}

CanManager::~CanManager() = default;

// ---- settings ----

std::string CanManager::ConfiguredToken() const { return Common::Read(S::kCanServiceToken); }

// Without a token no link could ever be trusted, so the network stays off.
bool CanManager::IsEnabled() const { return !ConfiguredToken().empty(); }

// Without a ban list nobody counts as banned.
bool CanManager::IsBanned(const Session& session) const {
    return bans_ != nullptr && bans_->CheckBanned(session->client_ip(), kBanEntry);
}

void CanManager::CountRefusedToken(const Session& session) const {
    if (bans_ != nullptr) bans_->AddFail(session->client_ip(), kBanEntry);
}

// The empty check comes first because an unset token would otherwise equal an empty one and let it
// through. The comparison takes constant time, so its duration does not tell how much of a guess
// was right.
bool CanManager::CheckToken(std::string_view token) const {
    const std::string expected = ConfiguredToken();
    return !expected.empty() && Common::ConstantTimeEqual(expected, token);
}

// Negative settings are read as 0 in this and the following getters. For the job, RTC job and
// statistics limits, 0 switches the limit off.
int CanManager::MaxJobs() const { return std::max(0, Common::Read(S::kCanMaxJobs)); }
int CanManager::MaxStatsJobs() const { return std::max(0, Common::Read(S::kCanMaxStatsJobs)); }
int CanManager::MaxEventsPerJob() const {
    return std::max(0, Common::Read(S::kCanMaxEventsPerJob));
}
int CanManager::FinishedJobTtl() const {
    return std::max(0, Common::Read(S::kCanFinishedJobTtlSec));
}
int CanManager::PendingJobTtl() const {
    return std::max(0, Common::Read(S::kCanPendingJobTtlSec));
}
int CanManager::MaxRtcJobs() const { return std::max(0, Common::Read(S::kCanMaxRtcJobs)); }

int64_t CanManager::NowMs() const { return CanText::UnixMs(clock_()); }

// ---- callbacks ----

void CanManager::SetJobEventObserver(JobEventObserver observer) {
    std::lock_guard lock(mutex_);
    jobEvent_ = std::move(observer);
}

// Links copy the handler under mutex_ and call the copy after unlocking. The handler may therefore
// call back into the manager, and a replaced one can still get a call that was already under way.
void CanManager::SetNodeClosedHandler(NodeClosedHandler handler) {
    std::lock_guard lock(mutex_);
    nodeClosed_ = std::move(handler);
}

void CanManager::SetNodeRegisteredHandler(NodeRegisteredHandler handler) {
    std::lock_guard lock(mutex_);
    nodeRegistered_ = std::move(handler);
}

// ---- replies ----

void CanManager::SendError(const Session& session, std::string_view code,
                           std::string_view message, bool closeAfter) const {
    json reply = {{"code", code}, {"message", message}, {"server_time", NowMs()},
                  {"type", "error"}};
    // The error is written before the close, so that the peer can learn the reason. Callers here
    // release mutex_ first.
    session->write(CanText::Dump(reply));
    if (closeAfter) session->close();
}

// Runs under mutex_, which lets HandleHello fix its place ahead of the dispatch.
void CanManager::SendHelloOkLocked(const Node& node) const {
    json reply = {{"heartbeat_ms", kHeartbeatIntervalMs},
                  {"node_id", node.node_id},
                  {"role", node.role},
                  {"server_time", NowMs()},
                  {"type", "hello_ok"}};
    node.session->write(CanText::Dump(reply));
}

// ---- the link ----

void CanManager::Open(const Session& session, std::string_view token) {
    // A link that is refused here is closed without getting a record, so a later Close for it
    // finds nothing to do.
    if (!IsEnabled()) {
        SendError(session, "can_disabled", "CAN is disabled", true);
        return;
    }
    if (IsBanned(session)) {
        SendError(session, "banned", "Address is banned", true);
        return;
    }
    // A link without a valid token is recorded too, as unauthorized. That gives its hello a record
    // to work on; any other valid message drops it in Message.
    Node node;
    node.session = session;
    const bool authorized = CheckToken(token);
    // No token in the upgrade is no guess: the hello may bring one.
    if (!authorized && !token.empty()) CountRefusedToken(session);
    node.authorized = authorized;
    node.connected_at = node.last_seen = clock_();
    {
        std::lock_guard lock(mutex_);
        nodes_[session] = std::move(node);
    }
    // The token of the upgrade proved the node; a later hello may prove it instead.
    if (authorized) session->logged_on();
    Common::GetLogger(Common::kSystemLogger)
        ->info("CAN session opened (authorized: {}, client_socket: {}:{})",
               authorized ? "Y" : "N", session->client_ip(), session->client_port());
}

// Text that is no JSON object, or has no type, is answered but leaves the link open and touches no
// record, so it does not count in messages_in.
void CanManager::Message(const Session& session, std::string_view text) {
    json message;
    if (!Common::ParseJson(text, message) || !message.is_object()) {
        SendError(session, "bad_json", "Invalid CAN JSON message", false);
        return;
    }
    const std::string type = CanText::Text(message, "type");
    if (type.empty()) {
        SendError(session, "bad_message", "CAN message type is required", false);
        return;
    }
    // Looked up before mutex_ is taken, so the ban list is not consulted under the lock; only a
    // hello needs the answer.
    const bool banned = type == "hello" && IsBanned(session);
    // A unique_lock, because the handlers below get it by reference and release it themselves
    // before they write errors or run callbacks.
    std::unique_lock lock(mutex_);
    const auto it = nodes_.find(session);
    if (it == nodes_.end()) {
        lock.unlock();
        SendError(session, "unknown_session", "CAN session is not registered", true);
        return;
    }
    // Valid only while mutex_ is held and the record is not dropped; another thread could erase it
    // after an unlock.
    Node& node = it->second;
    ++node.messages_in;
    node.last_seen = clock_();
    if (type == "hello") {
        HandleHello(lock, session, node, message, banned);
        return;
    }
    if (!node.authorized) {
        // The link is closed for it, so its record goes now rather than at the close.
        const Dropped dropped = DropNodeLocked(it, "can_node_closed");
        lock.unlock();
        // Runs after the unlock because it may call the node-closed handler. The later Close finds
        // no record and returns, so that handler is not called twice for this link.
        AfterDrop(dropped, false);
        SendError(session, "unauthorized", "CAN hello/auth is required", true);
        return;
    }
    if (type == "heartbeat") {
        HandleHeartbeat(lock, session, node, message);
    } else if (type == "job_ack" || type == "job_event" || type == "error") {
        HandleReport(lock, session, node, type, message);
    } else {
        lock.unlock();
        SendError(session, "unknown_type", "Unknown CAN message type", false);
    }
}

// Entered with mutex_ held and left with it released on every path. After DropNodeLocked the
// `node` reference is dead, so the refusal branches use only the session and their own copies.
void CanManager::HandleHello(std::unique_lock<std::mutex>& lock, const Session& session,
                             Node& node, const json& message, bool banned) {
    const auto self = nodes_.find(session);
    const std::string token = CanText::Text(message, "token");
    // A link already authorized, by its upgrade token or an earlier hello, needs no token here. A
    // ban is checked even then.
    if (banned || (!node.authorized && !CheckToken(token))) {
        const Dropped dropped = DropNodeLocked(self, "can_node_closed");
        lock.unlock();
        AfterDrop(dropped, false);
        if (banned) {
            SendError(session, "banned", "Address is banned", true);
            return;
        }
        // A hello without a token is refused but not counted as a guess, the same rule as in Open.
        // A banned address has already returned and adds no further failure.
        if (!token.empty()) CountRefusedToken(session);
        SendError(session, "unauthorized", "Invalid CAN service token", true);
        return;
    }
    const std::string nodeId = CanText::Text(message, "node_id");
    const std::string role = CanText::Text(message, "role");
    const std::string version = CanText::Text(message, "version");
    // The version may be empty but not overlong: 256 bytes pass, 257 refuse the hello.
    if (nodeId.empty() || role.empty() || nodeId.size() > kMaxIdBytes ||
        role.size() > kMaxIdBytes || version.size() > kMaxIdBytes) {
        // Refused: nothing of this link stays registered, not even an earlier hello.
        const Dropped dropped = DropNodeLocked(self, "can_node_closed");
        lock.unlock();
        AfterDrop(dropped, false);
        SendError(session, "bad_hello", "CAN hello requires node_id and role", true);
        return;
    }
    node.authorized = true;
    session->logged_on();  // only marks the session; never calls back
    // A session that was registered as a control node becomes an ordinary one by its hello, and
    // can then be replaced by a duplicate.
    node.control = false;
    node.node_id = nodeId;
    node.role = role;
    node.version = version;
    node.capabilities = Capabilities(message);
    // The list and both handlers are copied now because they are used after the unlock, when the
    // record may already be gone.
    const std::vector<std::string> caps = node.capabilities;
    const NodeRegisteredHandler registered = nodeRegistered_;
    const NodeClosedHandler closed = nodeClosed_;
    auto& system = *Common::GetLogger(Common::kSystemLogger);
    auto& error = *Common::GetLogger(Common::kErrorLogger);
    system.info("CAN node registered (node_id: {}, role: {}, capabilities: {}, client_socket: {}:{})",
                nodeId, role, caps.size(), session->client_ip(), session->client_port());

    std::vector<Session> replaced;
    // Drops older links with the same node_id and role, so that a reconnecting node takes over
    // from its stale link. This session, control nodes and links with another role stay.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const Node& other = it->second;
        if (it->first == session || other.control || other.node_id != nodeId ||
            other.role != role) {
            ++it;
            continue;
        }
        const size_t failed = FailAssignedJobsLocked(nodeId, "can_duplicate_node_replaced");
        if (failed > 0) {
            error.warn("CAN duplicate node jobs failed (node_id: {}, role: {}, jobs: {})", nodeId,
                       role, failed);
        }
        // The session is saved before the erase destroys its key; erase returns the next iterator,
        // so this branch must not advance it again.
        replaced.push_back(it->first);
        it = nodes_.erase(it);
    }
    // Written before the dispatch, so the node gets its hello_ok ahead of any job sent to it. The
    // older links are already out of nodes_ by then.
    SendHelloOkLocked(nodes_.at(session));
    DispatchPendingLocked();
    lock.unlock();

    // Callbacks and closes wait for the unlock. Each old link is reported closed before the new
    // one is reported registered; in the other order a listener keyed by node_id and role could
    // discard the new node.
    for (const Session& old : replaced) {
        error.warn(
            "CAN duplicate node replaced (node_id: {}, role: {}, old_socket: {}:{}, new_socket: "
            "{}:{})",
            nodeId, role, old->client_ip(), old->client_port(), session->client_ip(),
            session->client_port());
        if (closed) closed(nodeId, role);
        // The record is already gone, so a Close that follows from this returns early and reports
        // nothing twice.
        old->close();
    }
    if (registered) registered(nodeId, role, caps);
}

void CanManager::HandleHeartbeat(std::unique_lock<std::mutex>& lock, const Session& session,
                                 Node& node, const json& message) {
    ++node.events_in;
    node.last_heartbeat_ms = NowMs();
    // Only "load" and "rtc" are kept, and each heartbeat replaces the last: one with neither key
    // clears what was stored.
    json kept = json::object();
    for (const char* key : {"load", "rtc"}) {
        if (const auto it = message.find(key); it != message.end()) kept[key] = *it;
    }
    node.heartbeat = kept.empty() ? std::string() : CanText::Dump(kept);
    // Exactly 16384 bytes are kept and one more is not. A heartbeat that is not kept still counts
    // and is still answered.
    if (node.heartbeat.size() > kMaxHeartbeatBytes ||
        Common::FindExcessNesting(node.heartbeat, kMaxHeartbeatDepth) != 0) {
        node.heartbeat.clear();
    }
    // Built before the unlock because `node` must not be read after it; the reply then carries the
    // same time as the record.
    const json reply = {{"server_time", node.last_heartbeat_ms}, {"type", "heartbeat_ok"}};
    lock.unlock();
    session->write(CanText::Dump(reply));
}

// May be called for a link that was refused, dropped or replaced before: without a record it does
// nothing.
void CanManager::Close(const Session& session) {
    std::unique_lock lock(mutex_);
    const auto it = nodes_.find(session);
    if (it == nodes_.end()) return;
    const Dropped dropped = DropNodeLocked(it, "can_node_closed");
    lock.unlock();
    AfterDrop(dropped, true);
}

// Needs mutex_ held and ends the life of `it`. What AfterDrop needs is copied out before the
// erase, and pending jobs are dispatched only after it, so the departing node is no longer in
// nodes_ when they look for one.
CanManager::Dropped CanManager::DropNodeLocked(std::map<Session, Node>::iterator it,
                                               const std::string& reason) {
    Dropped dropped;
    dropped.session = it->first;
    dropped.node_id = it->second.node_id;
    dropped.role = it->second.role;
    dropped.failed = FailAssignedJobsLocked(dropped.node_id, reason);
    dropped.closed = nodeClosed_;
    nodes_.erase(it);
    if (dropped.failed > 0) DispatchPendingLocked();
    return dropped;
}

// Call without mutex_, since it runs the node-closed handler. Only Close asks for the session log
// line.
void CanManager::AfterDrop(const Dropped& dropped, bool closeLog) const {
    const auto& s = dropped.session;
    if (closeLog) {
        Common::GetLogger(Common::kSystemLogger)
            ->info("CAN session closed (node_id: {}, role: {}, client_socket: {}:{})",
                   Dash(dropped.node_id), Dash(dropped.role), s->client_ip(), s->client_port());
    }
    if (dropped.failed > 0) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("CAN node active jobs failed on close (node_id: {}, role: {}, jobs: {})",
                   dropped.node_id, dropped.role, dropped.failed);
    }
    // A link that ended before a successful hello has no node_id and was not reported as
    // registered, so its end is not reported either.
    if (dropped.closed && !dropped.node_id.empty()) dropped.closed(dropped.node_id, dropped.role);
}

// Takes no token and authorizes the node at once, so the caller must have admitted the session
// itself. An overlong version or capability list is cut here, not refused. It sends no hello_ok
// and does not call the node-registered handler.
void CanManager::RegisterControlNode(const Session& session, const std::string& nodeId,
                                     const std::string& version,
                                     std::vector<std::string> capabilities) {
    if (!IsEnabled() || nodeId.empty()) return;
    Node node;
    node.session = session;
    node.authorized = true;
    node.control = true;
    node.node_id = nodeId;
    node.role = CanText::kBrowserRole;
    node.version = version.substr(0, kMaxIdBytes);
    if (capabilities.size() > kMaxCapabilities) capabilities.resize(kMaxCapabilities);
    node.capabilities = std::move(capabilities);
    node.connected_at = node.last_seen = clock_();
    // Counted before the node is moved into the table, because the log line comes after that.
    const size_t count = node.capabilities.size();
    {
        std::lock_guard lock(mutex_);
        nodes_[session] = std::move(node);
        DispatchPendingLocked();
    }
    Common::GetLogger(Common::kSystemLogger)
        ->info("CAN control node registered (node_id: {}, role: {}, capabilities: {}, "
               "client_socket: {}:{})",
               nodeId, CanText::kBrowserRole, count, session->client_ip(), session->client_port());
}

// ---- queries ----

bool CanManager::HasNode(std::string_view role, std::string_view capability) const {
    return !ListNodes(role, capability).empty();
}

bool CanManager::HasIdleNode(std::string_view role, std::string_view capability) const {
    // Must come before the lock: ListNodes takes mutex_ itself, and a std::mutex cannot be locked
    // twice by one thread.
    const std::vector<NodeInfo> nodes = ListNodes(role, capability);
    std::lock_guard lock(mutex_);
    const std::set<std::string> busy = BusyNodesLocked();
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const NodeInfo& n) { return busy.count(n.node_id) == 0; });
}

// An empty role or capability matches any node. The entries are copies, usable after the lock is
// released.
std::vector<CanManager::NodeInfo> CanManager::ListNodes(std::string_view role,
                                                        std::string_view capability) const {
    std::vector<NodeInfo> out;
    std::lock_guard lock(mutex_);
    for (const auto& [session, n] : nodes_) {
        // Links that have not completed a hello are left out, as they cannot be addressed by id.
        if (!n.authorized || n.node_id.empty()) continue;
        if (!role.empty() && n.role != role) continue;
        if (!capability.empty() &&
            std::find(n.capabilities.begin(), n.capabilities.end(), capability) ==
                n.capabilities.end()) {
            continue;
        }
        out.push_back({n.node_id, n.role, n.version, n.capabilities, n.messages_in, n.events_in});
    }
    return out;
}

// Counts recorded links, including those still without a hello, so it can exceed the length of
// ListNodes.
size_t CanManager::NodeCount() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

// Includes finished jobs that have not been pruned yet.
size_t CanManager::JobCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace Processor
