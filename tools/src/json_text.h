#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace hwsched::cli {

/* JSON as text that is always valid: texts from a peer need not be UTF-8,
 * and bytes that are not are replaced rather than refused (nlohmann's strict
 * default throws). indent -1 gives one line. */
std::string jsonText(const nlohmann::json& value, int indent = -1);

/* A field of an object that came from another process: missing, of another
 * type, or in something that is no object, it reads as `fallback`. */
template <typename T>
T jsonField(const nlohmann::json& object, const char* key, T fallback = T{}) {
    if (!object.is_object()) return fallback;
    auto found = object.find(key);
    if (found == object.end()) return fallback;
    try {
        return found->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

/* A member as it is, or null. */
const nlohmann::json& jsonMember(const nlohmann::json& object, const char* key);

}  // namespace hwsched::cli
