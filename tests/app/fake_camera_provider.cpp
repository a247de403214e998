// Stands in for orvane-camera in the activation tests: after an optional delay it publishes one
// listening socket in $XDG_RUNTIME_DIR/orvane-camdev/, writes its pid next to it, and then
// accepts and drops connections until it is killed.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    const int delayMs = argc > 1 ? std::atoi(argv[1]) : 0;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) {
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(runtime) / "orvane-camdev";
    std::filesystem::create_directories(dir);
    { std::ofstream(dir.parent_path() / "fake-provider.pid") << ::getpid() << "\n"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    const auto path = (dir / "fake.sock").string();
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        return 3;
    }
    while (true) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
            ::close(client);
        }
    }
}
