#include "processor/logon/SessionTokens.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "common/Crypto.h"
#include "common/Random.h"

namespace Processor::SessionTokens {
namespace {

struct Issued {
    // Digests, not the tokens: what is kept after a session ended can open nothing.
    const std::string key = Common::RandomBytes(32);
    std::shared_mutex mutex;
    std::unordered_set<std::string> digests;  // guarded by mutex
    std::deque<std::string> order;            // guarded by mutex; oldest first
};

Issued& Shared() {
    static Issued issued;
    return issued;
}

}  // namespace

void Remember(std::string_view token) {
    if (token.empty()) return;
    Issued& issued = Shared();
    std::string digest = Common::HmacSha256(issued.key, token);
    if (digest.empty()) return;  // no MAC: the token is not kept, and later counts as a guess
    const std::unique_lock lock(issued.mutex);
    if (!issued.digests.insert(digest).second) return;
    issued.order.push_back(std::move(digest));
    if (issued.order.size() > kCapacity) {
        issued.digests.erase(issued.order.front());
        issued.order.pop_front();
    }
}

bool WasIssued(std::string_view token) {
    if (token.empty()) return false;
    Issued& issued = Shared();
    const std::string digest = Common::HmacSha256(issued.key, token);
    if (digest.empty()) return false;
    const std::shared_lock lock(issued.mutex);
    return issued.digests.count(digest) != 0;
}

}  // namespace Processor::SessionTokens
