/* global currentFrame */
// The microphone on the audio thread: its samples, mixed to mono, handed to the page in chunks of
// one packet each, with the context's frame number of each chunk's first sample (the page turns
// that into a capture time). It writes nothing to its output, which is silence.

class Capture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.size = options.processorOptions.chunkFrames;
    this.chunk = new Float32Array(this.size);
    this.filled = 0;
    this.first = 0;
    // A capture that starts again must not send the end of the one before it.
    this.port.onmessage = () => {
      this.filled = 0;
    };
  }

  process(inputs) {
    const channels = inputs[0] || [];
    // An input without channels (nothing connected yet) still moves the clock on: silence.
    const frames = channels.length > 0 ? channels[0].length : 128;
    let at = 0;
    while (at < frames) {
      if (this.filled === 0) this.first = currentFrame + at;
      const count = Math.min(frames - at, this.size - this.filled);
      for (let i = 0; i < count; i++) {
        let sum = 0;
        for (const channel of channels) sum += channel[at + i];
        this.chunk[this.filled + i] = channels.length > 0 ? sum / channels.length : 0;
      }
      this.filled += count;
      at += count;
      if (this.filled === this.size) {
        this.port.postMessage({ frame: this.first, samples: this.chunk }, [this.chunk.buffer]);
        this.chunk = new Float32Array(this.size);
        this.filled = 0;
      }
    }
    return true;
  }
}

registerProcessor("orvane-capture", Capture);
