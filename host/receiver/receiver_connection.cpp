#include "host/pairing/pairing_key.h"
#include "host/pairing/pairing_link.h"
#include "host/receiver/receiver.h"
#include "host/receiver/tablet_sender.h"
#include "platform/dispatch/serial_queue.h"

#include <chrono>

namespace orvane {

namespace {

const std::string& cannotStartText() {
    static const std::string text = "接続を開始できません。";
    return text;
}

} // namespace

void Receiver::startListening() {
    auto& q = queueState();
    if (q.stopped) {
        return;
    }
    std::optional<std::vector<std::uint8_t>> key;
    if (services_.loadOrCreatePairingKey) {
        key = services_.loadOrCreatePairingKey();
    }
    if (!key) {
        // Without a key there is nothing to pair with: no listener and no meter.
        showCannotPair();
        return;
    }
    q.pairingKey = *key;
    // Made with the listener, so that apps can pick the microphone before any phone connects.
    startMicrophone();

    net::ListenerResult result;
    if (services_.makeListener) {
        result = services_.makeListener(*key, services_.listenerPort);
    }
    if (!result.listener) {
        onMain([text = cannotStartText() + result.error](Receiver& self) { self.model_.pairingStatus.set(text); });
    } else {
        std::weak_ptr<Receiver> weak = weak_from_this();
        result.listener->setNewConnectionHandler([weak](std::shared_ptr<net::Connection> connection) {
            if (auto self = weak.lock()) {
                self->acceptConnection(connection);
            }
        });
        result.listener->setStateHandler([weak](net::Listener::State state, const std::string& error) {
            if (auto self = weak.lock()) {
                self->listenerStateChanged(state, error);
            }
        });
        result.listener->start(queue());
        q.listener = result.listener;
    }

    using namespace std::chrono_literals;
    q.meter = queue()->schedule(1s, 1s, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->meterTick();
        }
    });
    lookUpHostName();
}

void Receiver::lookUpHostName() {
    if (!services_.localHostName) {
        hostNameFound(std::nullopt);
        return;
    }
    auto& q = queueState();
    if (!q.nameQueue) {
        q.nameQueue =
            services_.nameQueue ? services_.nameQueue : std::make_shared<dispatch::SerialQueue>("pellix.name");
    }
    // The answer goes back by posting; the job holds the receiver only weakly, so a lookup that
    // outlives the receiver finds nobody to tell.
    q.nameQueue->post([lookUp = services_.localHostName, queue = services_.queue, weak = weak_from_this()] {
        auto name = lookUp();
        queue->post([weak, name = std::move(name)] {
            if (auto self = weak.lock()) {
                self->hostNameFound(name);
            }
        });
    });
}

void Receiver::hostNameFound(const std::optional<std::string>& name) {
    auto& q = queueState();
    if (q.stopped) {
        return;
    }
    if (!name || name->empty()) {
        // Without a name there is nothing to pair with either: the listener and the meter that
        // started meanwhile end again.
        q.meter.reset();
        if (q.listener) {
            q.listener->cancel();
            q.listener.reset();
        }
        q.listenerReady = false;
        showCannotPair();
        return;
    }
    q.hostName = *name;
    publishPairingLink();
    startPageListener();
}

// The page's certificate names this computer, so its listener waits for the name.
void Receiver::startPageListener() {
    auto& q = queueState();
    if (!services_.makePageListener || q.pageListener || !q.hostName) {
        return;
    }
    // A new link goes through the queue, so it cannot overtake the first one published below.
    auto linkChanged =
        [weak = weak_from_this(), weakQueue = std::weak_ptr(queue())](const std::optional<std::string>& link) {
        if (auto queue = weakQueue.lock()) {
            queue->post([weak, link] {
                if (auto self = weak.lock()) {
                    self->pageLinkChanged(link);
                }
            });
        }
    };
    auto page = services_.makePageListener(q.pairingKey, *q.hostName, senderInput(), queue(), std::move(linkChanged));
    q.pageListener = std::move(page.source);
    if (!q.pageListener) {
        log("ブラウザ用の待ち受けを開始できません（" + page.error + "）");
    }
    onMain([link = q.pageListener ? page.link : std::nullopt](Receiver& self) { self.model_.senderURL.set(link); });
}

void Receiver::pageLinkChanged(const std::optional<std::string>& link) {
    const auto& q = queueState();
    if (q.stopped || !q.pageListener) {
        return;
    }
    onMain([link](Receiver& self) { self.model_.senderURL.set(link); });
}

void Receiver::showCannotPair() {
    onMain([](Receiver& self) {
        self.model_.pairingStatus.set("このコンピューターの名前と鍵ファイル（" + pairing::pairingKeyPath().string() +
                                      "）を確認してOrvaneを開き直してください");
    });
}

void Receiver::publishPairingLink() {
    const auto& q = queueState();
    if (!q.listenerReady || !q.hostName) {
        return;
    }
    onMain([host = *q.hostName + ".local", key = q.pairingKey](Receiver& self) {
        self.model_.pairingURL.set(pairing::makePairingLink(host, key));
    });
}

void Receiver::listenerStateChanged(net::Listener::State state, const std::string& error) {
    auto& q = queueState();
    switch (state) {
    case net::Listener::State::failed:
        q.listenerReady = false;
        onMain([text = cannotStartText() + error](Receiver& self) {
            self.model_.pairingURL.set(std::nullopt);
            self.model_.pairingStatus.set(text);
        });
        return;
    case net::Listener::State::ready:
        q.listenerReady = true;
        publishPairingLink();
        return;
    case net::Listener::State::setup:
    case net::Listener::State::waiting:
    case net::Listener::State::cancelled:
        return;
    }
}

void Receiver::acceptConnection(const std::shared_ptr<net::Connection>& connection) {
    if (queueState().stopped) {
        connection->cancel();
        return;
    }
    TabletSender::start(connection, queue(), senderInput());
}

} // namespace orvane
