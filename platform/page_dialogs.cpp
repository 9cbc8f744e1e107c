/*
 * Puts up two kinds of GTK dialog for a web page: message boxes for its script alerts and
 * confirmations, and the native file chooser. Nothing here blocks: each dialog is shown, control
 * goes back to the main loop, and the answer comes later through the dialog's "response" signal.
 * What must outlast the opening call is attached to the dialog object as data, so it is released
 * together with the dialog. For a script dialog that release is also what lets the page go on,
 * while the file chooser reports through a callback before it is released.
 */
#include "page_dialogs.h"

#include <string>

namespace tarnu {

namespace {

// Where a script dialog goes: read when one opens, as the window may come and go.
struct ScriptDialogOwner {
    GtkWidget* const* parent;
    std::string const* title;
};

// Only a confirmation stores an answer, and only OK counts as yes; Cancel or closing the dialog
// gives false.
void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data)
{
    auto* request = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(request) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(request, response == GTK_RESPONSE_OK);
    // Must come after the answer is set: destroying the dialog releases its data, and that closes
    // the request.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The page's alert and confirm as the application's own dialogs, titled with its name, modal
// over the window (WebKit's own is titled with the page's address). The page waits until the
// dialog goes; one closed without an answer (or with the window) is a cancel.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data)
{
    auto const* owner = static_cast<ScriptDialogOwner const*>(data);
    auto const type = webkit_script_dialog_get_dialog_type(request);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;  // the page asks for no other kind
    bool const confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    char const* message = webkit_script_dialog_get_message(request);
    // "%s": the page's text is shown as it is, never read as markup or a format.
    GtkWidget* dialog = gtk_message_dialog_new(*owner->parent ? GTK_WINDOW(*owner->parent) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        message ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), owner->title->c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The extra reference keeps the request open after the signal handler returns. The release
    // function runs however the dialog ends, even when it is destroyed with its parent and no
    // response arrives, so the page is not left waiting.
    g_object_set_data_full(
        G_OBJECT(dialog), "tarnu-script-dialog", webkit_script_dialog_ref(request), [](gpointer held) {
            auto* answered = static_cast<WebKitScriptDialog*>(held);
            webkit_script_dialog_close(answered);
            webkit_script_dialog_unref(answered);
        });
    g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), request);
    gtk_widget_show(dialog);
    // TRUE tells WebKit the dialog is handled, so it shows none of its own.
    return TRUE;
}

}

void show_script_dialogs(WebKitWebView* view, GtkWidget* const* parent, std::string const* title)
{
    // The owner struct belongs to the signal connection and is deleted with it.
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(on_script_dialog), new ScriptDialogOwner { parent, title },
        [](gpointer data, GClosure*) { delete static_cast<ScriptDialogOwner*>(data); }, GConnectFlags(0));
}

void show_file_dialog(
    GtkWidget* parent, nlohmann::json const& options, std::function<void(Result<nlohmann::json>)> done)
{
    // Only a JSON true switches an option on; a missing key, another type such as "true" in
    // quotes, or options that are no object count as false.
    auto flag = [&](char const* key) {
        return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
    };
    bool const directory = flag("directory");
    bool const multiple = flag("multiple");
    std::string title = directory ? "Select Folder" : "Open File";
    if (options.is_object() && options.contains("title") && options["title"].is_string())
        title = options["title"].get<std::string>();

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent ? GTK_WINDOW(parent) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (auto const& filter : options["filters"]) {
            // A malformed filter is skipped and the others still apply.
            if (!filter.is_object() || !filter.contains("extensions") || !filter["extensions"].is_array())
                continue;
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            std::string name
                = filter.contains("name") && filter["name"].is_string() ? filter["name"].get<std::string>() : "";
            gtk_file_filter_set_name(gtk_filter, name.c_str());
            for (auto const& extension : filter["extensions"]) {
                if (!extension.is_string())
                    continue;
                std::string const text = extension.get<std::string>();
                // Handled apart because the loop below would turn it into "*.[*]", which matches
                // only names ending in ".*".
                if (text == "*") {
                    gtk_file_filter_add_pattern(gtk_filter, "*");
                    continue;
                }
                // GTK 3 patterns are case-sensitive; build a bracket pattern so ".TARNU" matches too.
                std::string pattern = "*.";
                for (char c : text) {
                    // For example "Mp3" becomes "*.[mM][pP]3". Pattern characters are bracketed to
                    // stand for themselves, and bytes outside ASCII letters pass through
                    // unchanged.
                    char const lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
                    if (lower != upper)
                        pattern += std::string("[") + lower + upper + "]";
                    else if (c == '*' || c == '?' || c == '[' || c == ']')
                        pattern += std::string("[") + c + "]";
                    else
                        pattern += c;
                }
                gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
        }
    }

    // On the heap because the response comes after this function has returned; the dialog's data
    // owns it.
    auto* callback = new std::function<void(Result<nlohmann::json>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(dialog), "tarnu-done", callback,
        [](gpointer data) { delete static_cast<std::function<void(Result<nlohmann::json>)>*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer) {
        auto* done = static_cast<std::function<void(Result<nlohmann::json>)>*>(
            g_object_get_data(G_OBJECT(native), "tarnu-done"));
        // Stays null for any response other than accept, which is how a cancel is reported.
        nlohmann::json choice = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
            // With multiple selection on, even a single file is reported as a list of one.
            if (gtk_file_chooser_get_select_multiple(chooser)) {
                choice = nlohmann::json::array();
                GSList* files = gtk_file_chooser_get_filenames(chooser);
                for (GSList* item = files; item; item = item->next) {
                    choice.push_back(static_cast<char*>(item->data));
                    g_free(item->data);
                }
                g_slist_free(files);
            } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
                choice = file;
                g_free(file);
            }
        }
        (*done)(std::move(choice));
        // Drops the reference held since creation, and the callback is deleted with the dialog, so
        // this has to follow the call to it.
        g_object_unref(native);
    }),
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}
