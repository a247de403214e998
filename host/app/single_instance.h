#pragma once
// One orvane per user session: the first instance listens on a local socket in this user's
// runtime folder (paths::runtimeDirectory); a later start asks it to show its window (or, with
// --quit, to stop) and then leaves. Both ends check that the other runs as this user
// (SO_PEERCRED): a socket of another user is no running instance, and its commands are not taken.
//
// One line each way: "show-window [TOKEN]", "ping" or "quit"; the answer "ok", after "quit"
// followed by the instance's process id.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>

class QLocalServer;

namespace orvane::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // What the running instance does for later starts.
    struct Requests {
        // Show the window, raised and focused; the token is the desktop's activation token of
        // the later start (empty when it had none).
        std::function<void(const QString& activationToken)> showWindow;
        std::function<void()> quit;
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when a running instance took the request to show its window (this process should
    // end). `activationToken` lets the desktop give that window the focus.
    bool handOverToRunningInstance(const QString& activationToken = {});

    // True when an instance runs and answers (it is asked nothing else).
    bool runningInstanceAnswers();

    // The running instance's process id once it has taken the request to stop; nothing when no
    // instance answers.
    std::optional<pid_t> askRunningInstanceToQuit();

    // Becomes the running instance.
    bool listen(Requests requests);

    // Stops answering and removes the socket, so that a relaunched instance can take over.
    void close();

    // Empty when this user has no private runtime folder.
    static QString socketPath();

    // Whether a request found a socket served by another user (and took no answer from it).
    [[nodiscard]] bool foundForeignInstance() const { return foreignInstance_; }

private:
    // Sends one request line; the answer line, or nothing from a silent or absent instance.
    std::optional<QByteArray> ask(const QByteArray& request);

    QLocalServer* server_ = nullptr;
    bool foreignInstance_ = false;
};

} // namespace orvane::app
