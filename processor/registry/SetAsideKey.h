#pragma once

#include <string>
#include <string_view>

namespace Processor {

// The key under which what the conferences that held a tag left in the stores (chat, recordings,
// their objects, a partner room) is kept once it is set aside: the tag, "#" and 16 random hex
// digits. "#" is no tag character, so no conference can ever hold the key and no client can name
// it. Any thread.
std::string SetAsideKey(std::string_view tag);

}  // namespace Processor
