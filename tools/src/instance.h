/* Instance names as the command line takes them, and finding a service. */
#pragma once

#include <android/binder_auto_utils.h>

#include <CLI/CLI.hpp>

#include <string>

namespace hwsched::cli {

/* The instance that serve registers and the other commands look up unless
 * told otherwise. */
std::string defaultInstance();

/* A name without '/' is an instance of ISchedAidlInterface ("fast" stands for
 * "vendor.zelto.hardware.hwsched.ISchedAidlInterface/fast"); a full name is
 * taken as it is. */
std::string resolveInstance(const std::string& name);

/* Adds --instance NAME to a subcommand. */
void addInstanceOption(CLI::App& command, std::string* name);

/* The registered, live service, without waiting; empty (with *error set to a
 * one-line reason) when there is none. */
[[nodiscard]] ndk::SpAIBinder findService(const std::string& instance, std::string* error);

}  // namespace hwsched::cli
