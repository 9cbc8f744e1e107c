// The generator's exports as the front end's unit tests call them.
export const DEFAULT_TABLES: string;
export const DEFAULT_OUT: string;
export function recordTypes(tables: unknown): string;
export function writeRecordTypes(tables?: string, out?: string): boolean;
export function writeRecordTypesOrExit(tables?: string, out?: string): void;
