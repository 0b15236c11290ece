#include "fonts.hpp"

#include <fontconfig/fontconfig.h>

#include "base/log.hpp"
#include "base/runtime.hpp"

namespace nelvo::fonts {
namespace {
constexpr const char* kTarget = "nelvo_lib::fonts";

// A configuration of its own, dropped after the one question: the program
// keeps none of fontconfig's lists or caches for it.
bool chinese_font_installed() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return true;  // nothing to tell from
  FcPattern* pattern = FcPatternCreate();
  FcLangSet* langs = FcLangSetCreate();
  FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>("zh-cn"));
  FcPatternAddLangSet(pattern, FC_LANG, langs);
  FcLangSetDestroy(langs);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* found = FcFontList(config, pattern, fields);
  bool any = found && found->nfont > 0;
  if (found) FcFontSetDestroy(found);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return any;
}
}  // namespace

void warn_without_chinese_font() {
  // Reading the font list takes a while on a cold cache: never on the main thread.
  base::spawn_blocking([] {
    if (chinese_font_installed()) {
      LOG_DEBUG(kTarget, "fonts: a font for Chinese text is installed");
      return;
    }
    LOG_WARN(kTarget,
             "fonts: no installed font covers Chinese text, which shows as boxes; install the package "
             "fonts-noto-cjk");
  });
}

}  // namespace nelvo::fonts
