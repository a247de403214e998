#pragma once
// The receiver's private state, for the tests that arrange or read what no seam shows: the
// per-second counters, the sink writer, the decoder and the stream format, the preview views.
// Used in the state's own context only (the accessors assert it), like the receiver itself.
// Senders, demand and status go through the receiver's SenderInput instead (memory_sender.h).
// Queue state: on the queue; main state: on the main thread.

#include "host/receiver/receiver.h"

namespace orvane::test {

struct ReceiverProbe {
    static Receiver::QueueState& queueState(Receiver& receiver) { return receiver.queueState(); }
    static Receiver::MainState& mainState(Receiver& receiver) { return receiver.mainState(); }

    // The decode path as the current sender's messages reach it, for the tests of decoding
    // itself: which sender is current and what it was asked for are the sender tests' matter.
    static void parameterSets(Receiver& receiver, const std::vector<std::vector<std::uint8_t>>& sets) {
        static_cast<SenderHub::Pipeline&>(receiver).parameterSets(sets);
    }
    // The computer's name has been looked up (on the queue): the pairing link and the sender
    // page follow.
    static void hostNameFound(Receiver& receiver, const std::string& name) { receiver.hostNameFound(name); }
    static void stopOnQueue(Receiver& receiver) { receiver.stopOnQueue(); }
    static void picture(Receiver& receiver, const std::vector<std::uint8_t>& unit, bool forCamera) {
        static_cast<SenderHub::Pipeline&>(receiver).picture(unit, forCamera);
    }
};

} // namespace orvane::test
