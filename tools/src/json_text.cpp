/*
 * Dumps JSON to text and looks up members by reference; a missing member yields one static null,
 * so no reference to a temporary escapes.
 */
#include "json_text.h"

namespace hwsched::cli {

std::string jsonText(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& jsonMember(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) return kNull;
    auto found = object.find(key);
    return found == object.end() ? kNull : *found;
}

}  // namespace hwsched::cli
