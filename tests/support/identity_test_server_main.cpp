// The identity test server as a program, for trying the sign-in screens by hand or from a click-through: it prints
// where it listens, the certificate authority to trust and a resource folder holding a matching identity.json, then
// serves until it is interrupted.
//
//     build/tests/support/vantorelle-identity-test-server --user ada@example.com 'correct horse' 'Ada Lovelace'
//     domain https://127.0.0.1:40123
//     ca_file /tmp/vantorelle-test-XXXX/ca.pem
//     resources /tmp/vantorelle-test-YYYY
//     VANTORELLE_CA_FILE=... VANTORELLE_RESOURCES=... scripts/run

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/identity_test_server.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
    using namespace vantorelle::testing;
    // Blocked before the server's threads start, so they inherit the mask and only sigwait() below sees the signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    IdentityTestServer server;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--user" && i + 2 < argc) {
            IdentityTestUser user{.email = argv[i + 1], .password = argv[i + 2]};
            i += 2;
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) user.name = argv[++i];
            server.addUser(user);
        } else {
            std::cerr << "usage: " << argv[0] << " [--user EMAIL PASSWORD [NAME]]...\n";
            return 2;
        }
    }
    TempDir resources;
    std::ofstream(resources / "identity.json") << server.identityJson().dump(2) << "\n";
    std::cout << "domain " << server.domain() << "\nca_file " << server.caFile().string() << "\nresources "
              << resources.path().string() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
