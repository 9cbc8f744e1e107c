// shell: the GTK main loop, the window "main" with its WebKitGTK web view, the embedded front end
// served as the application's own origin, the page's IPC channel, events to the page, the
// native file-open dialog, and the page's alerts and confirmations as the application's own
// dialogs (titled with the window's title, modal over it). Each job has its file: shell.cpp (main
// loop, window, web view), page_scheme (the origin and its assets), page_ipc.cpp (the page's
// requests, events to it) and page_dialogs; the state they share is in shell_impl.h.
//
// The page calls window.webkit.messageHandlers.tarnu.postMessage({cmd, args}); the returned
// promise resolves to {"ok": value} or {"err": text}. With {cmd, args, pieces: true} a long reply
// comes in pieces as the command writes it: the first answer is "\x1e", an id, a line break and
// the text so far, and each tarnuMore.postMessage(id) answers "\x1e" and more of it, or the rest
// once the reply is complete (an empty text for an id the window does not hold). Names starting with "plugin:" are facility
// operations, checked against the window's allow-list; every other name goes to the invoke
// handler, both by the page bridge (page_bridge.h) that the headless host answers with too. Large
// requests (a document's bytes) are POSTed as the same JSON text to the page's own address
// tarnu://localhost/ipc, whole or in parts side by side (?upload=&part=&parts=&at=&size=;
// the part that completes the text gets the reply, the others 202), answered with the same reply
// text; a request over 64 MiB is refused (413). Where the page's process has loaded the upload
// channel's extension (web-extensions/ beside the executable), the page writes the parts there
// with __tarnuSendPart(query, bytes) and posts ?upload=<id>&commit for the reply (see
// upload_channel.h). Events reach the page as window.__tarnuEvent(name, payload).
//
// Threads: create(), run() and everything that touches GTK run on the main thread. emit(),
// post(), open_file_dialog() and the reply functions handed to the invoke handler may be called
// from any thread; they post to the main loop and never wait for the page.
// Lifetime: one Shell per process, alive until the process ends.
#pragma once

#include "app_context.h"
#include "base/result.h"
#include "page_bridge.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarnu {

struct ShellOptions {
    // Lets WebKitWebDriver drive the window (WebKit's automation). Only for tests.
    bool automation { false };
};

// Called once with the outcome of one own command; any thread. Dropping it without a call
// replies an internal error, so the page's promise never hangs.
using ShellReply = PageReply;
// Handles one own command of the page. Returns false for a name no command has; the shell then
// replies "Command {name} not found". A page that takes long replies in pieces hands `pieces`.
using InvokeHandler = OwnStreamedCommand;

class Shell {
public:
    // Initialises GTK and the web context (the custom scheme, the IPC handler). Fails when there
    // is no display.
    [[nodiscard]] static Result<std::unique_ptr<Shell>> create(AppContext context, ShellOptions options);
    ~Shell();
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    void set_invoke_handler(InvokeHandler handler);

    // Runs the main loop. When it is ready the window "main" is created and loads the page, then
    // `ready` runs (before any page request is handled); an error from it is returned at once.
    // Returns when the last window has closed.
    [[nodiscard]] Result<void> run(std::function<Result<void>()> ready);

    // Delivers an event to the page. Any thread; does not wait.
    void emit(std::string name, nlohmann::json payload);

    // Shows the file-open dialog ({filters:[{name, extensions}], multiple, directory}) and waits
    // for the choice: a path, a list of paths (multiple) or null. Any thread but the main one,
    // where it runs the dialog modally.
    [[nodiscard]] Result<nlohmann::json> open_file_dialog(nlohmann::json const& options);

    // Runs `task` on the main loop. Any thread; does not wait.
    static void post(std::function<void()> task);

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
