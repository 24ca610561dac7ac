#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace hwsched::cli {

/* JSON as text that is always valid: texts from a peer need not be UTF-8,
 * and bytes that are not are replaced rather than refused (nlohmann's strict
 * default throws). indent -1 gives one line. */
std::string jsonText(const nlohmann::json& value, int indent = -1);

}  // namespace hwsched::cli
