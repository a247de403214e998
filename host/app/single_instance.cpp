#include "host/app/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

namespace orvane::app {

namespace {
constexpr int kWaitMs = 2000;
const QByteArray kShowWindow = "show-window";
const QByteArray kPing = "ping";
const QByteArray kQuit = "quit";
const QByteArray kDone = "ok";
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
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) {
        runtime = QDir::tempPath() + "/orvane-" + QString::number(::getuid());
        QDir().mkpath(runtime);
    }
    return runtime + "/orvane-instance";
}

std::optional<QByteArray> SingleInstance::ask(const QByteArray& request) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kWaitMs)) {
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
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // No instance answered: a socket file left there belongs to one that died.
    QLocalServer::removeServer(socketPath());
    if (!server_->listen(socketPath())) {
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, requests] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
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
