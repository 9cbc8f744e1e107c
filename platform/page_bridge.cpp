#include "page_bridge.h"

#include "json/json_text.h"

#include <fmt/format.h>

namespace tarnu {

PageBridge::PageBridge(FacilityAllowList grants, PageFileDialog dialog)
    : m_grants(std::move(grants))
    , m_dialog(std::move(dialog))
{
}

void PageBridge::handle(std::string name, nlohmann::json args, PageReply reply, OwnCommand const& own)
{
    handle(std::move(name), std::move(args), std::move(reply), nullptr,
        [&own](std::string own_name, nlohmann::json own_args, PageReply own_reply, PagePieces) {
            return own && own(std::move(own_name), std::move(own_args), std::move(own_reply));
        });
}

void PageBridge::handle(
    std::string name, nlohmann::json args, PageReply reply, PagePieces pieces, OwnStreamedCommand const& own)
{
    if (name.starts_with(FACILITY_PREFIX)) {
        if (!m_grants.allows(MAIN_WINDOW_LABEL, name)) {
            reply(fail(permission_denied_text(name, MAIN_WINDOW_LABEL)));
            return;
        }
        run_facility(name, args, std::move(reply));
        return;
    }
    if (!own || !own(name, std::move(args), reply, std::move(pieces)))
        reply(fail(command_not_found_text(name)));
}

void PageBridge::run_facility(std::string const& name, nlohmann::json const& args, PageReply reply)
{
    if (name == EVENT_LISTEN) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply(fail(fmt::format("invalid args `event` for command `{}`: expected a text", name)));
            return;
        }
        reply(nlohmann::ordered_json(m_next_listener_id.fetch_add(1)));
        return;
    }
    if (name == EVENT_UNLISTEN) {
        if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_integer()) {
            reply(fail(fmt::format("invalid args `eventId` for command `{}`: expected a number", name)));
            return;
        }
        // Events go to every page handler of their name; an id names nothing to release here.
        reply(nlohmann::ordered_json(nullptr));
        return;
    }
    if (name == DIALOG_OPEN) {
        m_dialog(args, [reply = std::move(reply)](Result<nlohmann::json> choice) {
            if (!choice)
                reply(fail(choice.error()));
            else
                reply(nlohmann::ordered_json(*choice));
        });
        return;
    }
    reply(fail(permission_denied_text(name, MAIN_WINDOW_LABEL)));
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void append_reply_outcome(std::string& out, Result<nlohmann::ordered_json> const& outcome)
{
    // A list's text is copied once, into a buffer of its size.
    if (outcome && outcome->is_binary())
        out.reserve(out.size() + outcome->get_binary().size() + 8);
    if (outcome) {
        out += "\"ok\":";
        append_json_text(out, *outcome);
    } else {
        out += "\"err\":";
        append_json_string(out, outcome.error());
    }
    out += '}';
}

std::string reply_envelope(Result<nlohmann::ordered_json> const& outcome)
{
    std::string out = "{";
    append_reply_outcome(out, outcome);
    return out;
}

void ReplyShares::add(std::string piece)
{
    std::lock_guard const lock(m_mutex);
    if (m_ended || piece.empty())
        return;
    if (!m_began) {
        m_began = true;
        piece.insert(0, "{\"ok\":");
    }
    m_pieces.push_back(std::move(piece));
}

void ReplyShares::end(Result<nlohmann::ordered_json> const& outcome)
{
    std::lock_guard const lock(m_mutex);
    if (m_ended)
        return;
    m_ended = true;
    if (!m_began) {
        m_whole = true;
        m_pieces.push_back(reply_envelope(outcome));
        return;
    }
    std::string tail;
    if (outcome) {
        tail = "}";
    } else {
        // The pieces before make a whole value; the error after it says the reply failed.
        tail = ",\"err\":";
        append_json_string(tail, outcome.error());
        tail += '}';
    }
    // Joined to the last piece not yet taken: the close of a list and the end of the reply go
    // together, so a share never ends between them.
    if (m_pieces.empty())
        m_pieces.push_back(std::move(tail));
    else
        m_pieces.back() += tail;
}

std::optional<ReplyShares::Share> ReplyShares::take_first(std::size_t most)
{
    std::lock_guard const lock(m_mutex);
    if (m_pieces.empty())
        return std::nullopt;
    if (m_whole) {
        Share share = take_locked(SIZE_MAX, 0);
        share.whole = true;
        return share;
    }
    // With the outcome in, the last piece waits for the page's request for more, whose answer
    // must not be empty (the answer for a reply that is no longer held).
    if (m_ended && m_pieces.size() < 2) {
        // One piece holds the whole text: split off its last character (the reply's closing
        // brace, never part of a longer character).
        std::string& only = m_pieces.front();
        std::string rest(1, only.back());
        only.pop_back();
        m_pieces.push_back(std::move(rest));
    }
    return take_locked(most, m_ended ? 1 : 0);
}

std::optional<ReplyShares::Share> ReplyShares::take(std::size_t most)
{
    std::lock_guard const lock(m_mutex);
    if (m_pieces.empty())
        return std::nullopt;
    return take_locked(most, 0);
}

// Whole pieces from the front, up to `most` bytes (at least one), leaving `keep` behind.
ReplyShares::Share ReplyShares::take_locked(std::size_t most, std::size_t keep)
{
    std::size_t count = 0;
    std::size_t size = 0;
    while (count + keep < m_pieces.size() && (count == 0 || size + m_pieces[count].size() <= most))
        size += m_pieces[count++].size();
    Share share;
    if (count == 1) {
        share.text = std::move(m_pieces.front());
    } else {
        share.text.reserve(size);
        for (std::size_t i = 0; i < count; ++i)
            share.text += m_pieces[i];
    }
    m_pieces.erase(m_pieces.begin(), m_pieces.begin() + static_cast<std::ptrdiff_t>(count));
    share.last = m_ended && m_pieces.empty();
    return share;
}

}
