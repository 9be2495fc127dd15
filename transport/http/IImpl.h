#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Transport {

// One outbound HTTP or HTTPS connection, set up by the implementation's constructor and used
// for any number of exchanges, one at a time, from one thread. Failures are logged on "Error",
// passed to the error callback given at construction as (code, message), and a failed request
// returns the empty string.
class IImpl {
public:
    using ErrorCallback = std::function<void(int, std::string_view)>;
    // (bytes received, total bytes or 0 when unknown, percent)
    using ProgressCallback = std::function<void(uint64_t, uint64_t, int)>;

    virtual ~IImpl() = default;

    // Sends method ("POST", else GET) target with body; returns the response body. A response
    // with status 400 or above is a failure: the callback gets the status and its reason.
    virtual std::string Request(std::string_view target, std::string_view method,
                                std::string_view body) = 0;
    // As Request, with a larger body limit and progress reported while the body arrives.
    virtual std::string RequestWithProgress(std::string_view target, std::string_view method,
                                            std::string_view body, ProgressCallback progress) = 0;
    // The connection's socket is open (not: the set-up succeeded).
    virtual bool IsConnected() = 0;
    virtual void Disconnect() = 0;
    // Status code of the last complete response; 0 before the first one.
    virtual int LastStatus() const = 0;
};

}  // namespace Transport
