#include "database/commit_signal.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace tarnu {

namespace {

// SQLite's own default for the automatic checkpoint.
constexpr int AUTOCHECKPOINT_PAGES = 1000;

struct Listeners {
    // Held while listeners run, so an unsubscribe waits for a running call to end.
    std::mutex mutex;
    std::map<std::uint64_t, CommitListener> by_id;
    std::uint64_t next_id { 1 };
};

Listeners& listeners()
{
    static Listeners instance;
    return instance;
}

struct Commits {
    std::atomic<std::uint64_t> count { 0 };
    std::mutex mutex;
    std::condition_variable reported;
};

Commits& commits()
{
    static Commits instance;
    return instance;
}

int on_commit(void*, sqlite3* db, char const* database_name, int wal_pages)
{
    {
        auto& counter = commits();
        std::lock_guard lock(counter.mutex);
        counter.count.fetch_add(1);
        counter.reported.notify_all();
    }
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    for (auto& [id, listener] : all.by_id) {
        try {
            listener();
        } catch (...) {
            // A listener's failure must not fail the commit that already took place.
        }
    }
    // After the waiters were told: a checkpoint may take a while, and the rows are there already.
    if (wal_pages >= AUTOCHECKPOINT_PAGES)
        sqlite3_wal_checkpoint_v2(db, database_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}

CommitSubscription& CommitSubscription::operator=(CommitSubscription&& other) noexcept
{
    if (this != &other) {
        CommitSubscription old(m_id);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

CommitSubscription::~CommitSubscription()
{
    if (m_id == 0)
        return;
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    all.by_id.erase(m_id);
}

CommitSubscription subscribe_to_commits(CommitListener listener)
{
    auto& all = listeners();
    std::lock_guard lock(all.mutex);
    auto id = all.next_id++;
    all.by_id.emplace(id, std::move(listener));
    return CommitSubscription(id);
}

std::uint64_t commits_so_far() { return commits().count.load(); }

void wait_for_commit(std::uint64_t seen, std::chrono::microseconds timeout)
{
    auto& counter = commits();
    std::unique_lock lock(counter.mutex);
    counter.reported.wait_for(lock, timeout, [&] { return counter.count.load() != seen; });
}

void report_commits(sqlite3* db) { sqlite3_wal_hook(db, on_commit, nullptr); }

}
