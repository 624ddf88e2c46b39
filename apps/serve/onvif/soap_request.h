// A SOAP request as the ONVIF device reads it, parsed by a real XML parser
// (pugixml) that expands no entity beyond XML's own five and character
// references; a document type declaration refuses the request whole, so
// nothing external is ever read and nothing grows past the body's size.
#ifndef TWINCAM_SERVE_SOAP_REQUEST_H
#define TWINCAM_SERVE_SOAP_REQUEST_H

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace twincam::serve {

// Leaf elements' texts by local name, in the order given.
using SoapValues = std::multimap<std::string, std::string>;
// The first value of that name, or "".
std::string FirstValue(const SoapValues &values, const std::string &name);

struct SoapRequest {
    std::string service;    // the operation's namespace
    std::string operation;  // its local name: "GetProfiles"
    // Within the operation, each element without elements of its own by its
    // local name, in the order given: "ProfileToken", "Protocol".
    SoapValues values;
    // The same of the header: "MessageID", "Action".
    SoapValues header;
    // The WS-Security UsernameToken of the header, where there is one.
    struct Token {
        std::string user, password, passwordType, nonce, created;
    };
    std::optional<Token> token;
};

// The request in body; nothing, with *why, when it is not a SOAP envelope
// with one operation in its body.
std::optional<SoapRequest> ParseSoap(std::string_view body, std::string *why);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_SOAP_REQUEST_H
