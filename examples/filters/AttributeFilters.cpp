// SPDX-License-Identifier: Apache-2.0
#include "filters/AttributeFilters.h"

#include "common/text/CallerText.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;

unsigned long long copyName(const std::string& name, char* buffer, unsigned long long capacity) {
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n =
        std::min<std::size_t>(name.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
  }
  return name.size();
}

/// `text` as a finite number; throws FilterSyntaxError naming `whole` otherwise.
double number(const std::string& text, const std::string& whole) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    throw FilterSyntaxError("--where " + whole + ": '" + text + "' is not a number");
  }
  return value;
}

/// Applies `accepts` to every component of every value.
template <typename Accepts>
void checkEach(const double* values, unsigned long long count, unsigned long long components,
               bool* results, Accepts accepts) {
  for (unsigned long long i = 0; i < count; ++i) {
    bool ok = components > 0;
    for (unsigned long long c = 0; c < components && ok; ++c) {
      ok = accepts(values[i * components + c]);
    }
    results[i] = ok;
  }
}

} // namespace

NamedAttributeFilter::NamedAttributeFilter(std::string attribute)
    : mAttribute(std::move(attribute)) {}

unsigned long long NamedAttributeFilter::getAttributeName(char* buffer,
                                                          unsigned long long capacity) const {
  return copyName(mAttribute, buffer, capacity);
}

bool NamedAttributeFilter::checkValue(const double* value,
                                      unsigned long long componentCount) const {
  bool result = false;
  checkValues(value, 1, componentCount, &result);
  return result;
}

ValueSetFilter::ValueSetFilter(std::string attribute, std::vector<double> values)
    : NamedAttributeFilter(std::move(attribute))
    , mValues(std::move(values)) {
  std::sort(mValues.begin(), mValues.end());
}

bool ValueSetFilter::accepts(double v) const {
  return std::binary_search(mValues.begin(), mValues.end(), v);
}

void ValueSetFilter::checkValues(const double* values, unsigned long long count,
                                 unsigned long long componentCount, bool* results) const {
  checkEach(values, count, componentCount, results, [this](double v) { return accepts(v); });
}

ALxAttributeFilter* ValueSetFilter::clone() const {
  return new ValueSetFilter(*this);
}

ValueRangeFilter::ValueRangeFilter(std::string attribute, double low, double high)
    : NamedAttributeFilter(std::move(attribute))
    , mLow(low)
    , mHigh(high) {}

void ValueRangeFilter::checkValues(const double* values, unsigned long long count,
                                   unsigned long long componentCount, bool* results) const {
  const double low = mLow;
  const double high = mHigh;
  checkEach(values, count, componentCount, results,
            [low, high](double v) { return v >= low && v <= high; });
}

ALxAttributeFilter* ValueRangeFilter::clone() const {
  return new ValueRangeFilter(*this);
}

std::unique_ptr<ALxAttributeFilter> parseAttributeFilter(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw FilterSyntaxError("--where " + text + ": write NAME=V1,V2,... or NAME=LO..HI");
  }
  const std::string name = text.substr(0, equals);
  const std::string values = text.substr(equals + 1);
  const std::size_t dots = values.find("..");
  if (dots != std::string::npos) {
    const std::string low = values.substr(0, dots);
    const std::string high = values.substr(dots + 2);
    if (low.empty() && high.empty()) {
      throw FilterSyntaxError("--where " + text + ": a range needs at least one end");
    }
    const double lo = low.empty() ? -HUGE_VAL : number(low, text);
    const double hi = high.empty() ? HUGE_VAL : number(high, text);
    if (lo > hi) {
      throw FilterSyntaxError("--where " + text + ": the range is empty (" + low + " > " + high +
                              ")");
    }
    return std::make_unique<ValueRangeFilter>(name, lo, hi);
  }
  std::vector<double> set;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = values.find(',', start);
    set.push_back(number(values.substr(start, comma - start), text));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return std::make_unique<ValueSetFilter>(name, std::move(set));
}

std::string attributeName(const ALxAttributeFilter& filter) {
  return callerText([&](char* buffer, unsigned long long capacity) {
    return filter.getAttributeName(buffer, capacity);
  });
}

} // namespace LumerisSample
