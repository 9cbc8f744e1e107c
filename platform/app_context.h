// app_context: the built-in configuration of the application (identity, the one window, the
// content security policy, what the page may call of the shell's facilities) and the embedded
// front end, built once at start-up from constants.
//
// Ownership: generate_app_context returns a value that the shell keeps for the whole run;
// it references the constant asset table. Thread safety: read-only after it is built.
#pragma once

#include "app_paths.h"
#include "asset_table.h"
#include "assets.h"

#include <set>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Facility operations of the page's bridge. Only these are granted to the window "main".
inline constexpr std::string_view EVENT_LISTEN = "plugin:event|listen";
inline constexpr std::string_view EVENT_UNLISTEN = "plugin:event|unlisten";
inline constexpr std::string_view DIALOG_OPEN = "plugin:dialog|open";
inline constexpr std::string_view FACILITY_PREFIX = "plugin:";

struct MainWindowSettings {
    std::string label { MAIN_WINDOW_LABEL };
    std::string title;   // also the embedded page's own title
    std::string url;     // the page below the application origin
    int width { 1280 };  // GTK logical pixels
    int height { 800 };
    int min_width { 1024 };
    int min_height { 600 };
    bool resizable { true };
    bool centered { true };
};

struct AppConfiguration {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    MainWindowSettings main_window;
    CspDirectives content_security_policy;
};

struct PackageIdentity {
    std::string name;
    std::string version;
    int version_major { 0 };
    int version_minor { 0 };
    int version_patch { 0 };
    std::string authors;
    std::string description;
    std::string package_name;
};

// What the page of a window may run of the shell's facilities. The program's own commands need
// no grant and never consult this.
struct FacilityAllowList {
    std::string window_label;  // the only window the grants apply to
    std::set<std::string, std::less<>> operations;

    bool allows(std::string_view window, std::string_view operation) const
    {
        return window == window_label && operations.contains(operation);
    }
};

struct AppContext {
    AppConfiguration configuration;
    PackageIdentity package;
    AssetTable const* assets { nullptr };
    FacilityAllowList permissions;
};

// The refusal text for a facility operation that the window has no grant for.
std::string permission_denied_text(std::string_view operation, std::string_view window);

// The grants of the window "main": event listen/unlisten and the file-open dialog.
FacilityAllowList main_window_grants();

// Builds the context from constants around `assets`. Has no failure of its own.
AppContext generate_app_context(AssetTable const& assets);

// "https://host[:port]" of a URL, or empty when the URL is not https.
std::string https_origin(std::string_view url);

}
