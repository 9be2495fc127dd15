#pragma once

#include <string>

namespace Processor {

// A static file as the HTTP layer sends it.
struct StaticContent {
    std::string body;
    std::string content_type = "text/html;charset=utf-8";
    std::string cache_control = "no-store, no-cache, must-revalidate";
};

}  // namespace Processor
