// upload_channel: the page's own process hands the parts of a large request to us over a socket
// of their own. The engine's channels copy every part into fresh shared memory on the page's
// thread, which costs more than writing the part; a socket takes it without that.
//
// A record is one part: a 4-byte length and the part's query text
// (upload=<id>&part=<i>&parts=<n>&at=<offset>&size=<total>), then a 4-byte length and the part's
// bytes (lengths in this machine's byte order: both ends run here). Once all its parts are written
// the page posts /ipc?upload=<id>&commit, and take() gives the finished text to that request.
//
// Threads: open() and take() from any thread; one reader thread per open channel.
#pragma once

#include "base/files.h"
#include "base/result.h"
#include "upload_parts.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarnu {

class UploadChannel {
public:
    UploadChannel();
    ~UploadChannel();
    UploadChannel(UploadChannel const&) = delete;
    UploadChannel& operator=(UploadChannel const&) = delete;

    // A new socket pair: the reader takes one end, the other (close-on-exec) is returned for the
    // page's process. A channel opened before is closed; uploads it finished stay to be taken.
    [[nodiscard]] Result<int> open();

    // The text of upload `id` once every part is in, waiting up to `patience` for the last ones;
    // the upload is then forgotten. An error when a part was refused, the parts leave a gap, or
    // they did not all come.
    [[nodiscard]] Result<std::shared_ptr<UploadBuffer>> take(std::string const& id, std::chrono::milliseconds patience);

    struct State;

private:
    void stop();
    std::shared_ptr<State> m_state;
    std::thread m_reader;
    FileDescriptor m_fd;  // our end, read by m_reader
};

}
