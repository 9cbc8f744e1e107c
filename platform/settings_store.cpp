#include "settings_store.h"

#include "app_paths.h"

#include "base/files.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnu {

using Clock = std::chrono::steady_clock;

struct SettingsStore::State {
    std::filesystem::path file;
    std::chrono::milliseconds save_delay;

    // Lock order: save_mutex before mutex. save_mutex serializes whole saves so an older
    // snapshot can never be renamed over a newer one.
    std::mutex save_mutex;
    mutable std::mutex mutex;  // everything below
    nlohmann::json values = nlohmann::json::object();
    bool unreadable_file = false;  // the file on disk could not be loaded: set it aside first
    std::optional<Clock::time_point> pending_save;
    bool stopping = false;
    std::condition_variable wake;
    std::thread saver;

    Result<void> save();
    void run_saver();
};

namespace {

enum class LoadOutcome { Missing, Loaded, Unreadable };

LoadOutcome load_file(std::filesystem::path const& file, nlohmann::json& values)
{
    auto text = read_text_file(file);
    if (!text) {
        auto const code = text.error();
        bool const missing = code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
        // Anything else (e.g. a directory where the file should be) is kept and set aside.
        return missing ? LoadOutcome::Missing : LoadOutcome::Unreadable;
    }
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return LoadOutcome::Unreadable;
    values = std::move(parsed);
    return LoadOutcome::Loaded;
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
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT)
        return {};  // already gone: nothing to keep
    std::string base = fmt::format("{}.corrupt-{}", file.string(), corrupt_suffix());
    std::string target = base;
    for (int attempt = 1; ::access(target.c_str(), F_OK) == 0; ++attempt)
        target = fmt::format("{}-{}", base, attempt);
    if (::rename(file.c_str(), target.c_str()) != 0)
        return fail(fmt::format("Failed to move aside unreadable settings file {}: {}", file.string(), std::strerror(errno)));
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

Result<void> SettingsStore::State::save()
{
    std::lock_guard save_lock(save_mutex);
    std::string text;
    bool set_aside_first = false;
    {
        std::lock_guard lock(mutex);
        pending_save.reset();
        text = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        set_aside_first = unreadable_file;
    }
    TRY(ensure_private_directory(file.parent_path()));
    if (set_aside_first) {
        TRY(set_aside(file));
        std::lock_guard lock(mutex);
        unreadable_file = false;
    }
    return write_private_file_atomically(file, text);
}

void SettingsStore::State::run_saver()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (!pending_save) {
            wake.wait(lock);
            continue;
        }
        wake.wait_until(lock, *pending_save);
        if (stopping || !pending_save || Clock::now() < *pending_save)
            continue;
        lock.unlock();
        (void)save();  // automatic saves report nothing
        lock.lock();
    }
}

SettingsStore::SettingsStore(std::filesystem::path file, SettingsStoreOptions options)
    : m_state(std::make_unique<State>())
{
    m_state->file = std::move(file);
    m_state->save_delay = options.save_delay;
    m_state->unreadable_file = load_file(m_state->file, m_state->values) == LoadOutcome::Unreadable;
    m_state->saver = std::thread([state = m_state.get()] { state->run_saver(); });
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
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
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
        m_state->pending_save = Clock::now() + m_state->save_delay;
    }
    m_state->wake.notify_all();
    return true;
}

Result<void> SettingsStore::save()
{
    return m_state->save();
}

std::filesystem::path const& SettingsStore::path() const
{
    return m_state->file;
}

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
