/*
 * Collects a list's JSON text in memory and, once it reaches REPLY_PIECE_SIZE with a stream
 * present, sends it there; finish() ends the list.
 */
#include "app/ipc/reply.h"

namespace tarnu {

void ListReplyText::add(std::string piece)
{
    // Comes from a list without rows, or one whose last row just filled a piece.
    if (piece.empty())
        return;
    if (!m_opened) {
        piece[0] = '[';
        m_opened = true;
    }
    if (m_streaming) {
        m_stream->write(std::move(piece));
        return;
    }
    m_held_size += piece.size();
    m_held.push_back(std::move(piece));
    if (m_stream && m_held_size >= REPLY_PIECE_SIZE) {
        for (auto& held : m_held)
            m_stream->write(std::move(held));
        // m_held_size keeps its total, as nothing reads it once m_streaming is set.
        m_held.clear();
        m_streaming = true;
    }
}

Result<Reply> ListReplyText::finish(std::optional<std::string> error)
{
    std::string end = m_opened ? "]" : "[]";
    if (m_streaming) {
        // The pieces sent stay one JSON value: the rows before the failure, then the end.
        m_stream->write(std::move(end));
        if (error)
            return fail(std::move(*error));
        return Reply(nullptr);
    }
    // Nothing has been streamed here, so the held rows are dropped.
    if (error)
        return fail(std::move(*error));
    std::string text;
    text.reserve(m_held_size + end.size());
    for (auto const& held : m_held)
        text += held;
    text += end;
    return json_text_reply(text);
}

}
