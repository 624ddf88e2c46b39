/*
 * Parses a SOAP request body with pugixml into a SoapRequest: the operation's namespace and local
 * name, the text of every leaf element under the operation and under the header, and any
 * WS-Security UsernameToken. ParseSoap refuses, with *why set, a body that is not well-formed or
 * carries a document type declaration. It also refuses one whose root is not an Envelope in the
 * SOAP 1.2 or 1.1 namespace, or whose Body holds no element. Children are matched by local name,
 * so any prefix is accepted. A prefix's namespace is resolved by walking xmlns attributes up
 * through the ancestors.
 */
#include "soap_request.h"

#include <pugixml.hpp>


namespace twincam::serve {
namespace {

constexpr const char *kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char *kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// pugixml keeps the prefix in an element's name; this drops everything up to and including the
// first colon.
std::string_view LocalName(const pugi::xml_node &node) {
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace a node's prefix (or the default) is bound to, looked up through its ancestors.
std::string NamespaceOf(const pugi::xml_node &node) {
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    // A name without a prefix looks up the default xmlns binding. The result is "" when no
    // ancestor binds the prefix.
    const std::string attribute =
        colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    for (pugi::xml_node n = node; n; n = n.parent()) {
        if (const pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
    }
    return "";
}

// Returns the first element child with that local name, or a null node. A null node has no
// children, so a chain such as Child(Child(header, "Security"), "UsernameToken") stays null when
// any link is missing.
pugi::xml_node Child(const pugi::xml_node &node, std::string_view local) {
    for (const pugi::xml_node &c : node.children()) {
        if (c.type() == pugi::node_element && LocalName(c) == local) return c;
    }
    return {};
}

pugi::xml_node FirstElement(const pugi::xml_node &node) {
    for (const pugi::xml_node &c : node.children()) {
        if (c.type() == pugi::node_element) return c;
    }
    return {};
}

// Every element under the operation without elements of its own (pugixml walks without recursion).
struct Leaves : pugi::xml_tree_walker {
    explicit Leaves(SoapValues *v) : values(v) {}
    bool for_each(pugi::xml_node &n) override {
        // Only elements with no element child are kept, under their local name, with the text of
        // their first character-data child. Repeated names are all stored, because values is a
        // multimap.
        if (n.type() == pugi::node_element && !FirstElement(n)) values->emplace(LocalName(n), n.child_value());
        return true;
    }
    SoapValues *values;
};

std::optional<SoapRequest::Token> TokenOf(const pugi::xml_node &header) {
    // When Password, Type, Nonce or Created is missing, that field becomes an empty string rather
    // than a refusal.
    const pugi::xml_node token = Child(Child(header, "Security"), "UsernameToken");
    if (!token) return std::nullopt;
    const pugi::xml_node password = Child(token, "Password");
    return SoapRequest::Token{Child(token, "Username").child_value(), password.child_value(),
                              password.attribute("Type").value(), Child(token, "Nonce").child_value(),
                              Child(token, "Created").child_value()};
}

}  // namespace

std::string FirstValue(const SoapValues &values, const std::string &name) {
    // In a multimap, lower_bound finds the first of the equal keys, and equal keys keep insertion
    // order. The walk inserts in document order, so this is the first such element in the request.
    const auto it = values.lower_bound(name);
    return it != values.end() && it->first == name ? it->second : "";
}

std::optional<SoapRequest> ParseSoap(std::string_view body, std::string *why) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed) {
        *why = std::string("not well-formed XML: ") + parsed.description() + " at byte " +
               std::to_string(parsed.offset);
        return std::nullopt;
    }
    for (const pugi::xml_node &n : doc.children()) {
        if (n.type() == pugi::node_doctype) {
            *why = "a document type declaration is not taken";
            return std::nullopt;
        }
    }
    const pugi::xml_node envelope = doc.document_element();
    const std::string soap = NamespaceOf(envelope);
    if (LocalName(envelope) != "Envelope" || (soap != kSoap12 && soap != kSoap11)) {
        *why = "not a SOAP envelope";
        return std::nullopt;
    }
    pugi::xml_node op = FirstElement(Child(envelope, "Body"));
    if (!op) {
        *why = "the SOAP body holds no operation";
        return std::nullopt;
    }
    pugi::xml_node header = Child(envelope, "Header");
    // TokenOf works even without a header: Child on a null node gives null nodes, so token is then
    // nullopt.
    SoapRequest request{NamespaceOf(op), std::string(LocalName(op)), {}, {}, TokenOf(header)};
    Leaves values(&request.values), headers(&request.header);
    op.traverse(values);
    if (header) header.traverse(headers);
    return request;
}

}  // namespace twincam::serve
