// Marks what the interface library exports; everything else in it is hidden.
#pragma once

#define HWSCHED_EXPORT __attribute__((visibility("default")))
