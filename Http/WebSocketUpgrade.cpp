// make_websocket_session is defined with the sessions, in Http/WsSession.cpp.
#include "Http/WebSocketUpgrade.h"
