// event_rows: a sync_events row read back as the record a peer sends. The row's columns from
// `first` on are id, device_id, sequence, logical_clock, event_type, entity_type, entity_id,
// payload, created_at.
#pragma once

#include "bench_support.h"
#include "database/change_log.h"
#include "database/sqlite.h"
#include "sync/events.h"

namespace tarnu::bench {

inline EventRecord event_record_at(Statement const& statement, int first)
{
    SyncEvent event;
    event.id = must(statement.text(first), "id");
    event.device_id = must(statement.blob(first + 1), "device_id");
    event.sequence = must(statement.integer(first + 2), "sequence");
    event.logical_clock = must(statement.integer(first + 3), "clock");
    event.event_type = must(statement.text(first + 4), "type");
    event.entity_type = must(statement.text(first + 5), "entity");
    event.entity_id = must(statement.optional_text(first + 6), "entity_id");
    event.payload = must(statement.blob(first + 7), "payload");
    event.created_at = must(statement.text(first + 8), "created_at");
    return must(event_record_from_row(event), "record");
}

}
