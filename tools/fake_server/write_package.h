// write_package: the administrator's side of the enrollment package, for `--write-package`.
#pragma once

namespace tarnu::fake {

// Handles `tarnu-fake-server --write-package PATH --passphrase P [--org ID]` (argv as given to
// main). Returns the process exit status.
int write_package_main(int argc, char** argv);

}
