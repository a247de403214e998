#pragma once
// One orvane per user session: the first instance listens on a local socket in
// $XDG_RUNTIME_DIR; a later start asks it to open a new window and then leaves.

#include <QObject>

#include <functional>

class QLocalServer;

namespace orvane::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when a running instance took the request to open a window (this process should end).
    bool handOverToRunningInstance();

    // Becomes the running instance; `openWindow` runs for each later start.
    bool listen(std::function<void()> openWindow);

    // Stops answering and removes the socket, so that a relaunched instance can take over.
    void close();

    static QString socketPath();

private:
    QLocalServer* server_ = nullptr;
};

} // namespace orvane::app
