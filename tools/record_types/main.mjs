// Writes the page's record types from the host's tables.
//   node tools/record_types/main.mjs [tables.json] [out.ts]
import { DEFAULT_OUT, DEFAULT_TABLES, writeRecordTypesOrExit } from './record_types.mjs';

writeRecordTypesOrExit(process.argv[2] ?? DEFAULT_TABLES, process.argv[3] ?? DEFAULT_OUT);
