// commit_signal: tells the waiters of this process (the sync sessions) that a connection has
// committed a write, so they look for new rows at once instead of at their next poll.
//
// Every connection made by Connection::open reports its commits. A commit is reported after it
// took place and its write lock was released (SQLite's write-ahead-log hook), so a reader woken
// by it sees the new rows. Listeners run on the committing thread, inside the commit: they must
// return quickly, and must neither use a database connection nor subscribe or unsubscribe.
// Thread safety: any thread may subscribe, unsubscribe and commit at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

struct sqlite3;

namespace tarnu {

using CommitListener = std::function<void()>;

// Removes its listener when destroyed; once the destructor returns, the listener is not running
// and is never called again.
class CommitSubscription {
public:
    CommitSubscription() = default;
    explicit CommitSubscription(std::uint64_t id)
        : m_id(id)
    {
    }
    CommitSubscription(CommitSubscription&& other) noexcept
        : m_id(other.m_id)
    {
        other.m_id = 0;
    }
    CommitSubscription& operator=(CommitSubscription&& other) noexcept;
    CommitSubscription(CommitSubscription const&) = delete;
    ~CommitSubscription();

private:
    std::uint64_t m_id { 0 };  // 0: subscribed to nothing
};

[[nodiscard]] CommitSubscription subscribe_to_commits(CommitListener);

// How many commits this process's connections have reported so far.
std::uint64_t commits_so_far();
// Waits until more than `seen` commits were reported or `timeout` passed, whichever is first:
// a writer waiting for the lock takes it as soon as a writer of this process let go of it.
void wait_for_commit(std::uint64_t seen, std::chrono::microseconds timeout);

// Makes the connection report its commits (Connection::open calls it). The write-ahead log's
// automatic checkpoint, which the hook replaces, is kept: at 1000 pages a passive checkpoint runs.
void report_commits(sqlite3*);

}
