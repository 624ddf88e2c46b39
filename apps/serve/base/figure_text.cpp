/*
 * Formats figures as JSON string literals and as lines of Prometheus' text format.
 */
#include "figure_text.h"

#include <cstdio>

namespace twincam::serve {

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonOrNull(bool present, const std::string &text) { return present ? JsonString(text) : "null"; }

std::string MetricNumber(double value) {
    char text[32];
    // Whole values print without a fraction: 3.0 gives 3, 0.25 gives 0.25, and 1234567.5 gives
    // 1.23457e+06.
    const bool whole = value == static_cast<double>(static_cast<long long>(value));
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.6g", value);
    return text;
}

std::string LabelValue(const std::string &text) {
    std::string out;
    for (const char c : text) out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

void MetricFamily(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricBuckets(std::string &out, const char *name, const std::string &labels, const Histogram &histogram) {
    // Bucket lines join the labels to le with a comma; _sum and _count take them alone in braces.
    const std::string head = labels.empty() ? "" : labels + ",";
    const std::string own = labels.empty() ? "" : "{" + labels + "}";
    const std::vector<double> &bounds = histogram.bounds();
    const std::vector<long> &counts = histogram.counts();
    long count = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        count += counts[i];
        // The entry past the last bound is the +Inf bucket. With bounds {0.1, 1} and counts {2, 3,
        // 1}, the lines read 2, 5 and 6, and _count is 6.
        const std::string le = i < bounds.size() ? MetricNumber(bounds[i]) : "+Inf";
        out += std::string(name) + "_bucket{" + head + "le=\"" + le + "\"} " + std::to_string(count) + "\n";
    }
    out += std::string(name) + "_sum" + own + " " + MetricNumber(histogram.sum()) + "\n";
    out += std::string(name) + "_count" + own + " " + std::to_string(count) + "\n";
}

}  // namespace twincam::serve
