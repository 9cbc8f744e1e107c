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

}
