/*
 * Builds the text of SOAP replies. XmlEscape escapes the five XML special characters and drops
 * control characters. Element wraps XML that is already built in a tag, and TextElement escapes
 * plain text and then wraps it. Envelope binds every namespace prefix the services use and puts a
 * body inside a SOAP 1.2 envelope. FaultEnvelope builds a Fault body from a SoapFault and wraps it
 * the same way.
 */
#include "soap_reply.h"

namespace twincam::serve {

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters have no place in XML 1.0 text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
        }
    }
    return out;
}

std::string Element(std::string_view tag, std::string_view inner) {
    // The closing tag uses only the text before the first space, so attributes written into tag
    // appear on the opening tag alone.
    const std::string_view name = tag.substr(0, tag.find(' '));  // "tt:X a=\"1\"" closes as tt:X
    return "<" + std::string(tag) + ">" + std::string(inner) + "</" + std::string(name) + ">";
}

std::string TextElement(std::string_view tag, std::string_view text) { return Element(tag, XmlEscape(text)); }

std::string Envelope(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\" xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\" xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\" xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ter=\"http://www.onvif.org/ver10/error\""
           " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
           " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
           " xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
           "<env:Body>" +
           std::string(body) + "</env:Body></env:Envelope>";
}

std::string FaultEnvelope(const SoapFault &fault) {
    std::string subcodes;
    // Walking the subcodes from the innermost outward nests each one inside the one before it:
    // {"ter:InvalidArgVal", "ter:NoProfile"} gives Subcode(InvalidArgVal, Subcode(NoProfile)).
    for (auto it = fault.subcodes.rbegin(); it != fault.subcodes.rend(); ++it) {
        subcodes = Element("env:Subcode", TextElement("env:Value", *it) + subcodes);
    }
    // A status below 500 marks the fault as the sender's; 500 and above marks it as the
    // receiver's.
    const std::string code = TextElement("env:Value", fault.status < 500 ? "env:Sender" : "env:Receiver") + subcodes;
    return Envelope(Element("env:Fault", Element("env:Code", code) +
                                             Element("env:Reason", TextElement("env:Text xml:lang=\"en\"", fault.reason))));
}

}  // namespace twincam::serve
