#include "llm/agents/models.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nelvo::llm::agents::models {
namespace {

using Groups = std::vector<ModelGroup>;

json doc(std::string_view text) {
  auto value = read_json_document(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json());
}

TEST(ModelListJson, LastDuplicateKeyCounts) {
  EXPECT_EQ(parse_codex_models(doc(R"({"models":[{"slug":"a","slug":"b"}]})")), (Ids{"b"}));
}

TEST(ModelListFallback, KeepsNonEmptyAndCopiesFixedOtherwise) {
  EXPECT_EQ(with_fallback({"x"}, CODEX_FALLBACK_MODELS), (Ids{"x"}));
  EXPECT_EQ(with_fallback({""}, CODEX_FALLBACK_MODELS), (Ids{""}));
  EXPECT_EQ(with_fallback({}, CODEX_FALLBACK_MODELS), (Ids{"gpt-6-luna", "gpt-5.6-terra", "gpt-5.6-luna"}));
}

TEST(ModelListCodex, ParsesTable) {
  struct Case {
    const char* document;
    Ids ids;
  };
  const Case cases[] = {
      {R"({"models":[{"slug":"a"},{"slug":"b","visibility":"hide"},{"slug":"c"}]})", {"a", "c"}},
      {R"({"models":[{"slug":"a","visibility":"Hide"},{"slug":"b","visibility":"list"},{"slug":"c","visibility":1}]})",
       {"a", "b", "c"}},
      {R"({"models":[{"slug":"a"},{"slug":"a"},{"slug":""}]})", {"a", "a", ""}},
      {R"({"models":[{"slug":7},"bare",{"name":"x"},{"slug":" s "}], "other":1})", {" s "}},
      {R"([{"slug":"a"}])", {}},
      {R"({"other":[]})", {}},
      {R"({"models":[]})", {}},
      {R"({"models":{"slug":"a"}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_codex_models(doc(c.document)), c.ids) << c.document;
}

TEST(ModelListDevin, ParsesTable) {
  struct Case {
    const char* document;
    Groups groups;
  };
  const Case cases[] = {
      {R"({"families":[
          {"family_label":"Alpha","aliases":["alpha"],"variants":[{"model_uid":"alpha-fast"},{"id":"alpha-max"}]},
          {"slug":"beta","variants":[{"name":"beta-1"}]}]})",
       {{"Alpha", {"alpha", "alpha-fast", "alpha-max"}}, {"beta", {"beta-1"}}}},
      {R"({"families":[{"family_label":null,"slug":"x","aliases":["m"]},{"aliases":["n"]}]})",
       {{"x", {"m"}}, {"", {"n"}}}},
      {R"({"families":[{"family_label":"A","aliases":["a"]},{"family_label":"E","aliases":[1],"variants":["s",{"id":2}]},
          {"family_label":"C","variants":[{"model_uid":"c","id":"d"}]}, "bare"]})",
       {{"A", {"a"}}, {"C", {"c"}}}},
      {R"({"families":[{"family_label":"D","aliases":["d"],"variants":[{"model_uid":"d"}]}]})", {{"D", {"d", "d"}}}},
      {R"({"families":[],"models":[{"id":"a"}]})", {}},
      {R"({"families":{},"models":[{"id":"a"},{"name":"b"},"c",{"id":7,"name":"d"}]})", {{"", {"a", "b", "d"}}}},
      {R"([{"id":"a"}])", {{"", {"a"}}}},
      {R"([{"id":7}])", {}},
      {"null", {}},
      {"{}", {}},
      {"[]", {}},
      {R"("text")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_devin_models(doc(c.document)), c.groups) << c.document;
}

// The refresh parsers on the catalogue's own examples.
TEST(CatalogRefreshParsers, CatalogueExamples) {
  EXPECT_EQ(parse_devin_models(doc(R"({"families":[
      {"family_label":"F","aliases":["a"],"variants":[{"model_uid":"u"},{"id":"i"},{}]},
      {"slug":"only-a-slug"}]})")),
            (Groups{{"F", {"a", "u", "i"}}}));
  EXPECT_EQ(parse_devin_models(doc(R"({"models":[{"id":"x"},"y"]})")), (Groups{{"", {"x"}}}));
  // A families array that yields nothing does not fall back to `models`.
  EXPECT_EQ(parse_devin_models(doc(R"({"families":[{"slug":"s"}],"models":[{"id":"x"}]})")), Groups{});
  EXPECT_EQ(parse_codex_models(doc(R"({"models":[{"slug":"a","visibility":"hide"},{"slug":"b"}]})")), (Ids{"b"}));
  EXPECT_EQ(parse_pi_models("provider model context max-out thinking images\nopenai gpt-5 1 2 3 4\n"
                            "openai gpt-4 1 2 3\nopenai gpt-3 1 2 3 4 5\n"),
            (Groups{{"openai", {"openai/gpt-5"}}}));
  EXPECT_EQ(parse_gemini_models("gemini-x (note)\n  indented (note)\nno parenthesis\ntwo words (note)\n"),
            (Ids{"gemini-x"}));
  EXPECT_EQ(with_fallback({}, PI_FALLBACK_MODELS).size(), PI_FALLBACK_MODELS.size());
}

TEST(ModelListOpenCode, ParsesTable) {
  struct Case {
    std::string text;
    Ids ids;
  };
  const Case cases[] = {
      {"openai/gpt-4o-mini\nanthropic/claude-3.5-sonnet\n", {"openai/gpt-4o-mini", "anthropic/claude-3.5-sonnet"}},
      {"openai/gpt-4o-mini\r\nanthropic/claude-3.5-sonnet\r\n", {"openai/gpt-4o-mini", "anthropic/claude-3.5-sonnet"}},
      {"a\nb", {"a", "b"}},
      {"\n  \n\t\n a \t\nb\n", {"a", "b"}},
      {"a\na\n", {"a", "a"}},
      {" \t\n\u3000\n", {}},
      {"", {}},
      {"x\ry\n", {"x\ry"}},
      {"Models:\nplain\n", {"Models:", "plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_opencode_models(c.text), c.ids) << c.text;
}

TEST(ModelListPi, ParsesTable) {
  struct Case {
    std::string text;
    Groups groups;
  };
  const std::string header = "provider model context max-out thinking images\n";
  const Case cases[] = {
      {header + "openai gpt-5 400K 128K yes yes\nanthropic claude-x 200K 64K yes yes\n",
       {{"openai", {"openai/gpt-5"}}, {"anthropic", {"anthropic/claude-x"}}}},
      {"a m1 1 2 3 4\nb n1 1 2 3 4\na m2 1 2 3 4\n", {{"a", {"a/m1", "a/m2"}}, {"b", {"b/n1"}}}},
      {"a m1 1 2 3\na m2 1 2 3 4 5\n   a m3 1 2 3 4\n", {{"a", {"a/m3"}}}},
      {"a\tm1  1\t\t2 3 4\r\n", {{"a", {"a/m1"}}}},
      {"provider m 1 2 3 4\nProvider m 1 2 3 4\n", {{"Provider", {"Provider/m"}}}},
      {"a m 1 2 3 4\na m 1 2 3 4", {{"a", {"a/m", "a/m"}}}},
      {"a\u3000m 1 2 3 4\n", {{"a", {"a/m"}}}},
      {"", {}},
      {header, {}},
      {"one two\nthree four five\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pi_models(c.text), c.groups) << c.text;
}

TEST(ModelListGemini, ParsesTable) {
  struct Case {
    std::string text;
    Ids ids;
  };
  const Case cases[] = {
      {"gemini-2.5-pro (default)\ngemini-2.5-flash(fast)\n", {"gemini-2.5-pro", "gemini-2.5-flash"}},
      {" gemini-a (x)\n\tgemini-b (y)\n", {}},
      {"Available models\ngemini-bare\n", {}},
      {"Gemini Pro (x)\n", {}},
      {"(only remark)\n", {}},
      {"m1 (a) (b)\nm2(a(b))\n", {"m1", "m2"}},
      {"m1 \t (a)\n", {"m1"}},
      {"m1 (a)\nm1 (b)\n", {"m1", "m1"}},
      {"m1 (a)\r\nm2 (b)\r\n", {"m1", "m2"}},
      {"\u3000m (a)\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gemini_models(c.text), c.ids) << c.text;
}

TEST(ModelListAnthropic, CursorYieldsOnlyModelEntries) {
  json data = doc(R"([{"type":"model","id":"b"},{"type":"Model","id":"x"},{"id":"y"},{"type":"model","id":7},
                      "bare",{"type":"model","id":""},{"type":"model","id":"a"}])");
  JsonCursor cursor{data.cbegin(), data.cend()};
  Ids ids;
  while (auto id = next_anthropic_model_id(cursor)) ids.push_back(*id);
  EXPECT_EQ(ids, (Ids{"b", "", "a"}));
  EXPECT_EQ(next_anthropic_model_id(cursor), std::nullopt);
}

// Serves the scripted pages in order and records each cursor asked with.
struct ScriptedPages {
  std::vector<std::optional<std::string>> pages;  // nothing: the request fails
  std::vector<std::optional<std::string>> cursors;
  std::optional<Ids> walk() {
    return walk_anthropic_pages([this](const std::optional<std::string>& cursor) -> std::optional<json> {
      size_t i = cursors.size();
      cursors.push_back(cursor);
      if (i >= pages.size() || !pages[i]) return std::nullopt;
      return doc(*pages[i]);
    });
  }
};

TEST(ModelListAnthropic, WalksPagesTable) {
  using Cursors = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> pages;
    std::optional<Ids> ids;
    Cursors cursors;
  };
  const Case cases[] = {
      {"one page",
       {R"({"data":[{"type":"model","id":"b"},{"type":"model","id":"a"},{"type":"model","id":"b"}],"has_more":false})"},
       Ids{"b", "a", "b"},
       {std::nullopt}},
      {"two pages",
       {R"({"data":[{"type":"model","id":"a"},{"type":"model","id":"b"}],"has_more":true,"last_id":"b"})",
        R"({"data":[{"type":"model","id":"c"}],"has_more":false})"},
       Ids{"a", "b", "c"},
       {std::nullopt, "b"}},
      {"later page fails",
       {R"({"data":[{"type":"model","id":"a"}],"has_more":true,"last_id":"a"})", std::nullopt},
       std::nullopt,
       {std::nullopt, "a"}},
      {"has_more missing", {R"({"data":[{"type":"model","id":"a"}]})"}, std::nullopt, {std::nullopt}},
      {"has_more a text", {R"({"data":[],"has_more":"false"})"}, std::nullopt, {std::nullopt}},
      {"has_more null", {R"({"has_more":null})"}, std::nullopt, {std::nullopt}},
      {"no data ends the walk",
       {R"({"data":[{"type":"model","id":"a"}],"has_more":true,"last_id":"x"})", R"({"has_more":false})"},
       Ids{"a"},
       {std::nullopt, "x"}},
      {"empty success", {R"({"data":{},"has_more":false})"}, Ids{}, {std::nullopt}},
      {"repeated cursor",
       {R"({"data":[],"has_more":true,"last_id":"p"})", R"({"data":[],"has_more":true,"last_id":"p"})"},
       std::nullopt,
       {std::nullopt, "p"}},
      {"empty last_id", {R"({"data":[],"has_more":true,"last_id":""})"}, std::nullopt, {std::nullopt}},
      {"last_id not a text", {R"({"data":[],"has_more":true,"last_id":3})"}, std::nullopt, {std::nullopt}},
      {"top level array", {R"([])"}, std::nullopt, {std::nullopt}},
  };
  for (const auto& c : cases) {
    ScriptedPages pages{c.pages, {}};
    EXPECT_EQ(pages.walk(), c.ids) << c.name;
    EXPECT_EQ(pages.cursors, c.cursors) << c.name;
  }
}

TEST(ModelListAnthropic, StopsAfterTwentyPages) {
  for (bool last_ends : {false, true}) {
    ScriptedPages pages;
    for (int i = 1; i <= 21; ++i) {
      bool more = !(last_ends && i == 20);
      pages.pages.push_back(fmt::format(R"({{"data":[{{"type":"model","id":"m{}"}}],"has_more":{},"last_id":"m{}"}})", i,
                                        more ? "true" : "false", i));
    }
    auto ids = pages.walk();
    EXPECT_EQ(pages.cursors.size(), 20u);
    if (last_ends) {
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(ids->size(), 20u);
      EXPECT_EQ(ids->back(), "m20");
    } else {
      EXPECT_EQ(ids, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace nelvo::llm::agents::models
