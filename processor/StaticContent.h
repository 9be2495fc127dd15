#pragma once

#include <string>

namespace Processor {

// A static file as the HTTP layer sends it. found is false when the file was missing or
// empty; body then holds the 404 page and the reply's status must be 404.
struct StaticContent {
    std::string body;
    std::string content_type = "text/html;charset=utf-8";
    std::string cache_control = "no-store, no-cache, must-revalidate";
    bool found = false;
};

}  // namespace Processor
