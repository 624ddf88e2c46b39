// What the ONVIF device writes: SOAP 1.2 envelopes, their elements with
// every text escaped, and faults with ONVIF's subcodes.
#ifndef TWINCAM_SERVE_SOAP_REPLY_H
#define TWINCAM_SERVE_SOAP_REPLY_H

#include <string>
#include <string_view>
#include <vector>

namespace twincam::serve {

// text as XML character data or an attribute's value.
std::string XmlEscape(std::string_view text);

// <tag>inner</tag>, inner already XML; and with text that is not.
std::string Element(std::string_view tag, std::string_view inner);
std::string TextElement(std::string_view tag, std::string_view text);
inline std::string TextElement(std::string_view tag, long long number) { return TextElement(tag, std::to_string(number)); }
inline std::string Flag(std::string_view tag, bool on) { return TextElement(tag, on ? "true" : "false"); }

// A whole envelope around body, with the prefixes the answers use bound.
std::string Envelope(std::string_view body);

struct SoapFault {
    int status = 400;                   // 400 for the sender's fault, 500 for ours
    std::vector<std::string> subcodes;  // outermost first: "ter:InvalidArgVal", "ter:NoProfile"
    std::string reason;
};
std::string FaultEnvelope(const SoapFault &fault);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_SOAP_REPLY_H
