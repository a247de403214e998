#include "host/app/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace orvane::app {

namespace {
constexpr int kWaitMs = 2000;
const QByteArray kOpenWindow = "open-window\n";
const QByteArray kDone = "ok\n";
} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() { close(); }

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

bool SingleInstance::handOverToRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kWaitMs)) {
        return false;
    }
    socket.write(kOpenWindow);
    if (!socket.waitForBytesWritten(kWaitMs)) {
        return false;
    }
    // The answer says the window is open; a silent peer is a hung instance, not ours to wait for.
    while (socket.bytesAvailable() < kDone.size()) {
        if (!socket.waitForReadyRead(kWaitMs)) {
            return false;
        }
    }
    return socket.readAll().startsWith(kDone);
}

bool SingleInstance::listen(std::function<void()> openWindow) {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // No instance answered: a socket file left there belongs to one that died.
    QLocalServer::removeServer(socketPath());
    if (!server_->listen(socketPath())) {
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this, openWindow] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [socket, openWindow] {
                if (!socket->canReadLine()) {
                    return;
                }
                const QByteArray line = socket->readLine();
                if (line == kOpenWindow) {
                    openWindow();
                    socket->write(kDone);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

} // namespace orvane::app
