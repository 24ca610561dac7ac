// The objects that hellos may ask for by instance name: what a lookup of
// that name gets (runtime/handshake/roots.cc).
//
// Threading: any thread; one lock of its own, held only over the map and
// never while another runtime lock is held.
#pragma once

#include <android/binder_ibinder.h>

#include <map>
#include <mutex>
#include <string>

#include "core/strong_binder.h"

namespace hwsched::runtime {

class NamedRoots {
  public:
    // Holds one strong reference to binder under name, in place of any
    // object named so before.
    void set(const std::string& name, AIBinder* binder);
    void remove(const std::string& name);
    // The object named so (one strong reference), or null.
    core::StrongBinder find(const std::string& name);

  private:
    std::mutex mutex_;  // roots_
    std::map<std::string, core::StrongBinder> roots_;
};

}  // namespace hwsched::runtime
