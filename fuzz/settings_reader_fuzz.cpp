// The settings file reader: any bytes as "settings.dat" open as a store (empty when the file
// is unreadable), whose values can be read and written back without a crash.
#include "settings_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

std::filesystem::path const& scratch_file()
{
    static std::filesystem::path const file = [] {
        auto dir = std::filesystem::temp_directory_path() / ("tarnu-settings-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        static std::filesystem::path const to_remove = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(to_remove, ignored);
        });
        return dir / "settings.dat";
    }();
    return file;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const& file = scratch_file();
    std::filesystem::remove_all(file.parent_path());
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    auto store = tarnu::SettingsStore::open(file, { .save_delay = std::chrono::hours(1) });
    for (char const* key : { "salt", "session", "token", "" }) {
        if (auto value = store->get(key))
            (void)value->dump();
    }
    store->set("fuzz", 1);
    if (!store->save())
        std::abort();
    return 0;
}
