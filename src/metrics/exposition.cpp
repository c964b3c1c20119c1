/*
 * Builds the exposition text by appending to one string. Opening a family writes its HELP and TYPE
 * lines and remembers its name, which each following sample repeats, so a sample must come after
 * its family and before the next one is opened. Nothing checks for a family opened twice.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace relay::metrics {
namespace {

// HELP text escapes backslash and newline only.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Prometheus spells these values NaN, +Inf and -Inf, while fmt would write nan and inf.
std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace

// An unescaped quote would end the value early and a newline would split the sample. Each input
// character is handled once, so added backslashes are not escaped again.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Exposition::counter(std::string_view name, std::string_view help) {
  begin(name, help, "counter");
}

void Exposition::gauge(std::string_view name, std::string_view help) { begin(name, help, "gauge"); }

void Exposition::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  counter(name, help);
  sample(value);
}

void Exposition::gauge(std::string_view name, std::string_view help, std::int64_t value) {
  gauge(name, help);
  sample(value);
}

// A plain int converts equally well to each of the three value types and does not compile; callers
// cast to choose one.
void Exposition::sample(std::uint64_t value, std::initializer_list<Label> labels) {
  line(labels, fmt::format("{}", value));
}

void Exposition::sample(std::int64_t value, std::initializer_list<Label> labels) {
  line(labels, fmt::format("{}", value));
}

void Exposition::sample(double value, std::initializer_list<Label> labels) {
  line(labels, formatDouble(value));
}

void Exposition::begin(std::string_view name, std::string_view help, std::string_view type) {
  family_ = name;
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(help),
                 name, type);
}

// Gives name{state="healthy"} 3 for one label and name 3 for none. The separator starts as the
// opening brace and turns into a comma after the first label.
void Exposition::line(std::initializer_list<Label> labels, std::string_view value) {
  text_ += family_;
  if (labels.size() > 0) {
    char separator = '{';
    for (const auto& label : labels) {
      fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", separator, label.name,
                     escapeLabelValue(label.value));
      separator = ',';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

}  // namespace relay::metrics
