// open_containers: the arrays and objects a tree builder has open while nlohmann's parser reads
// JSON from outside, and the one nesting limit that every such builder (the strict reader's and
// the IPC reader's) keeps. Internal to json/.
//
// Only the innermost open container grows, so the pointers to its ancestors stay valid.
// Thread safety: one builder, one thread.
#pragma once

#include "json/strict_json.h"  // MAX_JSON_DEPTH

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tarnu {

// "nesting deeper than 128 levels"
inline std::string nesting_error_text() { return fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH); }

template <typename Node> class OpenContainers {
public:
    bool empty() const { return m_open.empty(); }
    Node& innermost() { return *m_open.back(); }

    // False when one more container would nest deeper than MAX_JSON_DEPTH: the builder then
    // stops the parse, before any of that container is built.
    bool may_open()
    {
        if (m_open.size() < MAX_JSON_DEPTH)
            return true;
        m_too_deep = true;
        return false;
    }
    void open(Node* container) { m_open.push_back(container); }
    // The container just closed.
    Node& close()
    {
        Node& closed = *m_open.back();
        m_open.pop_back();
        return closed;
    }

    bool too_deep() const { return m_too_deep; }

private:
    std::vector<Node*> m_open;
    bool m_too_deep { false };
};

}
