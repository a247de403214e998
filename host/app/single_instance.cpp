#include "host/app/single_instance.h"

#include "platform/paths/runtime_directory.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace orvane::app {

namespace {
constexpr int kWaitMs = 2000;
const QByteArray kShowWindow = "show-window";
const QByteArray kPing = "ping";
const QByteArray kQuit = "quit";
const QByteArray kDone = "ok";

// Whether the process at the other end of a local socket runs as this user. The socket lives in
// our private runtime folder, and still neither end takes another user's word: a planted socket
// must not make a start believe Orvane runs, nor get commands from it.
bool peerIsThisUser(qintptr descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return descriptor >= 0 && ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::geteuid();
}
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    close();
}

void SingleInstance::close() {
    if (server_ != nullptr) {
        server_->close();
    }
}

QString SingleInstance::socketPath() {
    const auto runtime = paths::runtimeDirectory();
    if (runtime.empty()) {
        return {};
    }
    return QString::fromStdString((runtime / "orvane-instance").string());
}

std::optional<QByteArray> SingleInstance::ask(const QByteArray& request) {
    const QString path = socketPath();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kWaitMs)) {
        return std::nullopt;
    }
    if (!peerIsThisUser(socket.socketDescriptor())) {
        foreignInstance_ = true;
        return std::nullopt;
    }
    socket.write(request + "\n");
    if (!socket.waitForBytesWritten(kWaitMs)) {
        return std::nullopt;
    }
    // A silent peer is a hung instance, not ours to wait for.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kWaitMs)) {
            return std::nullopt;
        }
    }
    return socket.readLine().trimmed();
}

bool SingleInstance::handOverToRunningInstance(const QString& activationToken) {
    QByteArray request = kShowWindow;
    const QByteArray token = activationToken.toUtf8().simplified();
    if (!token.isEmpty() && !token.contains(' ')) {
        request += " " + token;
    }
    const auto answer = ask(request);
    return answer && *answer == kDone;
}

bool SingleInstance::runningInstanceAnswers() {
    const auto answer = ask(kPing);
    return answer && *answer == kDone;
}

std::optional<pid_t> SingleInstance::askRunningInstanceToQuit() {
    const auto answer = ask(kQuit);
    if (!answer || !answer->startsWith(kDone + " ")) {
        return std::nullopt;
    }
    bool ok = false;
    const auto pid = answer->mid(kDone.size() + 1).toLongLong(&ok);
    if (!ok || pid <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

bool SingleInstance::listen(Requests requests) {
    const QString path = socketPath();
    if (path.isEmpty()) {
        return false;
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // No instance of ours answered: a socket file left there belongs to one that died, or was
    // put there by someone else.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, requests] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, socket, [socket, requests] {
                if (!socket->canReadLine()) {
                    return;
                }
                const QByteArray line = socket->readLine().trimmed();
                const auto words = line.split(' ');
                if (words.front() == kShowWindow && words.size() <= 2) {
                    requests.showWindow(words.size() == 2 ? QString::fromUtf8(words[1]) : QString());
                    socket->write(kDone + "\n");
                    socket->flush();
                } else if (line == kPing) {
                    socket->write(kDone + "\n");
                    socket->flush();
                } else if (line == kQuit) {
                    socket->write(kDone + " " + QByteArray::number(::getpid()) + "\n");
                    // The answer leaves before the event loop ends.
                    socket->waitForBytesWritten(kWaitMs);
                    QTimer::singleShot(0, qApp, requests.quit);
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

} // namespace orvane::app
