// tarnu-fake-server: a loopback stand-in for the organization's server, for tests and demos.
#include "server.h"
#include "write_package.h"

#include <string_view>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--write-package")
            return tarnu::fake::write_package_main(argc, argv);
    }
    return tarnu::fake::run_server(argc, argv);
}
