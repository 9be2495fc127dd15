#include "Http/TlsHandshakes.h"

#include <algorithm>

namespace Http {

namespace {

// The counter's limits for the handshakes' bounds. A handshake that gives way is closed at once
// on its own thread and its state goes with it: its place is the newcomer's at once, so that a
// burst of newcomers is not refused while the closes it causes are under way.
Common::PlaceCounter::Limits PlacesFor(TlsHandshakes::Limits limits) {
    return {.total = std::max<std::size_t>(limits.total, 1),
            .perKey = limits.perAddress,
            .makeRoomFrom = Common::PlaceCounter::kAtTotal,
            .overrun = 1,
            .freeOnGiveWay = true};
}

}  // namespace

TlsHandshakes::Limits TlsHandshakes::For(const ConnectionLimiter::Limits& connections) {
    Limits out;
    out.total = std::clamp<std::size_t>(connections.total / 4, 1, kMaxTotal);
    out.perAddress = kMaxPerAddress;
    if (connections.perAddress != 0)
        out.perAddress = std::min(out.perAddress, connections.perAddress);
    return out;
}

TlsHandshakes::TlsHandshakes(Limits limits, const Common::TimeSource* time)
    : places_(PlacesFor(limits), time) {}

TlsHandshakes::~TlsHandshakes() = default;

TlsHandshakes& TlsHandshakes::Shared() {
    static TlsHandshakes shared(Limits{kMaxTotal, kMaxPerAddress});
    return shared;
}

void TlsHandshakes::SetLimits(Limits limits) { places_.SetLimits(PlacesFor(limits)); }

TlsHandshakes::Limits TlsHandshakes::limits() const {
    const auto places = places_.limits();
    return {places.total, places.perKey};
}

TlsHandshakes::Turn TlsHandshakes::TryBegin(const PeerKey& peer) {
    Turn turn;
    places_.TryTake(peer, turn.place_);
    return turn;
}

std::size_t TlsHandshakes::InProgress() const { return places_.Held(); }

std::uint64_t TlsHandshakes::GaveWay() const { return places_.GaveWay(); }

}  // namespace Http
