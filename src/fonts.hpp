#pragma once
// The desktop's fonts as the pages need them: Chinese text shows as boxes
// when no installed font covers it.

namespace nelvo::fonts {

// On a worker: one warning, naming the package to install, when fontconfig
// lists no font for Simplified Chinese.
void warn_without_chinese_font();

}  // namespace nelvo::fonts
