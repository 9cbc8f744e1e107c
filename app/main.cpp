// The window application's entry: everything happens in run_app.
#include "app/allocator.h"
#include "app/process_memory.h"
#include "app/startup.h"

int main(int argc, char** argv)
{
    tarnu::keep_memory_out_of_dumps();
    tarnu::keep_large_buffers_on_the_heap();
    return tarnu::run_app(argc, argv);
}
