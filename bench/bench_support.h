// bench_support: what the command-line benchmarks share: a steady clock in seconds, stopping
// with the reason on a failed step, the options of a command line, a list option's numbers, and
// a body run with stdout silenced.
#pragma once

#include "base/result.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarnu::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// "<program>: <what>" on stderr, then exit 1.
[[noreturn]] inline void die(std::string const& what)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

template <typename T> T must(Result<T> result, std::string const& what)
{
    if (!result)
        die(what + ": " + result.error());
    return std::move(*result);
}

inline void must(Result<void> result, std::string const& what)
{
    if (!result)
        die(what + ": " + result.error());
}

// A command line's options in order, each a name and, for most, the argument after it:
//   while (auto name = options.next()) { if (*name == "--rounds") rounds = options.integer(); ... }
class Options {
public:
    Options(int argc, char** argv)
        : m_argc(argc)
        , m_argv(argv)
    {
    }

    // The next option's name; nothing after the last.
    std::optional<std::string> next()
    {
        if (m_index + 1 >= m_argc)
            return std::nullopt;
        m_name = m_argv[++m_index];
        return m_name;
    }

    // The value of the option just named; stops the benchmark when the command line ends first.
    std::string value()
    {
        if (m_index + 1 >= m_argc)
            die(m_name + " needs a value");
        return m_argv[++m_index];
    }

    int integer() { return std::atoi(value().c_str()); }

private:
    int m_argc;
    char** m_argv;
    int m_index { 0 };
    std::string m_name;
};

// "1,20,300" as numbers, for the options that take a list.
template <typename T> std::vector<T> numbers(std::string const& text)
{
    std::vector<T> values;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(',', start);
        values.push_back(static_cast<T>(std::atoll(text.substr(start, end - start).c_str())));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return values;
}

// init_db prints its progress lines; keep them out of the report.
template <typename Body> auto quietly(Body&& body)
{
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    auto result = body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    return result;
}

}
