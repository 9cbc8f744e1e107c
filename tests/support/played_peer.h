// played_peer: the test playing a device's peer on loopback: it accepts a real engine's dialed
// connection, answers its handshake and then reads and writes the session's frames itself.
#pragma once

#include "eventually.h"
#include "sync_devices.h"
#include "sync/wire/handshake.h"
#include "sync/wire/tcp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tarnu::test {

struct PlayedPeer {
    std::unique_ptr<wire::TcpFrameTransport> transport;
    wire::SessionKey key {};
};

// Accepts the engine's connection and answers its handshake.
inline PlayedPeer accept_engine(wire::TcpListener& listener)
{
    using namespace std::chrono_literals;
    PlayedPeer peer;
    EXPECT_TRUE(eventually([&] {
        auto accepted = listener.accept();
        if (accepted && *accepted)
            peer.transport = std::move(*accepted);
        return peer.transport != nullptr;
    }));
    if (!peer.transport)
        return peer;
    auto key = sync_test_key();
    auto session = wire::run_responder_handshake(*peer.transport, { SYNC_ORG, Bytes(16, 0x77), key });
    EXPECT_TRUE(session) << session.error();
    if (session)
        peer.key = session->session_key;
    EXPECT_TRUE(peer.transport->set_read_timeout(50ms));
    return peer;
}

// The frames the engine sent meanwhile, read without waiting long.
inline std::vector<Bytes> frames_from_engine(PlayedPeer& peer)
{
    std::vector<Bytes> frames;
    for (;;) {
        auto frame = peer.transport->read_frame();
        if (!frame || !*frame)
            return frames;
        frames.push_back(std::move(**frame));
    }
}

}
