// Prometheus text exposition, format 0.0.4: each family is a HELP and a TYPE
// line followed by its samples. Label values are escaped here; names are the
// caller's fixed texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace relay::metrics {

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Begins a family; the samples that follow belong to it.
  void counter(std::string_view name, std::string_view help);
  void gauge(std::string_view name, std::string_view help);

  // One sample of the family begun last.
  void sample(std::uint64_t value, std::initializer_list<Label> labels = {});
  void sample(std::int64_t value, std::initializer_list<Label> labels = {});
  void sample(double value, std::initializer_list<Label> labels = {});

  // A family with one unlabelled sample.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, std::int64_t value);

  const std::string& text() const { return text_; }

 private:
  void begin(std::string_view name, std::string_view help, std::string_view type);
  void line(std::initializer_list<Label> labels, std::string_view value);

  std::string text_;
  std::string family_;
};

// value with backslash, double quote and newline escaped for a label.
std::string escapeLabelValue(std::string_view value);

}  // namespace relay::metrics
