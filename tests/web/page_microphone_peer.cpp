// The receiver's side of the sender page, scripted, for page_microphone_in_browser.sh: the real
// page listener serves the real page to a real browser, and this program stands where the
// receiver stands. It takes the receiver's words from its standard input, one a line:
//   demand N        the wire's demand (0 idle, 1 meeting, 2 preview)
//   microphone N    whether an app records from the computer's microphone (0 or 1)
// and writes what the page sends to its standard output, one line each:
//   listening PORT TOKEN          once, when the page can be opened
//   ready | ended                 a page proved its token | went away
//   status TEXT                   a status message
//   picture                       a picture (params, frame or previewFrame)
//   audio CODEC MICROS RATE BYTES a piece of the microphone, as it came
//   tone CODEC HZ DBFS SPAN_MS SOUND_MS
//                                 every half second of sound: its frequency (zero crossings) and
//                                 level, decoded as the host would (libopus for Opus), and how far
//                                 the capture times moved against the sound's own length
//   fault TEXT                    a packet that breaks the rules (times that go back)
//
// usage: page_microphone_peer [PORT]   (0 or nothing: a port the kernel chooses)

#include "host/receiver/sender.h"
#include "host/web/page_certificate.h"
#include "host/web/page_listener.h"
#include "host/web/page_protocol.h"
#include "host/web/page_token.h"
#include "platform/dispatch/executor.h"
#include "platform/dispatch/serial_queue.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <numeric>
#include <string>

namespace {

using namespace orvane;

std::mutex outputMutex;
void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Half a second of sound at a time: its frequency by zero crossings (a small dead band keeps
// noise near zero from counting), its level, and the capture times against the sound's length.
class ToneMeter {
public:
    void add(const char* codec, std::int64_t captureMicros, std::uint32_t rate, std::span<const float> samples) {
        if (rate != rate_ || codec != codec_) {
            *this = ToneMeter();
            rate_ = rate;
            codec_ = codec;
        }
        if (samples_.empty()) {
            firstMicros_ = captureMicros;
        }
        samples_.insert(samples_.end(), samples.begin(), samples.end());
        lastMicros_ = captureMicros;
        lastCount_ = samples.size();
        if (samples_.size() >= rate_ / 2) {
            report();
            samples_.clear();
        }
    }

private:
    void report() {
        int crossings = 0;
        int side = 0;
        double energy = 0;
        for (const float s : samples_) {
            energy += double{s} * s;
            const int now = s > 0.01f ? 1 : (s < -0.01f ? -1 : 0);
            if (now != 0 && side != 0 && now != side) {
                ++crossings;
            }
            if (now != 0) {
                side = now;
            }
        }
        const double seconds = static_cast<double>(samples_.size()) / rate_;
        const double rms = std::sqrt(energy / static_cast<double>(samples_.size()));
        const double spanMs = static_cast<double>(lastMicros_ - firstMicros_) / 1000.0;
        const double soundMs = 1000.0 * static_cast<double>(samples_.size() - lastCount_) / rate_;
        char line[160];
        std::snprintf(line, sizeof line, "tone %s %.0f %.1f %.1f %.1f", codec_, crossings / 2.0 / seconds,
                      20 * std::log10(std::max(rms, 1e-9)), spanMs, soundMs);
        say(line);
    }

    const char* codec_ = "";
    std::uint32_t rate_ = 0;
    std::vector<float> samples_;
    std::int64_t firstMicros_ = 0;
    std::int64_t lastMicros_ = 0;
    std::size_t lastCount_ = 0;
};

class Receiver final : public SenderInput {
public:
    Receiver() {
        int error = 0;
        opus_ = opus_decoder_create(48000, 1, &error);
    }
    ~Receiver() override { opus_decoder_destroy(opus_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void senderReady(const std::shared_ptr<Sender>& sender) override {
        current_ = sender;
        opus_decoder_ctl(opus_, OPUS_RESET_STATE);
        lastMicros_.reset();
        say("ready");
    }
    void senderMessage(const Sender&, Wire::Kind kind, std::vector<std::uint8_t> payload) override {
        if (kind == Wire::Kind::status) {
            say("status " + decodeStatusText(payload));
        } else if (kind != Wire::Kind::demand) {
            say("picture");
        }
    }
    void senderLink(const Sender&, SenderLink) override {}
    void senderAudio(const Sender&, audio::AudioPacket packet) override {
        const bool opus = packet.codec == audio::AudioPacket::Codec::opus;
        say(std::string("audio ") + (opus ? "opus " : "pcm ") + std::to_string(packet.captureMicros) + " " +
            std::to_string(packet.sampleRate) + " " + std::to_string(packet.data.size()));
        if (lastMicros_ && packet.captureMicros <= *lastMicros_) {
            say("fault capture time went back from " + std::to_string(*lastMicros_) + " to " +
                std::to_string(packet.captureMicros));
        }
        lastMicros_ = packet.captureMicros;
        std::vector<float> samples;
        if (opus) {
            samples.resize(5760);
            const int count = opus_decode_float(opus_, packet.data.data(), static_cast<opus_int32>(packet.data.size()),
                                                samples.data(), static_cast<int>(samples.size()), 0);
            if (count < 0) {
                say(std::string("fault opus packet not decodable: ") + opus_strerror(count));
                return;
            }
            samples.resize(static_cast<std::size_t>(count));
        } else {
            for (std::size_t i = 0; i + 1 < packet.data.size(); i += 2) {
                const auto value = static_cast<std::int16_t>(packet.data[i] | (packet.data[i + 1] << 8));
                samples.push_back(static_cast<float>(value) / 32768.0f);
            }
        }
        meter_.add(opus ? "opus" : "pcm", packet.captureMicros, packet.sampleRate, samples);
    }
    void senderEnded(const Sender& from) override {
        if (current_.get() == &from) {
            current_.reset();
        }
        say("ended");
    }

    // On the queue.
    void command(const std::string& word, int value) {
        if (!current_) {
            say("fault no page for: " + word);
            return;
        }
        if (word == "demand") {
            const auto byte = static_cast<std::uint8_t>(value);
            current_->send(encodeMessage(Wire::Kind::demand, std::span(&byte, 1)));
        } else if (word == "microphone") {
            current_->sendMicrophoneDemand(value != 0);
        } else {
            say("fault unknown command: " + word);
        }
    }

private:
    std::shared_ptr<Sender> current_;
    OpusDecoder* opus_ = nullptr;
    std::optional<std::int64_t> lastMicros_;
    ToneMeter meter_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{1});
    std::string error;
    auto certificate = web::makeCertificate(web::CertificateNames{{"localhost"}, {"127.0.0.1"}}, error);
    if (!certificate) {
        std::fprintf(stderr, "page_microphone_peer: %s\n", error.c_str());
        return 1;
    }
    const std::string token = web::pageToken(key);
    auto queue = std::make_shared<dispatch::SerialQueue>("pellix.mac");
    auto receiver = std::make_shared<Receiver>();
    web::PageListenerParameters parameters;
    parameters.pairingKey = key;
    parameters.computerName = "peer";
    parameters.certificate = *certificate;
    parameters.port = argc > 1 ? static_cast<std::uint16_t>(std::stoi(argv[1])) : 0;
    parameters.log = [](std::string line) { say("log " + line); };
    auto listener = web::PageListener::start(std::move(parameters), queue, receiver, error);
    if (!listener) {
        std::fprintf(stderr, "page_microphone_peer: %s\n", error.c_str());
        return 1;
    }
    say("listening " + std::to_string(listener->port()) + " " + token);
    std::string word;
    int value = 0;
    while (std::cin >> word >> value) {
        queue->post([receiver, word, value] { receiver->command(word, value); });
    }
    listener.reset();
    return 0;
}
