/*
 * Parses the addresses of uploads sent in parts and tracks how far their shared text is filled, so
 * that the request reader can decode its start while later parts still arrive. Around a part's
 * read, begin_part marks its offset, then take_in clears the mark and moves `front`.
 * start_advancing queues a GLib worker that gives the reader the text up to `front`. begin_part
 * admits no part below `front`, so the worker can decode those bytes without holding `lock`, and
 * only `reading` is kept for the whole decoding.
 */
#include "upload_parts.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>

#include <sys/mman.h>

namespace tarnu {

namespace {

bool is_upload_id(std::string_view id)
{
    return !id.empty() && id.size() <= 64
        && std::all_of(id.begin(), id.end(), [](char c) { return g_ascii_isalnum(c) || c == '-'; });
}

// Calls `visit(key, value)` for each key=value of the address's query; false when it has none.
template <typename Visit> bool visit_query(std::string_view uri, Visit visit)
{
    auto const question = uri.find('?');
    if (question == std::string_view::npos)
        return false;
    std::string_view rest = uri.substr(question + 1);
    while (!rest.empty()) {
        std::string_view const pair = rest.substr(0, rest.find('&'));
        // The min covers the last pair, which has no '&' after it: for "a=1&b" this drops 4
        // characters, then 1 rather than 2.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        auto const equals = pair.find('=');
        visit(pair.substr(0, equals), equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    return true;
}

}

std::string too_large_text()
{
    return fmt::format("Request too large: the limit is {} MiB", MAX_IPC_BODY / (1024 * 1024));
}

Result<std::optional<UploadPart>> upload_part(std::string_view uri)
{
    auto number = [](std::string_view text) -> std::optional<std::size_t> {
        std::size_t value = 0;
        // Twelve digits at most keep the value below 10^12, so the multiplication cannot overflow
        // a 64-bit size_t.
        if (text.empty() || text.size() > 12)
            return std::nullopt;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return value;
    };
    UploadPart part;
    std::optional<std::size_t> index, count, at, size;
    bool const has_query = visit_query(uri, [&](std::string_view key, std::string_view value) {
        if (key == "upload")
            part.id = value;
        else if (key == "part")
            index = number(value);
        else if (key == "parts")
            count = number(value);
        else if (key == "at")
            at = number(value);
        else if (key == "size")
            size = number(value);
    });
    if (!has_query)
        return std::nullopt;
    if (!is_upload_id(part.id) || !index || !count || !at || !size || *count == 0 || *count > MAX_PARTS
        || *index >= *count)
        return fail(NO_PART_TEXT);
    if (*size > MAX_IPC_BODY)
        return fail(too_large_text());
    // An offset equal to the size passes, as an empty part at the end. UploadChannel relies on
    // this bound: its `part.size - part.at` would wrap otherwise.
    if (*at > *size)
        return fail(NO_PART_TEXT);
    part.index = *index;
    part.count = *count;
    part.at = *at;
    part.size = *size;
    return part;
}

// Looks at the id alone, so that a query upload_part rejects can still fail the upload it belongs
// to.
std::optional<std::string> named_upload(std::string_view uri)
{
    std::optional<std::string> id;
    visit_query(uri, [&](std::string_view key, std::string_view value) {
        if (key == "upload" && !id && is_upload_id(value))
            id = std::string(value);
    });
    return id;
}

std::optional<std::string> committed_upload(std::string_view uri)
{
    constexpr std::string_view HEAD = "?upload=", TAIL = "&commit";
    auto const question = uri.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = uri.substr(question);
    if (!query.starts_with(HEAD) || !query.ends_with(TAIL))
        return std::nullopt;
    // HEAD holds no '&', so it cannot overlap TAIL and the length cannot wrap. Any further key
    // between them ends up in the id, which is_upload_id then refuses for its '&'.
    std::string_view const id = query.substr(HEAD.size(), query.size() - HEAD.size() - TAIL.size());
    if (!is_upload_id(id))
        return std::nullopt;
    return std::string(id);
}

UploadText::UploadText(std::size_t size)
    : m_size(size)
{
    // mmap rejects a length of zero; allocated() counts an empty text as allocated although m_data
    // stays null.
    if (size == 0)
        return;
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return;
    madvise(region, size, MADV_HUGEPAGE);  // only a hint: small pages work the same, slower
    m_data = static_cast<char*>(region);
}

UploadText::~UploadText()
{
    if (m_data)
        munmap(m_data, m_size);
}

bool begin_part(UploadBuffer& upload, std::size_t at)
{
    std::lock_guard const guard(upload.lock);
    if (at < upload.front)
        return false;
    upload.being_read.insert(at);
    return true;
}

void take_in(UploadBuffer& upload, std::size_t at, std::size_t size, bool read)
{
    std::lock_guard const guard(upload.lock);
    // Needs the mark begin_part made for the same `at`. Erasing by iterator removes one mark,
    // where erasing by value would also drop those of other parts starting there.
    upload.being_read.erase(upload.being_read.find(at));
    if (read)
        upload.written.emplace_back(at, size);
    std::sort(upload.written.begin(), upload.written.end());
    std::size_t filled = 0;
    // Stops growing at the first gap: with (0, 4) and (8, 4) written `filled` is 4, and once (4,
    // 4) is in it becomes 12.
    for (auto const& [start, length] : upload.written) {
        if (start <= filled)
            filled = std::max(filled, start + length);
    }
    // Never where a part is still being written (parts that overlap are refused at the end).
    if (!upload.being_read.empty())
        filled = std::min(filled, *upload.being_read.begin());
    // Never moves back, since the reader may already have been given the text up to the old value.
    upload.front = std::max(upload.front, filled);
}

namespace {

// On a worker, once a part is answered: the reader goes as far as the parts have filled the text
// in. A worker that finds it busy leaves the new text to that one, or to the last part's parse.
void advance_reader(GTask* task, gpointer, gpointer data, GCancellable*)
{
    auto& upload = **static_cast<std::shared_ptr<UploadBuffer>*>(data);
    std::unique_lock const reading(upload.reading, std::try_to_lock);
    // Looks again after each advance, because parts may have come in meanwhile whose workers found
    // `reading` taken and left.
    while (reading) {
        std::size_t front = 0;
        {
            std::lock_guard const guard(upload.lock);
            front = upload.front;
        }
        if (front <= upload.advanced)
            break;
        upload.reader.advance(upload.text.view().substr(0, front));
        upload.advanced = front;
    }
    g_task_return_boolean(task, TRUE);
}

}

void start_advancing(std::shared_ptr<UploadBuffer> upload)
{
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    // The task owns this heap copy of the pointer, which keeps the buffer alive until the worker
    // is done even if the upload is dropped.
    g_task_set_task_data(task, new std::shared_ptr<UploadBuffer>(std::move(upload)),
        [](gpointer data) { delete static_cast<std::shared_ptr<UploadBuffer>*>(data); });
    g_task_run_in_thread(task, advance_reader);
    g_object_unref(task);
}

bool parts_tile(std::vector<std::pair<std::size_t, std::size_t>> parts, std::size_t size)
{
    std::sort(parts.begin(), parts.end());
    std::size_t covered = 0;
    for (auto const& [at, length] : parts) {
        // Sorted parts must each start where the last ended: (0, 4) and (4, 6) tile 10, while a
        // second part at 3 overlaps and one at 5 leaves a gap.
        if (at != covered)
            return false;
        covered += length;
    }
    return covered == size;
}

}
