#pragma once

#include "proto/CommandType.h"
#include "proto/RendererCommand.h"

// "renderer_disconnect": stop receiving the stream of capture device device_id on the renderer SSRC
// ssrc.
namespace Proto::RENDERER_DISCONNECT {

using RendererKeys::DEVICE_ID;
using RendererKeys::SSRC;

struct Command : RendererCommand<NAME> {
    using RendererCommand::RendererCommand;
};

}  // namespace Proto::RENDERER_DISCONNECT
