/*
 * A binder class: an interface descriptor and the callbacks that serve local
 * binders of it. Classes are made by AIBinder_Class_define and live until the
 * process ends (binders and proxies keep plain pointers to them).
 */
#pragma once

#include <android/binder_ibinder.h>

#include <atomic>
#include <string>

struct AHwschedDescription;

struct AIBinder_Class {
  public:
    AIBinder_Class(std::string interfaceDescriptor, AIBinder_Class_onCreate create,
                   AIBinder_Class_onDestroy destroy, AIBinder_Class_onTransact transact)
        : descriptor(std::move(interfaceDescriptor)),
          onCreate(create),
          onDestroy(destroy),
          onTransact(transact) {}
    AIBinder_Class(const AIBinder_Class&) = delete;
    AIBinder_Class& operator=(const AIBinder_Class&) = delete;

    const std::string descriptor;
    const AIBinder_Class_onCreate onCreate;
    const AIBinder_Class_onDestroy onDestroy;
    const AIBinder_Class_onTransact onTransact;
    // Set after definition, possibly while another thread already serves a
    // binder of the class; null when not set.
    std::atomic<AIBinder_onDump> onDump{nullptr};
    std::atomic<AIBinder_handleShellCommand> handleShellCommand{nullptr};
    // Set at most once (AHwschedDescription_attach), and from then on kept
    // as long as the class: readers on any thread use it without a lock.
    std::atomic<const AHwschedDescription*> description{nullptr};
};
