/*
 * Passes replay marks from the feeder thread to the payloader's streaming thread. Asked and Begin
 * choose the CSeq that Mark records with each unit in kept_. Stamp then consumes those marks in
 * pts order to write each RTP packet's extension. One mutex guards the queue and both CSeq fields.
 */
#include "replay_marks.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <utility>

namespace twincam::serve {
namespace {

constexpr guint16 kOnvifProfile = 0xABAC;
constexpr guint8 kClean = 0x80, kEnd = 0x40, kDiscont = 0x20;
// Units pushed whose packets have not all left: a seek's queue at most.
constexpr size_t kMostKept = 64;

}  // namespace

void ReplayMarks::Asked(guint8 cseq, bool seeks) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seeks) {
        next_ = cseq;
    } else {
        cseq_ = cseq;
    }
}

void ReplayMarks::Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
    if (next_) cseq_ = *std::exchange(next_, std::nullopt);
}

void ReplayMarks::Mark(const Unit &unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When no packet has consumed the oldest marks, the oldest one is dropped, so the queue stays
    // bounded.
    if (kept_.size() >= kMostKept) kept_.pop_front();
    kept_.push_back({unit, cseq_});
}

void ReplayMarks::Stamp(GstPadProbeInfo *info) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        // Making the buffer writable may replace it with a copy, so the probe's data is pointed at
        // that copy to pass it on.
        GstBuffer *packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = packet;
        StampPacket(packet);
        return;
    }
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) StampPacket(gst_buffer_list_get_writable(list, i));
}

// A packet's unit is the kept one of its time stamp; those before it are done.
void ReplayMarks::StampPacket(GstBuffer *packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) return;
    // Twelve bytes, or three 32-bit words: the capture time as a big-endian 64-bit NTP value, a
    // flags byte, the CSeq byte and two zero bytes.
    guint8 field[12] = {};
    bool marked = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!kept_.empty() && kept_.front().unit.pts < GST_BUFFER_PTS(packet)) kept_.pop_front();
        if (!kept_.empty() && kept_.front().unit.pts == GST_BUFFER_PTS(packet)) {
            Kept &kept = kept_.front();
            GST_WRITE_UINT64_BE(field, common::NtpTime(kept.unit.captured));
            field[8] = (kept.unit.key ? kClean : 0) | (kept.unit.discont ? kDiscont : 0) |
                       (kept.unit.last && gst_rtp_buffer_get_marker(&rtp) ? kEnd : 0);
            field[9] = kept.cseq;
            marked = true;
        }
    }
    if (marked) {
        gpointer data = nullptr;
        guint16 bits = 0;
        guint words = 0;
        // The extension length is given in 32-bit words; the room actually granted is checked
        // before the copy.
        if (gst_rtp_buffer_set_extension_data(&rtp, kOnvifProfile, sizeof field / 4) &&
            gst_rtp_buffer_get_extension_data(&rtp, &bits, &data, &words) && words * 4 >= sizeof field) {
            memcpy(data, field, sizeof field);
        }
    }
    gst_rtp_buffer_unmap(&rtp);
}

}  // namespace twincam::serve
