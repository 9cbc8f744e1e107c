#include "settings_store.h"

#include "app_paths.h"

#include "base/files.h"
#include "base/stack_wipe.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnu {

using Clock = std::chrono::steady_clock;

struct SettingsStore::State {
    std::filesystem::path file;
    std::chrono::milliseconds save_delay;
    std::vector<std::string> write_once_keys;

    // Lock order: save_mutex before mutex. save_mutex serializes whole saves so an older
    // snapshot can never be renamed over a newer one.
    std::mutex save_mutex;
    mutable std::mutex mutex;  // everything below
    nlohmann::json values = nlohmann::json::object();
    // Sets (a value) and removals (nullopt) since the last save: what a save writes over the disk.
    SettingsChanges changes;
    bool unparsable_file = false;             // the file on disk read but did not parse: set it aside first
    std::optional<std::string> read_failure;  // the file could not be read at the last attempt
    std::optional<Clock::time_point> pending_save;
    std::condition_variable_any wake;
    std::jthread saver;  // its stop request ends the wait for the next save

    // Writes the pending changes with `extra` on top. When it fails, the pending changes stay
    // pending and `extra` is dropped: neither the file nor `values` take it.
    Result<void> save(SettingsChanges const& extra = {});
    void run_saver(std::stop_token stop);
    bool write_once(std::string const& key) const
    {
        return std::find(write_once_keys.begin(), write_once_keys.end(), key) != write_once_keys.end();
    }
    // Applies `pending` to `target`; a write-once key already in `target` stays as it is.
    void apply(SettingsChanges const& pending, nlohmann::json& target) const
    {
        for (auto const& [key, value] : pending) {
            if (write_once(key) && target.contains(key))
                continue;
            if (value)
                target[key] = *value;
            else
                target.erase(key);
        }
    }
};

namespace {

enum class LoadOutcome { Missing, Loaded, Unparsable, ReadFailed };

struct Loaded {
    LoadOutcome outcome;
    std::error_code cause;  // LoadOutcome::ReadFailed
};

// Refuses nesting deeper than MAX_SETTINGS_DEPTH before the tree is built: a deep tree would
// overflow the stack when it is written again.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++m_depth <= MAX_SETTINGS_DEPTH; }
    bool key(string_t&) override { return true; }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return ++m_depth <= MAX_SETTINGS_DEPTH; }
    bool end_array() override
    {
        --m_depth;
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    std::size_t m_depth { 0 };
};

// What stands in the file's place rather than a failure to read it: set aside like bad content.
bool is_wrong_kind(std::error_code const& code)
{
    return code == file_error::not_regular || code == std::errc::is_a_directory || code == std::errc::file_too_large;
}

Loaded load_file(std::filesystem::path const& file, nlohmann::json& values)
{
    // A regular file only, opened without blocking: a FIFO put in its place cannot hold the start-up.
    auto text = read_text_file(file, { .max_bytes = MAX_SETTINGS_FILE_BYTES, .kind = Kind::RegularOnly });
    if (!text) {
        auto const& code = text.error();
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            return { LoadOutcome::Missing, {} };
        // An open or a read that fails says nothing about the content: the salt may be in there.
        return is_wrong_kind(code) ? Loaded { LoadOutcome::Unparsable, {} } : Loaded { LoadOutcome::ReadFailed, code };
    }
    DepthCheck depth;
    if (!nlohmann::json::sax_parse(*text, &depth))
        return { LoadOutcome::Unparsable, {} };
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return { LoadOutcome::Unparsable, {} };
    values = std::move(parsed);
    return { LoadOutcome::Loaded, {} };
}

std::string read_failure_text(std::filesystem::path const& file, std::error_code const& cause)
{
    return fmt::format("Failed to read {}: {}", file.string(), cause.message());
}

// After a save that failed: when the file already holds `written` (only the directory sync
// failed, after the rename), it goes back to `previous` (no file when nullopt), so that a
// restart finds what the failed save left in memory. The restore's own directory sync may fail
// too: what counts here is its rename.
void put_back_after_failed_save(
    std::filesystem::path const& file, std::string_view written, std::optional<std::string> const& previous)
{
    auto const holds = [&](std::string_view expected) {
        auto now = read_text_file(file, { .max_bytes = MAX_SETTINGS_FILE_BYTES, .kind = Kind::RegularOnly });
        return now && *now == expected;
    };
    if (!holds(written))
        return;
    bool restored = false;
    if (previous) {
        (void)write_private_file_atomically(file, *previous);
        restored = holds(*previous);
    } else {
        restored = ::unlink(file.c_str()) == 0;
    }
    if (!restored)
        std::fprintf(stderr, "%s: could not be put back after a failed save\n", file.string().c_str());
}

// Removes the temporary files (write_private_file_atomically's "<name>.tmp-XXXXXX") that saves
// cut off by the end of the process left beside the file. Only the first open of a run does this,
// under the data directory's lock, so no save of ours is writing one.
void remove_abandoned_temporaries(std::filesystem::path const& file)
{
    std::string const prefix = file.filename().string() + ".tmp-";
    std::error_code error;
    std::filesystem::directory_iterator entries(file.parent_path(), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        auto const name = entries->path().filename().string();
        bool const generated = name.size() == prefix.size() + 6 && name.starts_with(prefix)
            && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                [](unsigned char c) { return std::isalnum(c) != 0; });
        std::error_code ignored;
        if (generated && entries->is_regular_file(ignored))
            std::filesystem::remove(entries->path(), ignored);
    }
}

std::string corrupt_suffix()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

// Moves an unreadable settings file out of the way under a name that is not yet taken.
Result<void> set_aside(std::filesystem::path const& file)
{
    struct stat info { };
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT)
        return {};  // already gone: nothing to keep
    std::string base = fmt::format("{}.corrupt-{}", file.string(), corrupt_suffix());
    std::string target = base;
    for (int attempt = 1; ::access(target.c_str(), F_OK) == 0; ++attempt)
        target = fmt::format("{}-{}", base, attempt);
    if (::rename(file.c_str(), target.c_str()) != 0)
        return fail(
            fmt::format("Failed to move aside unreadable settings file {}: {}", file.string(), std::strerror(errno)));
    std::fprintf(
        stderr, "settings: %s could not be read as settings; moved aside to %s\n", file.c_str(), target.c_str());
    return {};
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<SettingsStore>> stores;
    bool exit_hook_installed = false;
};

// Deliberately never destroyed: the exit save runs from atexit, after static destructors may
// have started.
Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

}

Result<void> SettingsStore::State::save(SettingsChanges const& extra)
{
    std::lock_guard save_lock(save_mutex);
    SettingsChanges taken;
    bool set_aside_first = false;
    {
        std::lock_guard lock(mutex);
        pending_save.reset();
        taken.swap(changes);
        set_aside_first = unparsable_file;
    }
    // A failed save keeps its changes for the next one (newer changes of the same key win).
    auto const keep_for_later = [&] {
        std::lock_guard lock(mutex);
        for (auto& [key, value] : taken)
            changes.try_emplace(key, std::move(value));
    };

    if (auto made = ensure_private_directory(file.parent_path()); !made) {
        keep_for_later();
        return made;
    }
    nlohmann::json on_disk;
    auto const loaded = load_file(file, on_disk);
    if (loaded.outcome == LoadOutcome::ReadFailed) {
        keep_for_later();
        auto text = read_failure_text(file, loaded.cause);
        std::lock_guard lock(mutex);
        read_failure = text;
        return fail(std::move(text));
    }
    if (set_aside_first || loaded.outcome == LoadOutcome::Unparsable) {
        if (auto moved = set_aside(file); !moved) {
            keep_for_later();
            return moved;
        }
        std::lock_guard lock(mutex);
        unparsable_file = false;
    }
    nlohmann::json merged;
    std::optional<std::string> previous_text;  // what the file holds now, as a save writes it
    if (loaded.outcome == LoadOutcome::Loaded) {
        previous_text = on_disk.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        merged = std::move(on_disk);
        apply(taken, merged);
    } else {
        std::lock_guard lock(mutex);
        merged = values;
    }
    apply(extra, merged);
    auto const text = merged.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto written = write_private_file_atomically(file, text); !written) {
        keep_for_later();
        // The file must not say what this failed save says was not made.
        put_back_after_failed_save(file, text, previous_text);
        return written;
    }
    std::lock_guard lock(mutex);
    read_failure.reset();
    values = std::move(merged);
    apply(changes, values);  // made while this save ran: still to be written
    return {};
}

void SettingsStore::State::run_saver(std::stop_token stop)
{
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
        if (!pending_save) {
            wake.wait(lock, stop, [this] { return pending_save.has_value(); });
            continue;
        }
        auto const due = pending_save;
        wake.wait_until(lock, stop, *due, [this, due] { return pending_save != due; });
        if (stop.stop_requested() || !pending_save || Clock::now() < *pending_save)
            continue;
        lock.unlock();
        (void)save();  // automatic saves report nothing
        wipe_stack_and_registers();  // a save carries the session
        lock.lock();
    }
}

SettingsStore::SettingsStore(std::filesystem::path file, SettingsStoreOptions options)
    : m_state(std::make_unique<State>())
{
    m_state->file = std::move(file);
    m_state->save_delay = options.save_delay;
    m_state->write_once_keys = std::move(options.write_once_keys);
    remove_abandoned_temporaries(m_state->file);
    auto const loaded = load_file(m_state->file, m_state->values);
    m_state->unparsable_file = loaded.outcome == LoadOutcome::Unparsable;
    if (loaded.outcome == LoadOutcome::ReadFailed)
        m_state->read_failure = read_failure_text(m_state->file, loaded.cause);
    m_state->saver = std::jthread([state = m_state.get()](std::stop_token stop) { state->run_saver(std::move(stop)); });
}

SettingsStore::~SettingsStore()
{
    bool pending = false;
    {
        std::lock_guard lock(m_state->mutex);
        pending = m_state->pending_save.has_value();
    }
    if (pending)
        (void)m_state->save();
    m_state->saver.request_stop();
    m_state->saver.join();
}

std::shared_ptr<SettingsStore> SettingsStore::open(std::filesystem::path const& file, SettingsStoreOptions options)
{
    auto key = std::filesystem::absolute(file).lexically_normal();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto existing = reg.stores[key.string()].lock())
        return existing;
    std::shared_ptr<SettingsStore> store(new SettingsStore(key, options));
    reg.stores[key.string()] = store;
    if (!reg.exit_hook_installed) {
        reg.exit_hook_installed = true;
        std::atexit(save_all_stores);
    }
    return store;
}

Result<std::shared_ptr<SettingsStore>> SettingsStore::open_default()
{
    auto dir = TRY(app_data_dir());
    return open(dir / SETTINGS_FILE_NAME);
}

std::optional<nlohmann::json> SettingsStore::get(std::string const& key) const
{
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->values.find(key);
    if (found == m_state->values.end())
        return std::nullopt;
    return *found;
}

void SettingsStore::set(std::string const& key, nlohmann::json value)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->changes[key] = value;
        m_state->values[key] = std::move(value);
        m_state->pending_save = Clock::now() + m_state->save_delay;
    }
    m_state->wake.notify_all();
}

bool SettingsStore::remove(std::string const& key)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->values.erase(key) == 0)
            return false;
        m_state->changes[key] = std::nullopt;
        m_state->pending_save = Clock::now() + m_state->save_delay;
    }
    m_state->wake.notify_all();
    return true;
}

Result<void> SettingsStore::save() { return m_state->save(); }

Result<void> SettingsStore::save_with(SettingsChanges const& changes) { return m_state->save(changes); }

std::optional<std::string> SettingsStore::read_failure() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->read_failure;
}

std::filesystem::path const& SettingsStore::path() const { return m_state->file; }

void save_all_stores()
{
    std::vector<std::shared_ptr<SettingsStore>> open_stores;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        for (auto it = reg.stores.begin(); it != reg.stores.end();) {
            if (auto store = it->second.lock()) {
                open_stores.push_back(std::move(store));
                ++it;
            } else {
                it = reg.stores.erase(it);
            }
        }
    }
    for (auto const& store : open_stores)
        (void)store->save();
}

}
