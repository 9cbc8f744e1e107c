// record_tables: every IPC table of the argument records the page sends and the reply records it
// reads back, for code that speaks for all command areas (the tests, the headless host). A
// command file includes only its own area's tables from app/ipc/tables/.
//
// Readers: read_record<DebtInput>(value), or record<DebtInput>("input") in a command's argument
// list; the value text of an argument record is "struct " + its name. Replies: to_reply(record),
// to_reply(list) (reply.h).
#pragma once

#include "app/ipc/tables/action_tables.h"
#include "app/ipc/tables/calendar_tables.h"
#include "app/ipc/tables/communication_tables.h"
#include "app/ipc/tables/connector_tables.h"
#include "app/ipc/tables/copilot_tables.h"
#include "app/ipc/tables/debt_tables.h"
#include "app/ipc/tables/debtor_tables.h"
#include "app/ipc/tables/delivery_tables.h"
#include "app/ipc/tables/document_tables.h"
#include "app/ipc/tables/relation_tables.h"
