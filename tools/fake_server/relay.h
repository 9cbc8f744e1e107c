// relay: the fake server's front door. One loopback port takes every connection: a WebSocket
// upgrade to "/api/sync/relay" joins the relay, anything else is passed byte for byte to the
// HTTP routes (served by httplib on an internal port), so one base URL serves both, as the
// real server does.
//
// The relay: each side sends {"type":"open","jwt":..,"wireDeviceId":..} (the dialing side
// adds "targetWireDeviceId"); a valid token gets {"type":"open-ok"}. A listening side waits; a
// dialing side is paired with the waiting listener of the same organization whose id is its
// target, both get {"type":"paired"}, and binary messages are forwarded unchanged. A dialing
// side with no such listener, or a bad token, gets {"type":"error",...} and is closed. When
// one side of a pair goes, the other is closed.
// Thread safety: everything runs on the front door's own thread; FakeState guards itself.
#pragma once

#include "server.h"

#include <cstdint>
#include <memory>

namespace tarnu::fake {

class FrontDoor {
public:
    // Listens on 127.0.0.1:port (0: a free one) and forwards plain HTTP to 127.0.0.1:http_port.
    // Null when the port cannot be bound.
    static std::unique_ptr<FrontDoor> start(std::uint16_t port, std::uint16_t http_port, FakeState&);
    ~FrontDoor();

    std::uint16_t port() const;

private:
    FrontDoor() = default;
    struct State;
    std::unique_ptr<State> m_state;
};

}
