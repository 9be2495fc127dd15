// Client frames through the WebSocket dispatcher into a core that does nothing: recognition,
// every command record's reader, the error guard and the redacted log preview.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Http/WsDispatch.h"
#include "processor/IWSSession.h"
#include "tests/support/FakeProcessor.h"

namespace {

class NullSession : public IWSSession {
public:
    void write(std::string&&) override {}
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "1"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mvtest::FakeProcessor core;
    static const auto session = std::make_shared<NullSession>();
    core.record_session_calls = false;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const bool can = size > 0 && (data[0] & 1);
    Http::dispatch_ws_message(core, session, frame, false, false);
    Http::dispatch_ws_message(core, session, frame, true, can);
    return 0;
}
