// own_window: a test whose window is on a display of this executable's own (its screenshots show
// only this window), against a fake organization server of its own, opened and signed out.
#pragma once

#include "window_driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnu::test::window {

class OwnWindow : public testing::Test {
protected:
    void SetUp() override
    {
        m_display = Display::own().name();
        ASSERT_FALSE(m_display.empty()) << "Xvfb could not start";
        m_env.emplace(m_display);
        m_server.emplace(*m_env);
        auto url = m_server->url();
        ASSERT_TRUE(url) << url.error();
        m_env->server_url = *url;
        m_window.emplace(*m_env);
        auto opened = m_window->open();
        ASSERT_TRUE(opened) << opened.error();
    }

    // Members in the order the window needs them, so they go in the reverse.
    std::string m_display;
    std::optional<Environment> m_env;
    std::optional<FakeServer> m_server;
    std::optional<WindowSession> m_window;
};

}
