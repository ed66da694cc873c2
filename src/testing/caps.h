// Per-thread privilege for tests. Linux keeps capabilities per thread, and the raw capset
// system call (unlike glibc's set*id wrappers, which change every thread) touches only the
// calling one, so a test can act as a less privileged agent on a thread of its own.
#pragma once

namespace vesk::testing {

// Drops `cap` (CAP_CHOWN, CAP_FSETID, ...) from the calling thread's effective set; nothing
// to do where the thread lacks it. False when the kernel refused.
bool DropEffectiveCapability(int cap);

}  // namespace vesk::testing
