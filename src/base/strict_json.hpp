#pragma once
// A strict reader for records sent by remote services: one JSON value, with
// only white space after it; every object keeps all its members in order,
// duplicates included, so a record reader can refuse a field given twice.
// A record may arrive as an object or as an array of its fields in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace nelvo::base::strict_json {

struct Value {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;    // Kind::Integer (negative numbers)
  uint64_t unsigned_ = 0;  // Kind::Unsigned (non-negative integers)
  double number = 0;      // Kind::Float
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_null() const { return kind == Kind::Null; }
};

// Parses exactly one value; trailing text other than white space fails.
Result<Value> parse(std::string_view text);

// The declared fields of one record, in declared order; nullptr for a field
// that is absent (a missing key, or a missing trailing array element).
// Fails on a value that is neither object nor array, a declared key given
// twice, or more array elements than fields. Undeclared keys are skipped.
Result<std::vector<const Value*>> record_fields(const Value& value, std::initializer_list<std::string_view> fields);

// The field, or nullptr when it is absent or null (for fields where null
// means absent).
inline const Value* non_null(const Value* v) { return v && !v->is_null() ? v : nullptr; }

// Typed reads of one field; absent (nullptr) gives nothing, a wrong kind fails.
Result<std::optional<std::string>> read_string(const Value* v);
Result<std::optional<bool>> read_bool(const Value* v);
Result<std::optional<uint64_t>> read_u64(const Value* v);
Result<std::optional<int64_t>> read_i64(const Value* v);
// Any JSON number.
Result<std::optional<double>> read_number(const Value* v);

}  // namespace nelvo::base::strict_json
