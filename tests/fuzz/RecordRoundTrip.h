#pragma once

// The round trip every record fuzz target checks: read the text; when the record accepts it,
// write it, read that back and write again. The first record may differ from the second (a
// default written where nothing was set, a password never written); the second and third may
// not, and, when asked, neither may the texts written from them.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fuzz {

enum class SameText { kNo, kYes };

template <typename Cmd>
void CheckRoundTrip(std::string_view input, SameText sameText = SameText::kNo) {
    Cmd first;
    try {
        if (!first.Parse(input)) return;
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    const std::string text = first.Serialize();
    if (!nlohmann::json::accept(text)) std::abort();  // we wrote something that is not JSON
    Cmd second;
    if (!second.Parse(text)) std::abort();  // an error escaping here ends the run too
    Cmd third;
    if (!third.Parse(second.Serialize())) std::abort();
    if (!(second == third)) std::abort();
    if (sameText == SameText::kYes && second.Serialize() != text) std::abort();
}

}  // namespace fuzz
