// Keeps a consumer's H.264 decodable: it starts at a key frame, and once it
// falls behind (its queue full) it skips to the next one, since anything
// else would not decode. A key frame goes into a full queue, so that a slow
// consumer that still drains gets pictures; never into one twice as full
// (overflowing), so that one that stopped reading holds a bounded queue.
#ifndef TWINCAM_SERVE_KEY_FRAME_GATE_H
#define TWINCAM_SERVE_KEY_FRAME_GATE_H

namespace twincam::serve {

class KeyFrameGate {
public:
    // Whether this unit goes on: false from a full queue until a key frame,
    // and none while the queue overflows. isKey() is asked only while the
    // gate is closed (it may cost a parse).
    template <class IsKey>
    bool Pass(bool full, bool overflowing, IsKey isKey) {
        return open_ = !overflowing && ((open_ && !full) || isKey());
    }
    // From the next key frame on again.
    void Close() { open_ = false; }

private:
    bool open_ = false;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_KEY_FRAME_GATE_H
