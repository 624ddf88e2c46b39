/*
 * Reads a WHEP offer's SDP with GStreamer's SDP library and picks out what the server can send.
 * Only video sections that receive are considered: not sendonly or inactive, and with a port other
 * than 0. OfferedH264 turns each payload type of such sections into caps and takes the first H.264
 * in packetization mode 1, or an earlier one whose profile-level-id begins with the wanted
 * profile_idc. ExtensionsOffered reads the extmap ids of the first such section only. Both parse
 * the text afresh through Parsed, which gives null for anything but SDP with a media section.
 */
#include "webrtc_offer.h"

#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace twincam::serve {
namespace {

// The caps' field as a string; "" when absent.
std::string Field(const GstStructure *s, const char *name) {
    const char *value = gst_structure_get_string(s, name);
    return value != nullptr ? value : "";
}

// A port of 0 marks a section the offerer has switched off, so it counts as not receiving even
// without a direction attribute.
bool Receives(const GstSDPMedia *media) {
    for (const char *direction : {"sendonly", "inactive"}) {
        if (gst_sdp_media_get_attribute_val(media, direction) != nullptr) return false;
    }
    return gst_sdp_media_get_port(media) != 0;
}

// The parsed SDP, or null when it is not SDP with a media section.
using Sdp = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;
Sdp Parsed(std::string_view sdp) {
    GstSDPMessage *parsed = nullptr;
    gst_sdp_message_new(&parsed);
    Sdp owned(parsed, gst_sdp_message_free);
    const std::string text(sdp);
    // The text must begin with "v=0", parse without error and hold at least one m= line; otherwise
    // null comes back and owned frees the message.
    if (text.rfind("v=0", 0) != 0 ||
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.data()), text.size(), parsed) != GST_SDP_OK ||
        gst_sdp_message_medias_len(parsed) == 0) {
        return Sdp(nullptr, gst_sdp_message_free);
    }
    return owned;
}

bool ReceivesVideo(const GstSDPMedia *media) {
    const char *kind = gst_sdp_media_get_media(media);
    return kind != nullptr && std::string_view(kind) == "video" && Receives(media);
}

}  // namespace

OfferedExtensions ExtensionsOffered(std::string_view sdp) {
    OfferedExtensions found;
    const Sdp parsed = Parsed(sdp);
    // Checking parsed in the condition means an unparsable offer gives both ids as 0.
    for (guint m = 0; parsed && m < gst_sdp_message_medias_len(parsed.get()); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(parsed.get(), m);
        if (!ReceivesVideo(media)) continue;
        // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
        for (guint a = 0; const char *value = gst_sdp_media_get_attribute_val_n(media, "extmap", a); ++a) {
            char *end = nullptr;
            // strtol stops at the "/" or the space after the id. For "3 <uri>" the id is 3, and
            // the uri starts after the first space past it.
            const long id = std::strtol(value, &end, 10);
            const char *uri = std::strchr(end, ' ');
            // The one-byte header form holds only ids 1 to 14, so 0, 15 and up, or a line with no
            // URI are skipped.
            if (id < 1 || id > 14 || uri == nullptr) continue;
            const std::string_view named = std::string_view(uri + 1).substr(0, std::strcspn(uri + 1, " "));
            if (named == kCaptureTimeUri) found.captureTime = static_cast<int>(id);
            if (named == kPlayoutDelayUri) found.playoutDelay = static_cast<int>(id);
        }
        // Only the first receiving video section's extmaps count.
        break;
    }
    return found;
}

std::string ProfileIdc(std::string_view profile) {
    if (profile == "high") return "64";
    if (profile == "main") return "4d";
    // Constrained baseline shares baseline's profile_idc. The constraint flags in the next two hex
    // digits are not compared.
    if (profile == "baseline" || profile == "constrained-baseline") return "42";
    return "";
}

std::optional<int> OfferedH264(std::string_view sdp, std::string_view profileIdc, std::string *why) {
    const Sdp owned = Parsed(sdp);
    GstSDPMessage *parsed = owned.get();
    if (parsed == nullptr) {
        *why = "the offer is not SDP with a media section";
        return std::nullopt;
    }
    std::optional<int> any, matching;
    bool video = false;
    // Once a profile match is found, both loops stop.
    for (guint m = 0; m < gst_sdp_message_medias_len(parsed) && !matching; ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(parsed, m);
        if (!ReceivesVideo(media)) continue;
        video = true;
        for (guint f = 0; f < gst_sdp_media_formats_len(media) && !matching; ++f) {
            const int pt = std::atoi(gst_sdp_media_get_format(media, f));
            GstCaps *caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (caps == nullptr) continue;
            const GstStructure *s = gst_caps_get_structure(caps, 0);
            if (Field(s, "encoding-name") == "H264" && Field(s, "packetization-mode") == "1") {
                if (!any) any = pt;
                // The first two hex digits of profile-level-id are the profile_idc. For example,
                // "42e01f" matches "42". An empty profileIdc never matches, so the first H.264 is
                // taken.
                if (!profileIdc.empty() && Field(s, "profile-level-id").substr(0, 2) == profileIdc) matching = pt;
            }
            gst_caps_unref(caps);
        }
    }
    // why is set only when nothing is returned. If any was found, it is returned without a reason.
    if (!video) *why = "the offer has no video section that receives";
    else if (!any) *why = "the offer has no H.264 in packetization mode 1, the only video served";
    return matching ? matching : any;
}

}  // namespace twincam::serve
