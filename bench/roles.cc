/*
 * Maps role names to their mains in a table built on first use, so registrations during static
 * initialisation work in any file order.
 */
#include "roles.h"

#include <map>

namespace hwsched::bench {
namespace {

std::map<std::string, RoleMain>& Roles() {
    static std::map<std::string, RoleMain> roles;
    return roles;
}

}  // namespace

RoleRegistration::RoleRegistration(const char* name, RoleMain main) { Roles()[name] = main; }

RoleMain FindRole(const std::string& name) {
    auto it = Roles().find(name);
    return it == Roles().end() ? nullptr : it->second;
}

}  // namespace hwsched::bench
