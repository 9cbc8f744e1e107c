/*
 * Maps a connector code to the function that builds its adapter; connector_registry binds the five
 * build functions to one set of seams, so a caller then supplies only the settings.
 */
#include "connectors/registry.h"

#include "connectors/gemini_ai.h"
#include "connectors/mocean_sms.h"
#include "connectors/openai_compatible.h"
#include "connectors/resend_email.h"
#include "connectors/twilio_sms.h"

namespace tarnu {

void ConnectorRegistry::add(std::string code, AdapterFactory factory)
{
    m_factories.insert_or_assign(std::move(code), std::move(factory));
}

AdapterFactory const* ConnectorRegistry::find(std::string_view code) const
{
    // The map has no transparent hash, so the view is copied into a string for the look-up. The
    // returned pointer aims into the map: calling find on a temporary registry leaves it dangling
    // after that expression.
    auto found = m_factories.find(std::string(code));
    return found == m_factories.end() ? nullptr : &found->second;
}

ConnectorRegistry connector_registry(ProviderSeams const& seams)
{
    // Each factory keeps its own copy of the seams: the registry may outlive the caller's.
    auto bind = [&](auto build) -> AdapterFactory {
        return [build, seams](ConnectorSettings settings) { return build(std::move(settings), seams); };
    };
    ConnectorRegistry registry;
    registry.add(std::string(RESEND_EMAIL), bind(build_resend_adapter));
    registry.add(std::string(TWILIO_SMS), bind(build_twilio_adapter));
    registry.add(std::string(MOCEAN_SMS), bind(build_mocean_adapter));
    registry.add(std::string(GEMINI_AI), bind(build_gemini_adapter));
    registry.add(std::string(OPENAI_COMPATIBLE), bind(build_openai_adapter));
    return registry;
}

}
