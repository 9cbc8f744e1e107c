// delivery_tables: the IPC tables of the send of an accepted recommendation and of its
// attempts' outcomes.
//
// record_table.h says how a table is written and what generic code does with it.
#pragma once

#include "app/ipc/record_table.h"
#include "delivery/send_pipeline.h"
#include "records/records.h"  // OptionalText

#include <string>
#include <type_traits>
#include <vector>

namespace tarnu {

struct SendAttemptRef {
    OptionalText communication_id;
    std::string attempt_id;
};

constexpr auto record_table(std::type_identity<SendRecommendationInput>)
{
    return describe_record("SendRecommendationInput",
        field("recommendation_id", &SendRecommendationInput::recommendation_id),
        field("connector_code", &SendRecommendationInput::connector_code), field("to", &SendRecommendationInput::to),
        field("subject", &SendRecommendationInput::subject), field("draft_body", &SendRecommendationInput::draft_body));
}

constexpr auto record_table(std::type_identity<SendAttemptOutcome>)
{
    return describe_record("SendAttemptOutcome", field("communication_id", &SendAttemptOutcome::communication_id),
        field("attempt_id", &SendAttemptOutcome::attempt_id), field("uncertain", &SendAttemptOutcome::uncertain),
        field("failure_reason", &SendAttemptOutcome::failure_reason));
}

constexpr auto record_table(std::type_identity<SendAttemptRef>)
{
    return describe_record("SendAttemptRef", field("communication_id", &SendAttemptRef::communication_id),
        field("attempt_id", &SendAttemptRef::attempt_id));
}

}
