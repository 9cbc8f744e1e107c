// The window application's entry: everything happens in run_app.
#include "app/startup.h"

int main(int argc, char** argv)
{
    return tarnu::run_app(argc, argv);
}
