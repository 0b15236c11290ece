#pragma once
// JSON text written straight into a buffer, for payloads assembled from parts
// (a record whose members are serialised at different times). The bytes are
// those of nlohmann's compact dump with the replace handler: UTF-8 passed
// through, control characters as lowercase \u00xx, ill-formed UTF-8 as U+FFFD.
#include <string>
#include <string_view>

namespace nelvo::base::json_text {

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

}  // namespace nelvo::base::json_text
