// The one table of the IPC commands: every area's registration function is called from here.
//
// To add an area: declare `void register_<area>_commands(Dispatcher&);` in the list below and
// call it in register_all_commands, one line each. Names must be unique across all areas
// (Dispatcher::add refuses a second registration of a name).
#include "app/ipc/command_templates.h"
#include "app/login.h"
#include "database/open.h"

#include <string>

namespace tarnu {

namespace {

// `login` runs on the async runner beside the command thread: other commands are served while
// the sign-in request is in flight. It takes no AppState slot.
void register_login_command(Dispatcher& dispatcher)
{
    dispatcher.add("login",
        plain_command(args(text("email"), text("password")),
            [](CommandCall& call, std::string const& email, std::string const& password) {
                auto const new_salt = database_file_exists(call.storage()) ? NewSalt::Never : NewSalt::WhenMissing;
                return login(call.settings(), email, password, call.context().stop, new_salt);
            }),
        Runner::Async);
}

}

void register_session_commands(Dispatcher&);
void register_enrollment_commands(Dispatcher&);
void register_debtor_commands(Dispatcher&);
void register_document_commands(Dispatcher&);
void register_relation_commands(Dispatcher&);
void register_debt_commands(Dispatcher&);
void register_communication_commands(Dispatcher&);
void register_action_commands(Dispatcher&);
void register_calendar_commands(Dispatcher&);
void register_connector_commands(Dispatcher&);
void register_sync_commands(Dispatcher&);
void register_delivery_commands(Dispatcher&);
void register_copilot_commands(Dispatcher&);

void register_all_commands(Dispatcher& dispatcher)
{
    register_login_command(dispatcher);
    register_session_commands(dispatcher);
    register_enrollment_commands(dispatcher);
    register_debtor_commands(dispatcher);
    register_document_commands(dispatcher);
    register_relation_commands(dispatcher);
    register_debt_commands(dispatcher);
    register_communication_commands(dispatcher);
    register_action_commands(dispatcher);
    register_calendar_commands(dispatcher);
    register_connector_commands(dispatcher);
    register_sync_commands(dispatcher);
    register_delivery_commands(dispatcher);
    register_copilot_commands(dispatcher);
}

}
