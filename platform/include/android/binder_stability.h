/* Stability of binder objects: which partition's interfaces may talk to an
 * object. */
#pragma once

#include <sys/cdefs.h>

#include <android/binder_ibinder.h>

__BEGIN_DECLS

/* Marks a local binder as serving a stable vendor interface. */
void AIBinder_markVintfStability(AIBinder* binder);

__END_DECLS
