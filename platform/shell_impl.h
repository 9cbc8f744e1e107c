// shell_impl: the window's state, shared by the files that each do one of the shell's jobs:
// shell.cpp (main loop, window and web view), page_scheme.cpp (the application's own origin and
// its assets) and page_ipc.cpp (the page's requests and the events to it). The page's dialogs
// (page_dialogs.h) need none of it. Private to platform/.
//
// Threads: every member is touched on the main loop only, except `running` (any thread) and the
// upload workers' writes into an upload's text (see PendingUpload).
#pragma once

#include "page_bridge.h"
#include "shell.h"
#include "upload_channel.h"
#include "upload_parts.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnu {

struct BodyTask;
struct IpcBody;
struct PiecedReply;

struct Shell::Impl {
    AppContext context;
    ShellOptions options;
    InvokeHandler invoke_handler;
    std::optional<PageBridge> bridge;  // made in create(), with the window's file dialog

    WebKitWebContext* web_context { nullptr };
    WebKitUserContentManager* content_manager { nullptr };
    GtkWidget* window { nullptr };    // weak: cleared when destroyed
    GtkWidget* web_view { nullptr };  // weak: cleared when destroyed
    bool window_created { false };    // the window "main" is made once per run
    std::atomic<bool> running { false };
    std::thread::id main_thread;  // where create() ran: GTK's thread

    std::function<Result<void>()> ready;
    std::optional<std::string> ready_error;

    // Window and web view (shell.cpp).
    void create_main_window();
    bool page_is_ours() const;

    // The application's own origin (page_scheme.cpp).
    void register_scheme();
    void serve(WebKitURISchemeRequest* request);

    // The page's requests (page_ipc.cpp).
    void register_message_handler();
    void watch_user_messages(WebKitWebView* view);
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void dispatch(Result<nlohmann::json> parsed, ShellReply reply, PagePieces pieces = nullptr);
    void more_of_reply(JSCValue* message, WebKitScriptMessageReply* reply);
    void serve_ipc(WebKitURISchemeRequest* request);
    void read_posted(WebKitURISchemeRequest* request, BodyTask* job, std::optional<UploadPart> part);
    void posted_read(
        WebKitURISchemeRequest* request, std::optional<UploadPart> const& part, std::unique_ptr<IpcBody> body);
    void open_upload_channel(WebKitUserMessage* message);

    // Uploads whose parts are still coming, by the page's id. Main loop only; the workers write
    // into `text` at the parts' places.
    struct PendingUpload {
        std::shared_ptr<UploadBuffer> upload;
        std::size_t parts { 0 };
        std::vector<std::pair<std::size_t, std::size_t>> received;  // (at, size) of each part in
        std::vector<bool> seen;                                     // by part index
        std::uint64_t order { 0 };                                  // the oldest is dropped first
    };
    std::map<std::string, PendingUpload> uploads;
    std::uint64_t next_upload_order { 0 };

    // Replies the page takes in pieces, by id, from the first piece to the last (page_ipc.cpp).
    std::map<std::uint64_t, std::shared_ptr<PiecedReply>> pieced_replies;
    std::uint64_t next_pieced_reply { 1 };
    std::uint64_t open_pieced_reply(std::shared_ptr<PiecedReply> reply);
    void drop_pieced_replies();
    UploadChannel upload_channel;
};

}
