#include "host/pairing/pairing_link.h"
#include "host/receiver/receiver.h"
#include "host/receiver/tablet_sender.h"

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
    std::optional<std::string> hostName;
    if (key && services_.localHostName) {
        hostName = services_.localHostName();
    }
    if (!key || !hostName || hostName->empty()) {
        // Without a key or a name there is nothing to pair with: no listener and no meter.
        onMain([](Receiver& self) {
            self.model_.pairingStatus.set("このコンピューターの名前と鍵ファイル（~/.local/share/orvane/secrets/"
                                          "com.mostrel.pellix.pairing/receiver）を確認してOrvaneを開き直してください");
        });
        return;
    }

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
        result.listener->setStateHandler(
            [weak, hostName = *hostName, key = *key](net::Listener::State state, const std::string& error) {
            if (auto self = weak.lock()) {
                self->listenerStateChanged(state, error, hostName, key);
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
}

void Receiver::listenerStateChanged(net::Listener::State state, const std::string& error, const std::string& hostName,
                                    const std::vector<std::uint8_t>& key) {
    assertQueue();
    switch (state) {
    case net::Listener::State::failed:
        onMain([text = cannotStartText() + error](Receiver& self) {
            self.model_.pairingURL.set(std::nullopt);
            self.model_.pairingStatus.set(text);
        });
        return;
    case net::Listener::State::ready:
        onMain([host = hostName + ".local", key](Receiver& self) {
            self.model_.pairingURL.set(pairing::makePairingLink(host, key));
        });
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
