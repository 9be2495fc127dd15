#pragma once

#include "proto/CommandType.h"
#include "proto/RendererCommand.h"

// "renderer_connect": start receiving the stream of capture device device_id with the renderer SSRC
// ssrc.
namespace Proto::RENDERER_CONNECT {

using RendererKeys::DEVICE_ID;
using RendererKeys::SSRC;

struct Command : RendererCommand<NAME> {
    using RendererCommand::RendererCommand;
};

}  // namespace Proto::RENDERER_CONNECT
