// append_disclosure against the shared table of cases that the front end's own copy of the
// append is checked against too, so the two can never drift apart.
#include "delivery/compliance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>

namespace tarnu {
namespace {

TEST(DisclosureAppend, every_case_of_the_shared_table_gives_its_expected_body)
{
    std::ifstream file(DISCLOSURE_APPEND_CASES);
    ASSERT_TRUE(file) << "cannot open " << DISCLOSURE_APPEND_CASES;
    auto const cases = nlohmann::json::parse(file);
    ASSERT_TRUE(cases.is_array());
    ASSERT_FALSE(cases.empty());
    for (auto const& c : cases) {
        auto const name = c.at("name").get<std::string>();
        SCOPED_TRACE(name);
        auto const& disclosure = c.at("disclosure");
        ASSERT_TRUE(disclosure.is_null() || disclosure.is_string()) << "disclosure must be a string or null";
        std::optional<std::string> text;
        if (disclosure.is_string())
            text = disclosure.get<std::string>();
        EXPECT_EQ(append_disclosure(c.at("body").get<std::string>(), text), c.at("expected").get<std::string>());
    }
}

}
}
