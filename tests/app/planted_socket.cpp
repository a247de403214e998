// orvane_planted_socket: what another user could put where an Orvane looks for its running
// instance: a local socket that answers "ok" to every line, as a running instance would, and
// writes down every line it is sent.
//
//   orvane_planted_socket SOCKET_PATH RECEIVED_FILE
//
// RECEIVED_FILE is created (empty) once the socket listens; each line received is appended.
// Runs until it is killed.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: orvane_planted_socket SOCKET_PATH RECEIVED_FILE\n";
        return 2;
    }
    const std::string path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::cerr << "orvane_planted_socket: path too long\n";
        return 2;
    }
    std::strcpy(address.sun_path, path.c_str());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(server, 8) != 0) {
        std::perror("orvane_planted_socket");
        return 1;
    }
    std::ofstream(argv[2]).flush();
    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        // A peer that connects and leaves without a word is told nothing and has said nothing.
        std::string line;
        char c = 0;
        bool said = false;
        while (::read(client, &c, 1) == 1) {
            said = true;
            if (c == '\n') {
                break;
            }
            line += c;
        }
        if (!said) {
            ::close(client);
            continue;
        }
        std::ofstream(argv[2], std::ios::app) << line << "\n";
        const char answer[] = "ok\n";
        [[maybe_unused]] const auto written = ::write(client, answer, sizeof answer - 1);
        ::close(client);
    }
}
