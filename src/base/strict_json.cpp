#include "base/strict_json.hpp"

#include <nlohmann/json.hpp>

namespace nelvo::base::strict_json {
namespace {

// Builds the tree from the parser's events, keeping duplicate members.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    if (v >= 0) {
      x.kind = Value::Kind::Unsigned;
      x.unsigned_ = static_cast<uint64_t>(v);
    } else {
      x.kind = Value::Kind::Integer;
      x.integer = v;
    }
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.unsigned_ = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.number = v;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.string = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Object;
    return open(std::move(x));
  }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Array;
    return open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(v);
    return &parent->members.back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  // Pointers stay valid: a container is only appended to while it is the
  // innermost open one, and its open child is always its last element.
  std::vector<Value*> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return err("invalid JSON");
  return std::move(builder.root);
}

Result<std::vector<const Value*>> record_fields(const Value& value, std::initializer_list<std::string_view> fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::Array) {
    if (value.items.size() > fields.size()) return err("too many elements");
    for (size_t i = 0; i < value.items.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != Value::Kind::Object) return err("expected a record");
  for (const auto& [key, member] : value.members) {
    size_t i = 0;
    for (auto name : fields) {
      if (name == key) {
        if (out[i]) return err("duplicate field " + key);
        out[i] = &member;
        break;
      }
      ++i;
    }
  }
  return out;
}

Result<std::optional<std::string>> read_string(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind != Value::Kind::String) return err("expected a string");
  return v->string;
}

Result<std::optional<bool>> read_bool(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind != Value::Kind::Bool) return err("expected a boolean");
  return v->boolean;
}

Result<std::optional<uint64_t>> read_u64(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind != Value::Kind::Unsigned) return err("expected an unsigned integer");
  return v->unsigned_;
}

Result<std::optional<int64_t>> read_i64(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind == Value::Kind::Integer) return v->integer;
  if (v->kind == Value::Kind::Unsigned && v->unsigned_ <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->unsigned_);
  }
  return err("expected a signed integer");
}

Result<std::optional<double>> read_number(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind) {
    case Value::Kind::Float: return v->number;
    case Value::Kind::Integer: return static_cast<double>(v->integer);
    case Value::Kind::Unsigned: return static_cast<double>(v->unsigned_);
    default: return err("expected a number");
  }
}

}  // namespace nelvo::base::strict_json
