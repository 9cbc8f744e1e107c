// host: what the headless host adds around the application core: the page bridge (the window's
// own, platform/page_bridge.h, with the file-open dialog answered from the environment), the
// test-only commands, and the JSON texts of replies and events.
//
// Thread safety: Host::handle may be called from any thread; replies come on the command
// thread, the async runner or the calling thread.
#pragma once

#include "app/application.h"
#include "platform/page_bridge.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::headless {

class Host {
public:
    explicit Host(Application& app);

    // Routes one request of the page: facility operations ("plugin:...") here, everything else
    // to the application; an unknown command is replied "Command {name} not found". `reply` is
    // called exactly once. With a stream, a long reply may go out through it first
    // (app/ipc/reply_stream.h).
    void handle(
        std::string command, nlohmann::json args, ReplyCallback reply, std::shared_ptr<ReplyStream> stream = nullptr);

private:
    Application& m_app;
    PageBridge m_bridge;  // its dialog is the application's (install_test_dialog)
};

// Answers the file-open dialog with TARNU_TEST_DIALOG_PATH, or null (cancelled) when unset.
void install_test_dialog(Application&);

// With TARNU_TEST_HOOKS=1 only: `__test_emit` (args `event` text, `payload` any; emits from a
// thread of its own, like the sync engine does) and `__test_panic_in_connection` (throws while
// holding the `connection` slot), `__test_seed_connector` (writes a connector row as a received
// connector event would).
bool test_hooks_enabled();
void register_test_hooks(Dispatcher&);

// The top-level "id" of a request text that did not parse as a whole: the first "id" member
// when the text up to its value is a well-formed object start and the value is a number, a
// string, true, false or null. nullopt otherwise (the reply then carries "id":null).
std::optional<nlohmann::json> scan_request_id(std::string_view text);

// {"id":ID,"ok":VALUE} or {"id":ID,"err":TEXT}, compact, no line break.
std::string reply_line(nlohmann::json const& id, Result<Reply> const& outcome);
// {"event":NAME} with ,"payload":VALUE when the payload is not null (IfPresent) or always.
enum class EventPayload { IfPresent, Always };
std::string event_text(std::string const& name, nlohmann::json const& payload, EventPayload = EventPayload::IfPresent);

}
