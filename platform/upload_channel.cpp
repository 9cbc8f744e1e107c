#include "upload_channel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace tarnu {

namespace {

constexpr std::uint32_t MAX_QUERY = 512;
constexpr std::chrono::milliseconds UNKNOWN_UPLOAD_PATIENCE { 1000 };

struct ChannelUpload {
    std::shared_ptr<UploadBuffer> upload;
    std::size_t parts { 0 };
    std::vector<bool> seen;                                     // by part index
    std::vector<std::pair<std::size_t, std::size_t>> received;  // (at, size) of each part in
    std::optional<std::string> refused;                         // why the upload cannot finish
    bool complete { false };
    std::uint64_t order { 0 };  // the oldest is dropped first
};

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_exact(int fd, void* data, std::size_t size)
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t const got = read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool skip(int fd, std::size_t size)
{
    std::array<char, 64 * 1024> sink;
    while (size > 0) {
        std::size_t const step = std::min(size, sink.size());
        if (!read_exact(fd, sink.data(), step))
            return false;
        size -= step;
    }
    return true;
}

}

struct UploadChannel::State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, ChannelUpload> uploads;
    std::uint64_t next_order { 0 };
    bool reading { false };  // a reader is running: parts may still come

    // Where a part goes: its upload's text, or nullptr when it is to be skipped (the upload
    // is refused, or this part is). Under the lock.
    std::shared_ptr<UploadBuffer> place(UploadPart const& part, std::size_t length)
    {
        auto [found, fresh] = entry(part.id);
        if (fresh) {
            found->second.upload = std::make_shared<UploadBuffer>(part.size);
            found->second.parts = part.count;
            found->second.seen.resize(part.count);
            if (!found->second.upload->text.allocated())
                refuse(found->second, "Not enough memory for the upload");
        }
        ChannelUpload& upload = found->second;
        if (upload.refused || upload.complete)
            return nullptr;
        bool const fits = upload.parts == part.count && upload.upload->text.size() == part.size
            && !upload.seen[part.index] && length <= part.size - part.at;
        if (!fits || !begin_part(*upload.upload, part.at)) {
            refuse(upload, NO_PART_TEXT);
            return nullptr;
        }
        upload.seen[part.index] = true;
        return upload.upload;
    }

    // A part whose query is refused as a whole (a size over the limit) fails its upload, if it names one.
    void refuse_query(std::string_view query, std::string reason)
    {
        if (auto id = named_upload(query))
            refuse(entry(*id).first->second, std::move(reason));
    }

    // The upload `id`, made when it is new (true).
    std::pair<std::map<std::string, ChannelUpload>::iterator, bool> entry(std::string const& id)
    {
        if (auto found = uploads.find(id); found != uploads.end())
            return { found, false };
        if (uploads.size() >= MAX_PENDING_UPLOADS) {
            // An upload the page gave up on (a reload mid-way) holds no memory for long.
            uploads.erase(std::min_element(uploads.begin(), uploads.end(),
                [](auto const& a, auto const& b) { return a.second.order < b.second.order; }));
        }
        auto made = uploads.emplace(id, ChannelUpload {}).first;
        made->second.order = next_order++;
        return { made, true };
    }

    void refuse(ChannelUpload& upload, std::string reason)
    {
        upload.refused = std::move(reason);
        upload.upload.reset();
        changed.notify_all();
    }

    // After a part's bytes are in (`read`: all of them). Under the lock.
    void part_done(std::string const& id, std::shared_ptr<UploadBuffer> const& buffer, std::size_t at,
        std::size_t length, bool read)
    {
        take_in(*buffer, at, length, read);
        auto found = uploads.find(id);
        if (found == uploads.end() || found->second.upload != buffer)
            return;  // dropped meanwhile
        ChannelUpload& upload = found->second;
        if (!read) {
            refuse(upload, INTERRUPTED_UPLOAD_TEXT);
            return;
        }
        upload.received.emplace_back(at, length);
        if (upload.received.size() < upload.parts) {
            start_advancing(buffer);
            return;
        }
        if (!parts_tile(upload.received, buffer->text.size())) {
            refuse(upload, NO_PART_TEXT);
            return;
        }
        upload.complete = true;
        changed.notify_all();
    }
};

namespace {

// The reader: records until the stream ends or breaks its form (a record's length out of bounds),
// which ends the channel; a refused part is skipped and only its upload fails.
void read_records(int fd, std::shared_ptr<UploadChannel::State> state)
{
    for (;;) {
        std::uint32_t query_length = 0;
        if (!read_exact(fd, &query_length, sizeof query_length) || query_length == 0 || query_length > MAX_QUERY)
            break;
        std::string query(query_length + 1, '?');
        std::uint32_t length = 0;
        if (!read_exact(fd, query.data() + 1, query_length) || !read_exact(fd, &length, sizeof length)
            || length > MAX_IPC_BODY)
            break;
        auto part = upload_part(query);
        std::shared_ptr<UploadBuffer> buffer;
        {
            std::lock_guard const guard(state->lock);
            if (part && *part)
                buffer = state->place(**part, length);
            else
                state->refuse_query(query, part ? NO_PART_TEXT : part.error());
        }
        if (!buffer) {
            if (!skip(fd, length))
                break;
            continue;
        }
        bool const read = read_exact(fd, buffer->text.data() + (*part)->at, length);
        std::lock_guard const guard(state->lock);
        state->part_done((*part)->id, buffer, (*part)->at, length, read);
        if (!read)
            break;
    }
    // The page's process then fails its next write instead of waiting on a reader that is gone;
    // the descriptor is closed once the reader is joined.
    shutdown(fd, SHUT_RDWR);
    std::lock_guard const guard(state->lock);
    state->reading = false;
    state->changed.notify_all();
}

}

UploadChannel::UploadChannel()
    : m_state(std::make_shared<State>())
{
}

UploadChannel::~UploadChannel() { stop(); }

void UploadChannel::stop()
{
    if (!m_fd)
        return;
    shutdown(m_fd.get(), SHUT_RDWR);  // the reader sees the end
    if (m_reader.joinable())
        m_reader.join();
    (void)m_fd.close();  // nothing was written through it to lose
}

Result<int> UploadChannel::open()
{
    stop();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail(std::string("cannot open the upload channel: ") + std::strerror(errno));
    m_fd = FileDescriptor(ends[0]);
    // The page's process blocks whenever the socket's buffer is full: the more it holds, the
    // fewer times it waits for the reader (the system caps what it grants).
    int const buffer = 4 * 1024 * 1024;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    {
        std::lock_guard const guard(m_state->lock);
        m_state->reading = true;
    }
    m_reader = std::thread(read_records, m_fd.get(), m_state);
    return ends[1];
}

Result<std::shared_ptr<UploadBuffer>> UploadChannel::take(std::string const& id, std::chrono::milliseconds patience)
{
    // Held here: a commit may still wait while the shell closes.
    std::shared_ptr<State> const state = m_state;
    std::unique_lock guard(state->lock);
    auto known = [&] { return !state->reading || state->uploads.contains(id); };
    auto settled = [&] {
        auto found = state->uploads.find(id);
        return !state->reading || (found != state->uploads.end() && (found->second.complete || found->second.refused));
    };
    // The page commits once the socket has taken its parts, and the reader sees a part's query
    // as soon as it runs: an upload still unknown after a moment never came.
    if (state->changed.wait_for(guard, std::min(patience, UNKNOWN_UPLOAD_PATIENCE), known))
        state->changed.wait_for(guard, patience, settled);
    auto found = state->uploads.find(id);
    if (found == state->uploads.end())
        return fail(INTERRUPTED_UPLOAD_TEXT);
    ChannelUpload upload = std::move(found->second);
    state->uploads.erase(found);
    if (upload.refused)
        return fail(*upload.refused);
    if (!upload.complete)
        return fail(INTERRUPTED_UPLOAD_TEXT);
    return std::move(upload.upload);
}

}
