/*
 * Maps the two fields of a renderer command to and from a named JSON frame, with the wire name
 * supplied as a template argument.
 */
#include "proto/RendererCommand.h"

#include "proto/CmdRendererConnect.h"
#include "proto/CmdRendererDisconnect.h"
#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto {

template <const std::string_view& Name>
std::string RendererCommand<Name>::Serialize() const {
    return JsonWriter::Frame(Name, [this](JsonWriter& w) {
        w.Number(RendererKeys::DEVICE_ID, device_id);
        w.Number(RendererKeys::SSRC, ssrc);
    });
}

template <const std::string_view& Name>
bool RendererCommand<Name>::Parse(std::string_view frame) {
    return ParseObjectFrame(Name, frame, [this](const JsonObject& body) {
        Read(body, RendererKeys::DEVICE_ID, device_id);
        Read(body, RendererKeys::SSRC, ssrc);
    });
}

// The member bodies are defined in this source file, so each wire name needs an instantiation here
// for other sources to link against.
template struct RendererCommand<RENDERER_CONNECT::NAME>;
template struct RendererCommand<RENDERER_DISCONNECT::NAME>;

}  // namespace Proto
