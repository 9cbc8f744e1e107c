/*
 * Drives a JSON settings store through its public calls and compares the result with what is on
 * disk. A typical test opens a store on a path in its own temporary directory, changes keys with
 * set and remove, saves, then reads the file back as exact text or as parsed JSON. Writing the
 * file directly between open and save plays the part of another writer, so the order of those
 * steps is what is being tested. The temporary directory is declared before the store, so the
 * store, which may still save on its way out, is destroyed first.
 */
#include "app_paths.h"
#include "eventually.h"
#include "settings_store.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace tarnu;
using namespace std::chrono_literals;

namespace {

// Returns the raw bytes. A file that cannot be opened gives an empty string, because the iterator
// is at its end from the start, so a caller can poll a path that does not exist yet.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the next line already sees the bytes. Parent directories are not created.
void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Matches on the name alone, so a directory or FIFO that was moved aside counts as well as a plain
// file. Subdirectories are not searched.
std::vector<std::filesystem::path> set_aside_files(std::filesystem::path const& dir)
{
    std::vector<std::filesystem::path> found;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("settings.dat.corrupt-"))
            found.push_back(entry.path());
    }
    return found;
}

using tarnu::test::eventually;

// An hour outlasts a test, so a file written under this option comes from an explicit save,
// save_all_stores or the end of the store, not from the timer.
constexpr SettingsStoreOptions NO_AUTOMATIC_SAVE { std::chrono::hours(1) };

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}

TEST(SettingsStore, writes_the_pretty_printed_file_form_with_private_permissions)
{
    test::TempDir dir;
    // The "app" directory does not exist yet: the save has to create it, and the 0700 check below
    // is about that new directory.
    auto file = dir.path() / "app" / "settings.dat";
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    store->set("salt", "00ff");
    store->set("db_unlocked", true);
    ASSERT_TRUE(store->save().has_value());

    // Keys come out in alphabetical order, not in the order they were set, with two spaces of
    // indentation and no newline at the end.
    EXPECT_EQ(read_file(file), "{\n  \"db_unlocked\": true,\n  \"salt\": \"00ff\"\n}");
    struct stat info { };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SettingsStore, an_empty_store_is_saved_as_two_braces)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(file), "{}");
}

TEST(SettingsStore, get_tells_absent_from_a_stored_null_and_returns_copies)
{
    test::TempDir dir;
    auto store = SettingsStore::open(dir.path() / "settings.dat", NO_AUTOMATIC_SAVE);
    EXPECT_FALSE(store->get("user_id").has_value());
    // A null is a value like any other: get gives an optional that is filled and holds JSON null,
    // while an absent key gives an empty optional.
    store->set("user_id", nullptr);
    ASSERT_TRUE(store->get("user_id").has_value());
    EXPECT_TRUE(store->get("user_id")->is_null());
    // The result tells whether the key was there, so the second removal gives false.
    EXPECT_TRUE(store->remove("user_id"));
    EXPECT_FALSE(store->remove("user_id"));
    EXPECT_FALSE(store->get("user_id").has_value());
}

TEST(SettingsStore, every_open_of_one_file_returns_the_same_store_with_unsaved_changes)
{
    test::TempDir dir;
    auto first = SettingsStore::open(dir.path() / "settings.dat", NO_AUTOMATIC_SAVE);
    first->set("organization_id", "org-1");
    // The extra "." spells the same file differently and the options are left out, yet the open
    // store is found and returned.
    auto second = SettingsStore::open(dir.path() / "." / "settings.dat");
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(second->get("organization_id"), nlohmann::json("org-1"));
    // With no file on disk, "org-1" can only have come from the shared store's memory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.dat"));
}

TEST(SettingsStore, a_saved_file_is_loaded_by_the_next_run)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    {
        // The inner scope lets go of the only holder. Otherwise the open below would return this
        // same store and nothing would be read from disk.
        auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
        store->set("user_id", "user-1");
        store->set("nested", { { "a", { 1, 2 } } });
        ASSERT_TRUE(store->save().has_value());
    }
    auto reopened = SettingsStore::open(file);
    EXPECT_EQ(reopened->get("user_id"), nlohmann::json("user-1"));
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The value is the object {"a": [1, 2]}.
    EXPECT_EQ(reopened->get("nested"), (nlohmann::json { { "a", { 1, 2 } } }));
}

TEST(SettingsStore, a_change_is_written_by_the_automatic_save_without_an_explicit_one)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    auto store = SettingsStore::open(file);
    store->set("user_id", "user-auto");
    // The save happens in the background, so the test has to poll. Until the file exists read_file
    // gives an empty string, the search finds nothing and the wait goes on.
    EXPECT_TRUE(eventually([&] { return read_file(file).find("user-auto") != std::string::npos; }));

    store->remove("user_id");
    // A second change shows that the automatic save is armed again after it has run once, and that
    // a removal triggers it just as a set does.
    EXPECT_TRUE(eventually([&] { return read_file(file) == "{}"; }));
}

TEST(SettingsStore, changes_wait_for_the_automatic_save_and_an_explicit_save_writes_at_once)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    store->set("user_id", "user-1");
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(store->save().has_value());
    EXPECT_NE(read_file(file).find("user-1"), std::string::npos);
}

TEST(SettingsStore, a_pending_change_is_saved_when_the_store_goes_away)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    {
        // With the timer an hour away and no call to save, the text found below must have been
        // written when the store was destroyed.
        auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
        store->set("salt", "abcd");
    }
    EXPECT_NE(read_file(file).find("abcd"), std::string::npos);
}

TEST(SettingsStore, save_all_stores_writes_every_open_store_changed_or_not)
{
    test::TempDir dir;
    // Both stores have to stay held until save_all_stores runs, since it covers open stores. This
    // one has no changes and still gets a file holding "{}".
    auto untouched = SettingsStore::open(dir.path() / "a" / "settings.dat", NO_AUTOMATIC_SAVE);
    auto changed = SettingsStore::open(dir.path() / "b" / "settings.dat", NO_AUTOMATIC_SAVE);
    changed->set("user_id", "u");
    save_all_stores();
    EXPECT_EQ(read_file(dir.path() / "a" / "settings.dat"), "{}");
    // The quotes belong to the search: "u" with both of them matches the value but not the start
    // of "user_id".
    EXPECT_NE(read_file(dir.path() / "b" / "settings.dat").find("\"u\""), std::string::npos);
}

TEST(SettingsStore, an_unreadable_file_reads_as_empty_and_is_set_aside_before_the_first_save)
{
    struct Case {
        char const* name;
        std::string content;
    };
    // Several cases contain a "salt" so that the test can tell a file rejected as a whole from one
    // read in part. The object counts as one level, so MAX_SETTINGS_DEPTH arrays inside it make
    // one level too many. In the last case the value alone fills MAX_SETTINGS_FILE_BYTES, and the
    // 12 characters around it put the file over the limit.
    Case const cases[] = {
        { "invalid JSON", "{\"salt\": \"0011" },
        { "not an object", "[1, 2, 3]" },
        { "empty file", "" },
        { "a JSON string", "\"salt\"" },
        { "nested 200,000 deep",
            "{\"salt\": \"00\", \"deep\": " + std::string(200000, '[') + std::string(200000, ']') + "}" },
        { "nested one deeper than allowed", "{\"salt\": \"00\", \"deep\": " + nested_arrays(MAX_SETTINGS_DEPTH) + "}" },
        { "larger than a settings file can be", "{\"salt\": \"" + std::string(MAX_SETTINGS_FILE_BYTES, 'a') + "\"}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case makes the count of set-aside files start at zero.
        test::TempDir dir;
        auto file = dir.path() / "settings.dat";
        write_file(file, c.content);
        auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
        EXPECT_FALSE(store->get("salt").has_value());
        EXPECT_EQ(read_file(file), c.content);  // untouched until a save

        store->set("user_id", "u");
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(file), "{\n  \"user_id\": \"u\"\n}");
        auto aside = set_aside_files(dir.path());
        // ASSERT rather than EXPECT, because the next line indexes the first element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), c.content);

        // Only the unreadable original is set aside, not every later version.
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
    }
}

TEST(SettingsStore, nesting_up_to_the_limit_is_read)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    // The object itself is one level: the value inside may nest one less.
    write_file(file, "{\"salt\": \"00\", \"deep\": " + nested_arrays(MAX_SETTINGS_DEPTH - 1) + "}");
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    // Reading the salt shows that the whole file was accepted; a rejected one would read as empty.
    EXPECT_EQ(store->get("salt"), nlohmann::json("00"));
    ASSERT_TRUE(store->save().has_value());
    EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

TEST(SettingsStore, a_fifo_in_place_of_the_file_does_not_block_and_is_moved_aside)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // The open runs on its own thread so that a wait can be timed and reported instead of hanging
    // the test run.
    auto opening = std::async(std::launch::async, [&] { return SettingsStore::open(file, NO_AUTOMATIC_SAVE); });
    bool const opened = opening.wait_for(30s) == std::future_status::ready;
    if (!opened) {
        // A future from std::async waits for its thread when destroyed, so failing the test
        // without releasing the reader first would hang it all the same.
        int writer = ::open(file.c_str(), O_WRONLY);  // lets a blocked reader go
        ::close(writer);
    }
    ASSERT_TRUE(opened) << "opening the store waited on the FIFO";
    auto store = opening.get();
    EXPECT_FALSE(store->get("salt").has_value());
    store->set("user_id", "u");
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(file), "{\n  \"user_id\": \"u\"\n}");
    auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    struct stat info { };
    // lstat looks at the entry without opening it. Calling read_file on a FIFO would wait for a
    // writer.
    ASSERT_EQ(::lstat(aside[0].c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(SettingsStore, a_save_keeps_a_write_once_key_that_is_on_disk)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    // The second member lists the write-once keys: a value already on disk for one of them wins
    // over the store's own.
    SettingsStoreOptions options { std::chrono::hours(1), { "salt" } };
    // There is no file at this point, so the store learns of the "from-disk" value only when it
    // saves.
    auto store = SettingsStore::open(file, options);
    // Another writer got there first.
    write_file(file, "{\"salt\": \"from-disk\"}");
    store->set("salt", "mine");
    store->set("user_id", "u");
    ASSERT_TRUE(store->save().has_value());
    auto saved = nlohmann::json::parse(read_file(file));
    // The salt on disk beats "mine", while user_id, which is not write-once, is added beside it.
    EXPECT_EQ(saved, (nlohmann::json { { "salt", "from-disk" }, { "user_id", "u" } }));
    // The save also brings the store's memory into line with what was written.
    EXPECT_EQ(store->get("salt"), nlohmann::json("from-disk"));
    // Nor does a removal take it away.
    store->remove("salt");
    ASSERT_TRUE(store->save().has_value());
    // The default "" makes a missing key fail the comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(read_file(file)).value("salt", ""), "from-disk");
    // Without anything on disk the store's own value is written.
    std::filesystem::remove(file);
    store->set("salt", "fresh");
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(nlohmann::json::parse(read_file(file)).value("salt", ""), "fresh");
}

TEST(SettingsStore, a_save_writes_only_its_own_changes_over_what_is_on_disk)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    write_file(file, R"({"auth_token": "t", "organization_id": "o", "salt": "s", "user_id": "u"})");
    // The store now has all four keys in memory. Writing that copy back whole would undo the
    // sign-out that follows.
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    ASSERT_EQ(store->get("auth_token"), nlohmann::json("t"));
    // Another writer signs out meanwhile.
    write_file(file, R"({"salt": "s", "user_id": "u"})");
    store->set("db_unlocked", true);
    store->remove("user_id");
    ASSERT_TRUE(store->save().has_value());
    // Only the two changes are applied to the newer file: db_unlocked is added and user_id
    // removed. The auth_token and organization_id loaded earlier do not return.
    EXPECT_EQ(nlohmann::json::parse(read_file(file)), (nlohmann::json { { "db_unlocked", true }, { "salt", "s" } }));
    EXPECT_FALSE(store->get("auth_token").has_value());
    // The save at exit brings nothing back either.
    save_all_stores();
    EXPECT_EQ(nlohmann::json::parse(read_file(file)), (nlohmann::json { { "db_unlocked", true }, { "salt", "s" } }));
}

TEST(SettingsStore, a_directory_in_place_of_the_file_is_moved_aside_not_lost)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    std::filesystem::create_directory(file);
    // Content inside the directory shows later that it was moved whole, not emptied or replaced.
    write_file(file / "inside", "kept");
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(file), "{}");
    auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0] / "inside"), "kept");
}

TEST(SettingsStore, a_failed_save_reports_the_cause_and_keeps_the_old_file)
{
    test::TempDir dir;
    // A plain file stands where the parent directory should be, so creating that directory fails
    // whatever the user's permissions, even for root.
    auto blocker = dir.path() / "blocker";
    write_file(blocker, "a plain file");
    auto store = SettingsStore::open(blocker / "settings.dat", NO_AUTOMATIC_SAVE);
    store->set("user_id", "u");
    auto saved = store->save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("Failed to create directory"), std::string::npos) << saved.error();
    EXPECT_EQ(read_file(blocker), "a plain file");
    EXPECT_EQ(store->get("user_id"), nlohmann::json("u"));  // still set in the open store
}

TEST(SettingsStore, changes_saved_together_are_kept_only_when_their_save_succeeds)
{
    test::TempDir dir;
    auto blocker = dir.path() / "blocker";
    write_file(blocker, "a plain file");
    auto store = SettingsStore::open(blocker / "settings.dat", NO_AUTOMATIC_SAVE);
    store->set("kept", "pending");
    // A value sets the key and std::nullopt removes it. The save fails, so neither may take
    // effect: user_id stays absent and "kept" keeps its pending value.
    auto saved = store->save_with({ { "user_id", "u" }, { "kept", std::nullopt } });
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(store->get("user_id").has_value());
    EXPECT_EQ(store->get("kept"), nlohmann::json("pending"));  // an earlier change stays pending

    // With the plain file gone the same path can become a directory, and the next save writes the
    // new change together with the one still pending.
    std::filesystem::remove(blocker);
    ASSERT_TRUE(store->save_with({ { "user_id", "u" } }).has_value());
    EXPECT_EQ(nlohmann::json::parse(read_file(blocker / "settings.dat")),
        (nlohmann::json { { "kept", "pending" }, { "user_id", "u" } }));
    EXPECT_EQ(store->get("user_id"), nlohmann::json("u"));
}

TEST(SettingsStore, atomic_writes_leave_no_temporary_files_behind)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    auto store = SettingsStore::open(file, NO_AUTOMATIC_SAVE);
    for (int i = 0; i < 5; ++i) {
        store->set("n", i);
        ASSERT_TRUE(store->save().has_value());
    }
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Listing the whole directory catches a leftover under any name, set-aside files included.
    EXPECT_EQ(names, std::vector<std::string> { "settings.dat" });
}

TEST(SettingsStore, concurrent_sets_and_saves_lose_nothing)
{
    test::TempDir dir;
    auto file = dir.path() / "settings.dat";
    // One millisecond makes automatic saves run in among the explicit ones and the sets.
    auto store = SettingsStore::open(file, { std::chrono::milliseconds(1) });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                store->set(fmt::format("k{}-{}", t, i), i);
                // True for i = 0, 10, 20, 30 and 40: five saves per thread, twenty in all.
                if (i % 10 == 0) {
                    EXPECT_TRUE(store->save().has_value());
                }
                (void)store->get("k0-0");
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    ASSERT_TRUE(store->save().has_value());
    auto saved = nlohmann::json::parse(read_file(file));
    // Four threads with 50 keys each, no two alike, make 200. A smaller number means that a save
    // dropped a set made meanwhile.
    EXPECT_EQ(saved.size(), 200u);
    EXPECT_EQ(saved["k3-49"], 49);
}

TEST(SettingsStore, open_default_uses_the_data_directory_from_the_environment)
{
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto store = SettingsStore::open_default();
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ((*store)->path(), dir.path() / "com.tarnu.agent" / "settings.dat");

    ::unsetenv("XDG_DATA_HOME");
    char const* home = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is unset.
    std::string saved_home = home ? home : "";
    ::unsetenv("HOME");
    auto unresolved = SettingsStore::open_default();
    // HOME is put back before the assertions: a failing ASSERT leaves the test at once, and later
    // tests would run without it.
    if (!saved_home.empty())
        ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_TRUE(unresolved.error().starts_with("Failed to resolve app data dir: ")) << unresolved.error();
}
