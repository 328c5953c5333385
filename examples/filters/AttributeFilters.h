// SPDX-License-Identifier: Apache-2.0
#pragma once

// Attribute filters derived from ALxAttributeFilter: a set of accepted values and a closed
// range, and the `NAME=V1,V2,...` / `NAME=LO..HI` text that names them on a command line.

#include <SDK/Platform/ALxAttributeFilter.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// Text that names no attribute filter: one sentence saying why.
class FilterSyntaxError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

/// What the filters here share: the name of the attribute they test, and one value tested as a
/// batch of one through checkValues.
class NamedAttributeFilter : public Norvane::Lumeris::SDK::Interface::ALxAttributeFilter {
public:
  explicit NamedAttributeFilter(std::string attribute);

  unsigned long long getAttributeName(char* buffer, unsigned long long capacity) const override;
  bool checkValue(const double* value, unsigned long long componentCount) const override;

private:
  std::string mAttribute;
};

/// Accepts a value when every one of its components equals one of the given values.
class ValueSetFilter : public NamedAttributeFilter {
public:
  ValueSetFilter(std::string attribute, std::vector<double> values);

  void checkValues(const double* values, unsigned long long count,
                   unsigned long long componentCount, bool* results) const override;
  ALxAttributeFilter* clone() const override;

private:
  bool accepts(double v) const;

  std::vector<double> mValues; // sorted
};

/// Accepts a value when every one of its components lies in [low, high]; an open end is
/// -infinity or +infinity. NaN lies in no range.
class ValueRangeFilter : public NamedAttributeFilter {
public:
  ValueRangeFilter(std::string attribute, double low, double high);

  void checkValues(const double* values, unsigned long long count,
                   unsigned long long componentCount, bool* results) const override;
  ALxAttributeFilter* clone() const override;

private:
  double mLow;
  double mHigh;
};

/// The filter that `NAME=V1,V2,...` (a set) or `NAME=LO..HI` (a range, both ends included,
/// either may be left out: `2..`, `..1`) names. Throws FilterSyntaxError.
std::unique_ptr<Norvane::Lumeris::SDK::Interface::ALxAttributeFilter>
parseAttributeFilter(const std::string& text);

/// The name of the attribute `filter` tests.
std::string attributeName(const Norvane::Lumeris::SDK::Interface::ALxAttributeFilter& filter);

} // namespace LumerisSample
