// Signing in through the real window's sign-in form, against the fake organization server, on a
// display of this test's own (its screenshots show only this window).
#include "own_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace tarnu::test::window;
namespace fs = std::filesystem;

std::string const EMAIL = "demo@tarnu.example";
std::string const PASSWORD = "demo";
std::string const WRONG_PASSWORD = "not-the-password";
long const CHANGED_PIXELS = 2000;
std::string const BACKSPACE = "\xEE\x80\x83";  // WebDriver's Backspace key, U+E003

using SignInSmoke = OwnWindow;

TEST_F(SignInSmoke, typing_the_account_into_the_sign_in_form_reaches_the_password_screen)
{
    std::string const& display = m_display;
    Environment& env = *m_env;
    WindowSession& window = *m_window;

    // A fresh installation opens on the sign-in screen.
    auto email = window.element("#login-email");
    ASSERT_TRUE(email) << email.error();
    auto password = window.element("#login-password");
    ASSERT_TRUE(password) << password.error();
    auto submit = window.element("form button[type=submit]");
    ASSERT_TRUE(submit) << submit.error();
    EXPECT_EQ(
        window.script("return document.querySelector('form button[type=submit]').textContent.trim();"), "Sign In");
    int const sign_in_colours = screenshot_until_rendered(display, env.out() / "sign-in.png");
    EXPECT_GT(sign_in_colours, RENDERED_COLOURS) << "screenshot " << (env.out() / "sign-in.png");

    // A wrong password keeps the form, with what was typed, and says why without echoing it.
    ASSERT_TRUE(window.type(*email, EMAIL));
    ASSERT_TRUE(window.type(*password, WRONG_PASSWORD));
    ASSERT_TRUE(window.click(*submit));
    ASSERT_TRUE(window.wait_for("document.querySelector('.error-banner[role=alert]')"))
        << window.script("return document.body.innerText;").dump();
    auto const banner = window.script("return document.querySelector('.error-banner[role=alert]').textContent;");
    ASSERT_TRUE(banner.is_string()) << banner.dump();
    EXPECT_FALSE(banner.get<std::string>().empty());
    EXPECT_EQ(banner.get<std::string>().find(WRONG_PASSWORD), std::string::npos) << banner.dump();
    EXPECT_EQ(window.script("return document.getElementById('login-email').value;"), EMAIL);
    EXPECT_FALSE(fs::exists(env.data() / "com.tarnu.agent" / "data" / "tarnu-agent.db"));

    // Correcting the password and submitting again signs in: the local password screen follows.
    password = window.element("#login-password");  // enabled again once the attempt is over
    ASSERT_TRUE(password) << password.error();
    std::string erase;
    for (std::size_t i = 0; i < WRONG_PASSWORD.size() + 4; ++i)
        erase += BACKSPACE;
    ASSERT_TRUE(window.type(*password, erase));
    ASSERT_TRUE(window.type(*password, PASSWORD));
    ASSERT_EQ(window.script("return document.getElementById('login-password').value;"), PASSWORD);
    submit = window.element("form button[type=submit]");
    ASSERT_TRUE(submit) << submit.error();
    ASSERT_TRUE(window.click(*submit));
    ASSERT_TRUE(window.wait_for("document.getElementById('unlock-password') && "
                                "document.body.innerText.includes('Set Local Encryption Password')"))
        << window.script("return document.body.innerText;").dump();
    EXPECT_TRUE(window.script("return document.getElementById('login-email') === null;") == true);
    EXPECT_TRUE(
        window.script(
            "return document.body.innerText.includes('This password encrypts all debtor data on this machine.');")
        == true);
    // What is on the screen changed too (more than a caret's worth), and is not blank.
    fs::path const sign_in_png = env.out() / "sign-in.png", password_png = env.out() / "password.png";
    int password_colours = 0;
    long changed = -1;
    wait_until(
        [&] {
            password_colours = screenshot_until_rendered(display, password_png);
            changed = differing_pixels(sign_in_png, password_png);
            return password_colours > RENDERED_COLOURS && changed > CHANGED_PIXELS;
        },
        std::chrono::seconds(60));
    EXPECT_GT(password_colours, RENDERED_COLOURS) << "screenshot " << password_png;
    EXPECT_GT(changed, CHANGED_PIXELS) << "screenshots " << sign_in_png << " and " << password_png;
    // The session is kept; the database waits for the local password.
    EXPECT_TRUE(fs::exists(env.data() / "com.tarnu.agent" / "settings.dat"));
    EXPECT_FALSE(fs::exists(env.data() / "com.tarnu.agent" / "data" / "tarnu-agent.db"));
}

}
