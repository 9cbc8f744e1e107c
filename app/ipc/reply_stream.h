// reply_stream: a host's way to send a long reply while the command is still writing it.
//
// A host that can do so (the headless host's JSON lines) gives the request a ReplyStream. A
// command that writes a long list hands it successive pieces of its success value's JSON text,
// which together always make one whole value (a list that fails is closed after its last good
// row). Once a piece has gone to write(), the command's outcome only ends the reply: success, or
// the error text, which the host sends after the pieces (a reply that carries an error failed,
// and the value before it does not stand). A command may ignore the stream and reply as usual.
//
// Threads: write() is called by the command, one call after another (from its own thread or a
// helper that has ended before the outcome is replied).
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace tarnu {

class ReplyStream {
public:
    virtual ~ReplyStream() = default;
    // Takes the piece's buffer, so that it goes out without a copy.
    virtual void write(std::string piece) = 0;
};

// A host's channel that takes pieces through a function (the window's page).
class FunctionReplyStream final : public ReplyStream {
public:
    explicit FunctionReplyStream(std::function<void(std::string)> take)
        : m_take(std::move(take))
    {
    }
    void write(std::string piece) override { m_take(std::move(piece)); }

private:
    std::function<void(std::string)> m_take;
};

}
