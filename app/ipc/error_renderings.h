// error_renderings: the debug form in which errors without a message text of their own reach
// the agent: variant name, then an unnamed value in parentheses or named fields in braces; texts
// quoted with escapes (base/debug_text.h). One overload per error enumeration the commands reply;
// each forwards to the owning module's renderer, so the page sees one form everywhere.
//
// Pure; callable from any thread.
#pragma once

#include "connectors/connector.h"
#include "copilot/fact_validation.h"
#include "copilot/recommendation_store.h"
#include "copilot/strategy.h"
#include "delivery/send_safety.h"

#include <string>

namespace tarnu {

inline std::string debug_form(RecommendationStoreError const& error) { return store_error_debug(error); }
inline std::string debug_form(SendSafetyError const& error) { return send_safety_error_debug(error); }
inline std::string debug_form(FactValidationError const& error) { return fact_validation_error_debug(error); }
inline std::string debug_form(ContextError const& error) { return context_error_debug(error); }
inline std::string debug_form(ConnectorError const& error) { return connector_error_debug(error); }

}
