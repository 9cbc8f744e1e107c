// Built with the peer wire's usage requirements by a test that expects it to fail: the wire's own
// header resolves, and the database sits above the wire, out of its sight.
#include "sync/wire/frame.h"

#include "database/change_log.h"
