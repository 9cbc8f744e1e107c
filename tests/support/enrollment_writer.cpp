// The writer is defined inline in its header (the fake server shares it); this unit checks
// that the header stands on its own.
#include "tools/fake_server/package_writer.h"
