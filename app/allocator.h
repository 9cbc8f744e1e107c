// allocator: how the process's allocator treats the large buffers of list replies and uploads.
#pragma once

namespace tarnu {

// Keeps buffers of up to tens of megabytes on the heap and keeps freed heap memory for the next
// request, instead of mapping fresh pages for every reply and returning them right after:
// touching fresh pages cost more than writing the reply itself. Call once, first thing in main.
void keep_large_buffers_on_the_heap();

}
