// page_dialogs: the page's dialogs: its alert() and confirm() as the application's own dialogs
// (titled with the application's name, modal over its window; WebKit's own are titled with the
// page's address), and the native file-open dialog. Main loop only.
#pragma once

#include "base/result.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace tarnu {

// Shows the alerts and confirmations of `view`'s page as dialogs titled `*title`, modal over the
// window `*parent` holds when one opens (none while it is null). Both must outlive the view. The
// page waits until its dialog goes; one closed without an answer (or with the window) is a cancel.
void show_script_dialogs(WebKitWebView* view, GtkWidget* const* parent, std::string const* title);

// Shows the file-open dialog ({title, filters:[{name, extensions}], multiple, directory}) modal
// over `parent` (may be null) and calls `done` once, from the main loop, with the choice: a path,
// a list of paths (multiple) or null (cancelled).
void show_file_dialog(
    GtkWidget* parent, nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done);

}
