// Built with the base layer's usage requirements by a test that expects it to fail: base's own
// header resolves, and the JSON layer sits above base, out of its sight.
#include "base/result.h"
#include "json/json_text.h"
