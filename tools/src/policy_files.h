/* The tool's changes to the policy files (policy/policy.h).
 *
 * The tool runs as root there, so it writes only where the reader would
 * trust what it wrote: in a policy directory that is root's, writable by
 * nobody else and not a link, and over files that are trusted too (a file
 * that another user could have written is never read and rewritten as
 * root's, which would make its lines count). Each file is replaced whole by
 * a new one renamed over it, so that a service reading the policy sees
 * either the old file or the new. Every name is opened relative to the
 * checked directory without following links. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace hwsched::cli {

class PolicyDirectory {
  public:
    /* Opens the policy directory at `path`, making it (root's, 0755) when
     * it is missing; an error in words when it cannot be used. */
    [[nodiscard]] static std::optional<PolicyDirectory> open(const std::string& path,
                                                             std::string* error);

    const std::string& path() const { return path_; }
    /* The names of its policy files, in the order the reader takes them. */
    std::vector<std::string> files() const;
    /* The text of file `name`, empty when there is none; nothing, with an
     * error in words, when it cannot be read or is not trusted. */
    [[nodiscard]] std::optional<std::string> read(const std::string& name,
                                                  std::string* error) const;
    /* Replaces file `name` with `text` (root's, 0644). */
    [[nodiscard]] bool write(const std::string& name, const std::string& text,
                             std::string* error) const;

  private:
    PolicyDirectory(std::string path, os::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    os::UniqueFd fd_;
};

}  // namespace hwsched::cli
