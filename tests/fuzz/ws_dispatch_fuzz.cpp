// Client frames through the WebSocket dispatcher into a core that does nothing: recognition,
// every command record's reader, the error guard and the redacted log preview.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Http/WsDispatch.h"
#include "tests/support/FakeProcessor.h"
#include "tests/support/RecordingSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static mvtest::FakeProcessor core;
    static const auto session = std::make_shared<mvtest::RecordingSession>(
        mvtest::SessionOptions{.port = "1", .record = false});
    core.record_session_calls = false;
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const bool can = size > 0 && (data[0] & 1);
    Http::dispatch_ws_message(core, session, frame, false, false);
    Http::dispatch_ws_message(core, session, frame, true, can);
    return 0;
}
