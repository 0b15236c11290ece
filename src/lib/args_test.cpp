#include "lib/args.hpp"

#include <gtest/gtest.h>

namespace nelvo::lib {
namespace {

using nlohmann::json;

enum class Type { String, OptString, Bool, OptBool, Number, Integer, OptInteger, Unsigned, OptUnsigned, Strings, Json, OptJson };

// Decodes `value` under key "k" (absent when `value` is discarded) and gives the decoded value as JSON.
base::Result<json> decode(Type type, std::optional<json> value) {
  shell::InvokeRequest req{"bar", "cmd", json::object(), std::nullopt};
  if (value) req.args["k"] = *value;
  Args a("cmd", req);
  auto wrap = [](auto r) -> base::Result<json> {
    if (!r) return std::unexpected(r.error());
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return json("<none>");
      return json(**r);
    } else {
      return json(*r);
    }
  };
  switch (type) {
    case Type::String: return wrap(a.string("k"));
    case Type::OptString: return wrap(a.opt_string("k"));
    case Type::Bool: return wrap(a.boolean("k"));
    case Type::OptBool: return wrap(a.opt_boolean("k"));
    case Type::Number: return wrap(a.number("k"));
    case Type::Integer: return wrap(a.integer("k"));
    case Type::OptInteger: return wrap(a.opt_integer("k"));
    case Type::Unsigned: return wrap(a.unsigned_int("k"));
    case Type::OptUnsigned: return wrap(a.opt_unsigned("k"));
    case Type::Strings: return wrap(a.strings("k"));
    case Type::Json: return wrap(a.json("k"));
    case Type::OptJson: return wrap(a.opt_json("k"));
  }
  return base::err("unreachable");
}

struct Case {
  Type type;
  std::optional<json> value;
  std::optional<json> expected;  // nothing: a type error
};

TEST(DispatchArgs, TypesAcceptAndRefuseAsSpecified) {
  const json absent_marker = "<none>";
  const Case cases[] = {
      {Type::String, json("x"), json("x")},
      {Type::String, json(nullptr), std::nullopt},
      {Type::String, json(3), std::nullopt},
      {Type::OptString, json(nullptr), absent_marker},
      {Type::OptString, std::nullopt, absent_marker},
      {Type::OptString, json(false), std::nullopt},
      {Type::Bool, json(true), json(true)},
      {Type::Bool, json(1), std::nullopt},
      {Type::OptBool, json(nullptr), absent_marker},
      {Type::Number, json(3), json(3.0)},
      {Type::Number, json(3.5), json(3.5)},
      {Type::Number, json(-1), json(-1.0)},
      {Type::Number, json("3"), std::nullopt},
      {Type::Integer, json(3), json(3)},
      {Type::Integer, json(-9223372036854775807LL - 1), json(-9223372036854775807LL - 1)},
      {Type::Integer, json(3.0), std::nullopt},
      {Type::Integer, json(3.5), std::nullopt},
      {Type::Integer, json(18446744073709551615ULL), std::nullopt},
      {Type::Integer, json(nullptr), std::nullopt},
      {Type::OptInteger, json(nullptr), absent_marker},
      {Type::OptInteger, json(2.0), std::nullopt},
      {Type::Unsigned, json(0), json(0)},
      {Type::Unsigned, json(18446744073709551615ULL), json(18446744073709551615ULL)},
      {Type::Unsigned, json(-1), std::nullopt},
      {Type::Unsigned, json(1.0), std::nullopt},
      {Type::OptUnsigned, json(-1), std::nullopt},
      {Type::OptUnsigned, std::nullopt, absent_marker},
      {Type::Strings, json::array({"a", "b"}), json::array({"a", "b"})},
      {Type::Strings, json::array({"a", 1}), std::nullopt},
      {Type::Strings, json("a"), std::nullopt},
      {Type::Json, json(nullptr), json(nullptr)},
      {Type::Json, json::object({{"a", 1}}), json::object({{"a", 1}})},
      {Type::OptJson, json(nullptr), absent_marker},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = decode(c.type, c.value);
    if (c.expected) {
      ASSERT_TRUE(r) << "case " << i << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << "case " << i;
    } else {
      ASSERT_FALSE(r) << "case " << i << " decoded " << r->dump();
      EXPECT_TRUE(r.error().starts_with("invalid args `k` for command `cmd`: ")) << r.error();
      EXPECT_EQ(r.error().find("missing required key"), std::string::npos) << r.error();
    }
  }
}

TEST(DispatchArgs, MissingKeysAndForeignBodies) {
  for (Type t : {Type::String, Type::Bool, Type::Number, Type::Integer, Type::Unsigned, Type::Strings, Type::Json}) {
    auto r = decode(t, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `k` for command `cmd`: command cmd missing required key k");
  }
  // A body that is no object: every key counts as absent.
  shell::InvokeRequest arr{"bar", "cmd", json::array({1}), std::nullopt};
  EXPECT_EQ(Args("cmd", arr).opt_string("k").value(), std::nullopt);
  EXPECT_FALSE(Args("cmd", arr).string("k"));
  // Keys are case-sensitive.
  shell::InvokeRequest snake{"bar", "cmd", json{{"session_id", 1}}, std::nullopt};
  EXPECT_FALSE(Args("cmd", snake).integer("sessionId"));
  // A bytes body fails even for an optional key.
  shell::InvokeRequest bytes{"bar", "cmd", nullptr, std::vector<uint8_t>{1}};
  auto r = Args("cmd", bytes).opt_string("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes "
            "payload");
}

TEST(DispatchArgs, AttachmentsAndLongStrings) {
  shell::InvokeRequest ok{"bar", "cmd", json{{"k", json::array({{{"name", "n"}, {"jpegBase64", "b"}}})}}, std::nullopt};
  EXPECT_EQ(Args("cmd", ok).opt_attachments("k").value()->at(0).jpeg_base64, "b");
  shell::InvokeRequest bad{"bar", "cmd", json{{"k", json::array({{{"name", "n"}}})}}, std::nullopt};
  EXPECT_FALSE(Args("cmd", bad).opt_attachments("k"));
  std::string big(4 << 20, 'x');
  shell::InvokeRequest longs{"bar", "cmd", json{{"k", big}}, std::nullopt};
  EXPECT_EQ(Args("cmd", longs).string("k").value().size(), big.size());
}

}  // namespace
}  // namespace nelvo::lib
