/*
 * Clears one capability from the calling thread's effective set with the raw capget and capset
 * calls, leaving other threads' capabilities as they were.
 */
#include "testing/caps.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::testing {

bool DropEffectiveCapability(int cap) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &head, data) == 0;
}

}  // namespace vesk::testing
