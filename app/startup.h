// startup: the program's entry. Generates the built-in context on an 8 MiB start-up thread,
// keeps one process per data directory (a second launch on it hands over and ends), builds the shell, creates the window "main" and, once it exists,
// the application core (data directories, settings, commands) behind the page's IPC.
//
// Threads: run_app runs on the process's main thread and returns only when the last window has
// closed. Exit statuses: 0 normally and for a second launch (handed to the running instance);
// 101 when start-up fails (the reason goes to standard error).
#pragma once

#include "app/application.h"
#include "base/result.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnu {

inline constexpr int STARTUP_FAILURE_STATUS = 101;
inline constexpr std::size_t STARTUP_THREAD_STACK_BYTES = 8 * 1024 * 1024;

// Command-line flags of the window application.
struct StartupOptions {
    // Allows WebKitWebDriver to drive the window and adds the test command
    // "automation_emit_event" ({name, payload}: emits that event from the command thread).
    bool automation { false };
};

StartupOptions parse_startup_options(int argc, char** argv);

// The whole run; the return value is the process's exit status.
int run_app(int argc, char** argv);

// The setup hook: resolves the data directory, builds StoragePaths and creates
// <data>/data/files/debtors (0700), then opens the core around them. Errors:
// "Failed to resolve app data dir: {cause}", or "Failed to create the application data
// directories: Failed to create debtor files directory: {os text}".
[[nodiscard]] Result<std::unique_ptr<Application>> setup_app();

// A later launch's arguments and working directory reach the running instance here; they are
// ignored on purpose (the running window is neither raised nor changed).
void on_second_instance(std::vector<std::string> const& args, std::string const& cwd);

}
