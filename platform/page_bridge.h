// page_bridge: what the page may call, the same in the window and in the headless host: the
// facility operations ("plugin:..." names: event listen/unlisten and the file-open dialog, each
// checked against the window's allow-list), the program's own commands handed on, the refusal of
// an unknown name, and the reply text {"ok":VALUE} or {"err":TEXT} that the page reads.
//
// No GTK here: the window and the headless host each inject the dialog they show.
// Thread safety: PageBridge::handle may be called from several threads at once; the grants are
// constant after construction and the listener ids come from an atomic counter.
#pragma once

#include "app_context.h"
#include "base/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// Called once with the outcome of one request; any thread.
using PageReply = std::function<void(Result<nlohmann::ordered_json>)>;
// Shows the file-open dialog with the page's options ({filters:[{name, extensions}], multiple,
// directory, title}) and calls `done` once with the choice: a path, a list of paths or null.
// `done` may run before the function returns (a dialog answered at once) or later.
using PageFileDialog
    = std::function<void(nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done)>;
// Runs one of the program's own commands. Returns false for a name no command has, without
// calling `reply`.
using OwnCommand = std::function<bool(std::string name, nlohmann::json args, PageReply reply)>;
// Takes a long reply's value text in pieces as the command writes them, before `reply` ends it
// (the command side's reply stream); any thread, one call after another.
using PagePieces = std::function<void(std::string piece)>;
// An own command given the page's way to take pieces, where its channel has one (else null).
using OwnStreamedCommand
    = std::function<bool(std::string name, nlohmann::json args, PageReply reply, PagePieces pieces)>;

class PageBridge {
public:
    PageBridge(FacilityAllowList grants, PageFileDialog dialog);

    // Answers one request of the page through `reply`, exactly once: a facility operation here,
    // any other name through `own`, or "Command {name} not found".
    void handle(std::string name, nlohmann::json args, PageReply reply, OwnCommand const& own);
    // The same, handing `pieces` on to an own command.
    void handle(
        std::string name, nlohmann::json args, PageReply reply, PagePieces pieces, OwnStreamedCommand const& own);

private:
    void run_facility(std::string const& name, nlohmann::json const& args, PageReply reply);

    FacilityAllowList const m_grants;
    PageFileDialog const m_dialog;
    std::atomic<std::int64_t> m_next_listener_id { 1 };  // the page only hands ids back to unlisten
};

// The refusal text for a name that no command has.
std::string command_not_found_text(std::string_view name);

// Appends "\"ok\":VALUE}" or "\"err\":TEXT}" to `out`, which holds the envelope's start ("{" or
// more members). A text that is not UTF-8 is written with replacement characters, never lost.
void append_reply_outcome(std::string& out, Result<nlohmann::ordered_json> const& outcome);
// {"ok":VALUE} or {"err":TEXT}.
std::string reply_envelope(Result<nlohmann::ordered_json> const& outcome);

// The text of a reply that the page takes a share at a time while the command is still writing
// it: the command's threads add the value's pieces and then the outcome, the taker takes shares.
// A share is made of whole pieces (at least one), so it ends where a piece ends: never inside a
// character or, for a list, inside an element.
// Thread safety: every member may be called from any thread.
class ReplyShares {
public:
    // A piece of the success value's text; none after the outcome.
    void add(std::string piece);
    // The outcome: the end of the value's text, or an error after it; the whole reply when no
    // piece came before it. Only the first counts.
    void end(Result<nlohmann::ordered_json> const& outcome);

    struct Share {
        std::string text;
        bool whole { false };  // the reply's whole text: its outcome came before any piece
        bool last { false };   // the reply's text ends with this share
    };
    // The first share, up to `most` bytes (more when its first piece is longer), or nothing while
    // neither a piece nor the outcome has come. A first share that is not the whole reply leaves
    // at least one piece for a later share, however soon the outcome came.
    [[nodiscard]] std::optional<Share> take_first(std::size_t most);
    // A later share, or nothing while no more text has come.
    [[nodiscard]] std::optional<Share> take(std::size_t most);

private:
    [[nodiscard]] Share take_locked(std::size_t most, std::size_t keep);

    std::mutex m_mutex;
    std::deque<std::string> m_pieces;  // come and not yet taken
    bool m_began { false };
    bool m_ended { false };
    bool m_whole { false };
};

}
