// The page's confirmations and alerts in the real window: they come up as the application's own
// dialogs (a top-level window titled with its name, over the main window), and the agent's answer
// reaches the page. On a display of this test's own, answered the way an agent does, with keys.
#include "window_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using nlohmann::json;
using namespace tarnu::test::window;
namespace fs = std::filesystem;

std::string const APPLICATION_NAME = "TARNU Agent";

// The display's top-level windows as an agent sees them, read with Xlib.
class Screen {
public:
    explicit Screen(std::string const& name)
        : m_display(XOpenDisplay(name.c_str()))
    {
        // Windows come and go while we look (the page's own popups, a dialog being closed): a
        // request about one that is gone fails that request, and the check goes on.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~Screen()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    Screen(Screen const&) = delete;
    Screen& operator=(Screen const&) = delete;

    bool opened() const { return m_display != nullptr; }

    struct Dialog {
        Window window;
        std::string title;
        std::string parent_title;  // of the window it is transient for
    };

    // A shown top-level window that is transient for another (a dialog over the main window);
    // menus and tooltips, which place themselves, are not dialogs.
    std::optional<Dialog> dialog()
    {
        XSync(m_display, False);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
            return std::nullopt;
        std::optional<Dialog> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            Window owner = 0;
            if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable
                && !attributes.override_redirect && XGetTransientForHint(m_display, children[i], &owner) && owner)
                found = Dialog { children[i], title(children[i]), title(owner) };
        }
        if (children)
            XFree(children);
        return found;
    }

    // Gives the dialog the keyboard (as a window manager would) and presses `key` in it.
    void press(Window window, KeySym key)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes(m_display, window, &attributes);
        XTestFakeMotionEvent(
            m_display, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2, CurrentTime);
        XSetInputFocus(m_display, window, RevertToPointerRoot, CurrentTime);
        KeyCode const code = XKeysymToKeycode(m_display, key);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        XSync(m_display, False);
    }

private:
    std::string title(Window window)
    {
        Atom const name = XInternAtom(m_display, "_NET_WM_NAME", False);
        Atom const utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(m_display, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data)
                == Success
            && data) {
            text.assign(reinterpret_cast<char const*>(data), items);
            XFree(data);
        }
        return text;
    }

    ::Display* m_display;
};

class ScriptDialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_display.empty()) << "Xvfb could not start";
        ASSERT_TRUE(m_screen.opened());
        auto url = m_server.url();
        ASSERT_TRUE(url) << url.error();
        m_env.server_url = *url;
        m_window = std::make_unique<WindowSession>(m_env);
        auto opened = m_window->open();
        ASSERT_TRUE(opened) << opened.error();
    }

    json invoke(std::string const& cmd, json const& args)
    {
        json const request = { { "cmd", cmd }, { "args", args } };
        return m_window->async_script("window.webkit.messageHandlers.tarnu.postMessage(" + request.dump()
            + ").then(r => done(typeof r === 'string' ? JSON.parse(r) : r), e => done({rejected: String(e)}));");
    }

    // Runs `script` on the page without waiting for it: the page stops in a dialog until it is answered.
    void start(std::string const& script) { m_window->script("setTimeout(() => { " + script + " }, 0); return null;"); }

    // The dialog that comes up, with a shot of the screen; nullopt when none does.
    std::optional<Screen::Dialog> wait_for_dialog(std::string const& shot)
    {
        std::optional<Screen::Dialog> shown;
        wait_until([&] { return (shown = m_screen.dialog()).has_value(); }, std::chrono::seconds(15));
        if (shown)
            screenshot_until_rendered(m_display, m_env.out() / shot);
        return shown;
    }

    // Answers the dialog with `key` and waits until it is gone.
    bool answer(Screen::Dialog const& dialog, KeySym key)
    {
        m_screen.press(dialog.window, key);
        return wait_until([&] { return !m_screen.dialog(); }, std::chrono::seconds(15));
    }

    std::string m_display { tarnu::test::window::Display::own().name() };
    Screen m_screen { m_display };
    Environment m_env { m_display };
    FakeServer m_server { m_env };
    std::unique_ptr<WindowSession> m_window;
};

TEST_F(ScriptDialogTest, the_pages_confirmations_are_the_applications_own_dialogs_and_their_answer_reaches_the_page)
{
    // Text that would read as markup or a format is shown as it is.
    start("window.__answers = [confirm('Delete <b>%s</b> & co?')];");
    auto dialog = wait_for_dialog("confirm.png");
    ASSERT_TRUE(dialog) << "no dialog over the window";
    EXPECT_EQ(dialog->title, APPLICATION_NAME);
    EXPECT_EQ(dialog->parent_title, APPLICATION_NAME);
    ASSERT_TRUE(answer(*dialog, XK_Return));
    EXPECT_EQ(m_window->script("return window.__answers;"), json::array({ true }));

    start("window.__answers.push(confirm('Delete it?'));");
    dialog = wait_for_dialog("confirm-again.png");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(answer(*dialog, XK_Escape));
    EXPECT_EQ(m_window->script("return window.__answers;"), json::array({ true, false }));

    start("alert('Saved.'); window.__answers.push('after the alert');");
    dialog = wait_for_dialog("alert.png");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, APPLICATION_NAME);
    ASSERT_TRUE(answer(*dialog, XK_Return));
    EXPECT_EQ(m_window->script("return window.__answers;"), json::array({ true, false, "after the alert" }));
}

TEST_F(ScriptDialogTest, a_debtor_is_deleted_from_the_list_only_when_the_agent_confirms)
{
    // Signed in, unlocked and enrolled through the commands; the page then opens on the shell.
    ASSERT_TRUE(invoke("login", { { "email", "demo@tarnu.example" }, { "password", "demo" } }).contains("ok"));
    ASSERT_TRUE(invoke("unlock_database", { { "password", "dialog-test" } }).contains("ok"));
    fs::path const package = m_env.out() / "org.tarnu";
    std::string const write
        = FAKE_SERVER + " --write-package " + package.string() + " --passphrase dialogs --org org-demo >/dev/null";
    ASSERT_EQ(std::system(write.c_str()), 0);
    auto enrolled
        = invoke("import_enrollment_package", { { "filePath", package.string() }, { "passphrase", "dialogs" } });
    ASSERT_TRUE(enrolled.contains("ok")) << enrolled.dump();
    auto debtor = invoke(
        "insert_debtor", { { "input", { { "name", "Ada" }, { "surname", "Dialogue" }, { "data", json::object() } } } });
    ASSERT_TRUE(debtor.contains("ok")) << debtor.dump();
    m_window->script("location.hash = '#/debtors'; location.reload(); return null;");

    std::string const row = "[...document.querySelectorAll('tr')].find((r) => r.textContent.includes('Dialogue'))";
    std::string const click_delete = "(" + row + ").querySelector('button[aria-label=Delete]').click();";
    auto debtors = [&] {
        auto listed = invoke("get_debtors", json::object());
        return listed.contains("ok") ? listed["ok"].size() : std::size_t(99);
    };

    ASSERT_TRUE(m_window->wait_for(row)) << m_window->script("return document.body.innerText;").dump();
    start(click_delete);
    auto dialog = wait_for_dialog("delete-cancel.png");
    ASSERT_TRUE(dialog) << "no dialog over the window";
    EXPECT_EQ(dialog->title, APPLICATION_NAME);
    ASSERT_TRUE(answer(*dialog, XK_Escape));
    EXPECT_EQ(debtors(), 1u);
    EXPECT_TRUE(m_window->script("return Boolean(" + row + ");") == true);

    start(click_delete);
    dialog = wait_for_dialog("delete-ok.png");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(answer(*dialog, XK_Return));
    EXPECT_TRUE(wait_until([&] { return debtors() == 0; }, std::chrono::seconds(15)));
    EXPECT_TRUE(m_window->wait_for("!" + row, std::chrono::seconds(15)));
}

}
