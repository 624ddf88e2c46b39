// Keeps a consumer's H.264 decodable: it starts at a key frame, and once it
// falls behind (its queue full) it skips to the next one that finds room,
// since anything else would not decode. A key frame never goes into a full
// queue: a consumer that stopped reading would grow it by one each interval.
#ifndef TWINCAM_SERVE_KEY_FRAME_GATE_H
#define TWINCAM_SERVE_KEY_FRAME_GATE_H

namespace twincam::serve {

class KeyFrameGate {
public:
    // Whether this unit goes on: false from a full queue until a key frame
    // with room. isKey() is asked only while the gate is closed and the
    // queue has room (it may cost a parse).
    template <class IsKey>
    bool Pass(bool full, IsKey isKey) {
        return open_ = !full && (open_ || isKey());
    }
    // From the next key frame on again.
    void Close() { open_ = false; }

private:
    bool open_ = false;
};

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_KEY_FRAME_GATE_H
