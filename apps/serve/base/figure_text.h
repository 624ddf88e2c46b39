// How figures are written, once for every part: JSON strings for /stats and
// Prometheus' text format for /metrics.
#ifndef TWINCAM_SERVE_FIGURE_TEXT_H
#define TWINCAM_SERVE_FIGURE_TEXT_H

#include <string>
#include <vector>

#include "histogram.h"

namespace twincam::serve {

// A JSON string literal of text, quotes included, whatever text holds.
std::string JsonString(const std::string &text);
// The string, or null where it is not there.
std::string JsonOrNull(bool present, const std::string &text);
// A number as Prometheus reads it: integers exact, the rest to 6 digits.
std::string MetricNumber(double value);
// A label's value: its backslashes, quotes and line ends escaped.
std::string LabelValue(const std::string &text);
// A family's HELP and TYPE lines.
void MetricFamily(std::string &out, const char *name, const char *type, const char *help);
// A histogram's samples under labels ("" for none): counts per bucket made cumulative, its sum and count.
void MetricBuckets(std::string &out, const char *name, const std::string &labels, const Histogram &histogram);

}  // namespace twincam::serve

#endif  // TWINCAM_SERVE_FIGURE_TEXT_H
