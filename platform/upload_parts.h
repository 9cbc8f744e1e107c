// upload_parts: a large request of the page (a document's bytes) comes in parts, each naming its
// place in the whole (upload=<id>&part=<i>&parts=<n>&at=<offset>&size=<total>), and each is read
// straight into that place in one buffer. The posted parts and the upload channel share this.
#pragma once

#include "base/result.h"
#include "json/ipc_json.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

// The headless host's limit too. A document's bytes take about 3.6 characters each in their JSON
// form, so this holds a document of some 17 MiB.
constexpr std::size_t MAX_IPC_BODY = 64 * 1024 * 1024;
constexpr std::size_t MAX_PARTS = 256;
constexpr std::size_t MAX_PENDING_UPLOADS = 4;

constexpr char const* NO_PART_TEXT = "invalid IPC request: the address names no part of an upload";
constexpr char const* INTERRUPTED_UPLOAD_TEXT = "Upload interrupted: send it again";
std::string too_large_text();

struct UploadPart {
    std::string id;
    std::size_t index { 0 };
    std::size_t count { 0 };
    std::size_t at { 0 };    // where the part's bytes go in the request's text
    std::size_t size { 0 };  // the whole request's size
};

// The part an address (or a bare query) names; nullopt for one with no query, an error for a
// query that is not a valid part.
[[nodiscard]] Result<std::optional<UploadPart>> upload_part(std::string_view uri);

// The upload id a part's address or query names, when it is a valid one (whatever else is wrong).
[[nodiscard]] std::optional<std::string> named_upload(std::string_view uri);

// The upload a commit address (?upload=<id>&commit) names: its parts came over the upload channel.
[[nodiscard]] std::optional<std::string> committed_upload(std::string_view uri);

// The text of an upload that comes in parts, in memory of its own. Fresh memory is costly to touch
// a page at a time, and tens of megabytes are written at once: the region asks for large pages.
class UploadText {
public:
    explicit UploadText(std::size_t size);
    UploadText(UploadText const&) = delete;
    UploadText& operator=(UploadText const&) = delete;
    ~UploadText();
    bool allocated() const { return m_data || m_size == 0; }
    char* data() { return m_data; }
    std::size_t size() const { return m_size; }
    std::string_view view() const { return { m_data, m_size }; }

private:
    char* m_data { nullptr };
    std::size_t m_size { 0 };
};

// An upload's text as its parts come in, shared by the threads that read them: whichever has
// the reader decodes the text's start as far as the parts have filled it in, so that little is
// left to parse once the last part is in.
struct UploadBuffer {
    explicit UploadBuffer(std::size_t size)
        : text(size)
        , reader(size)
    {
    }
    UploadText text;
    std::mutex lock;                                           // guards the three below
    std::vector<std::pair<std::size_t, std::size_t>> written;  // (at, size) of the parts read in
    std::multiset<std::size_t> being_read;                     // where the parts being read start
    std::size_t front { 0 };                                   // the text's start is filled up to here
    std::mutex reading;                                        // held while the reader works
    std::size_t advanced { 0 };                                // how far the reader has been given
    IpcRequestReader reader;
};

// Before a part's read: false when it would start in text already filled in (it overlaps one
// before it, and the reader may be reading there); else the part is marked as being read.
[[nodiscard]] bool begin_part(UploadBuffer& upload, std::size_t at);

// After a part's read: `read` tells whether it holds the part (an overlong one does not).
void take_in(UploadBuffer& upload, std::size_t at, std::size_t size, bool read);

// Lets a worker take the reader as far as the parts have filled the text in.
void start_advancing(std::shared_ptr<UploadBuffer> upload);

// Whether parts (at, size) cover [0, size) exactly, each byte once.
[[nodiscard]] bool parts_tile(std::vector<std::pair<std::size_t, std::size_t>> parts, std::size_t size);

}
