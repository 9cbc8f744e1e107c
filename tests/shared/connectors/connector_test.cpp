// The connector error's two text forms and the registry of adapter factories.
#include "connectors/connector.h"
#include "connectors/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

// Pins the exact wording of connector errors and the exact matching of the adapter registry. A
// table of these records feeds the first test, which builds a ConnectorError from each row without
// a provider response and compares its display and debug texts. The second test looks up codes in
// a registry made with default seams, first near misses that must find nothing, then the real
// codes, each of which must build an adapter. No request is sent, since the adapters are only
// built and asked for their code.
struct ErrorCase {
    ConnectorErrorKind kind;
    // A std::string rather than a C string, so that the row built with length 9 keeps its NUL at
    // index 3 and the bell after it.
    std::string message;
    // Null skips the display check for that row.
    char const* display;
    char const* debug;
};

TEST(ConnectorErrorText, display_is_kind_and_message_and_debug_is_the_escaped_record)
{
    ErrorCase const cases[] = {
        { ConnectorErrorKind::LocalConfigurationError, "model is empty", "LocalConfigurationError: model is empty",
            R"(ConnectorError { kind: LocalConfigurationError, message: "model is empty", provider_response: None })" },
        { ConnectorErrorKind::AuthenticationFailed, "say \"hi\"\nnow", "AuthenticationFailed: say \"hi\"\nnow",
            R"(ConnectorError { kind: AuthenticationFailed, message: "say \"hi\"\nnow", provider_response: None })" },
        { ConnectorErrorKind::InvalidRecipient, "a\\b\tc\rd", "InvalidRecipient: a\\b\tc\rd",
            R"(ConnectorError { kind: InvalidRecipient, message: "a\\b\tc\rd", provider_response: None })" },
        { ConnectorErrorKind::RateLimited, std::string("nul\0bell\x07", 9), nullptr,
            R"(ConnectorError { kind: RateLimited, message: "nul\0bell\u{7}", provider_response: None })" },
        { ConnectorErrorKind::ProviderTransientError, "caf\xC3\xA9 \xE2\x80\xA8", nullptr,
            "ConnectorError { kind: ProviderTransientError, message: \"caf\xC3\xA9 \\u{2028}\", provider_response: "
            "None }" },
        { ConnectorErrorKind::ProviderPermanentError, "", "ProviderPermanentError: ",
            R"(ConnectorError { kind: ProviderPermanentError, message: "", provider_response: None })" },
        { ConnectorErrorKind::TransportError, "x", "TransportError: x",
            R"(ConnectorError { kind: TransportError, message: "x", provider_response: None })" },
        { ConnectorErrorKind::ResponseParseError, "x", "ResponseParseError: x",
            R"(ConnectorError { kind: ResponseParseError, message: "x", provider_response: None })" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.debug);
        ConnectorError error { c.kind, c.message, std::nullopt };
        if (c.display) {
            EXPECT_EQ(connector_error_display(error), c.display);
        }
        EXPECT_EQ(connector_error_debug(error), c.debug);
    }
    // A change to this kind's number fails here.
    EXPECT_EQ(static_cast<int>(ConnectorErrorKind::ResponseParseError), 7);
}

TEST(ConnectorRegistryLookup, is_exact_and_every_code_builds_its_own_adapter)
{
    auto registry = connector_registry(ProviderSeams {});
    // Each code is one slip from a real one (a capital, a blank at either end, a lost suffix) or
    // empty, so a lookup that trims or folds case would fail.
    for (auto code : { "Resend-email", "resend-email ", " twilio-sms", "gemini", "" }) {
        SCOPED_TRACE(code);
        EXPECT_EQ(registry.find(code), nullptr);
    }
    EXPECT_EQ(no_adapter_text("Resend-email"), "No adapter registered for Resend-email");

    struct Built {
        std::string_view code;
        char const* credential;
        nlohmann::json configuration;
    };
    Built const codes[] = {
        { RESEND_EMAIL, R"({"apiKey":"k"})", { { "from", "a@b.example" } } },
        { TWILIO_SMS, R"({"accountSid":"AC1","authToken":"t"})", { { "from", "+1555" } } },
        { MOCEAN_SMS, R"({"apiToken":"t"})", { { "from", "Tarnu" } } },
        { GEMINI_AI, R"({"apiKey":"k"})", { { "model", "m" } } },
        { OPENAI_COMPATIBLE, R"({"apiKey":"k"})", { { "model", "m" }, { "base_url", "https://llm.example.com/v1" } } },
    };
    for (auto const& c : codes) {
        SCOPED_TRACE(c.code);
        auto const* factory = registry.find(c.code);
        // Must stop the test on null, because the factory is dereferenced below.
        ASSERT_NE(factory, nullptr);
        std::string credential = c.credential;
        auto adapter = (*factory)(ConnectorSettings { { credential.begin(), credential.end() }, c.configuration });
        ASSERT_TRUE(adapter) << adapter.error().message;
        // Catches two factories registered under each other's codes.
        EXPECT_EQ((*adapter)->connector_code(), c.code);
    }
}

}
}
