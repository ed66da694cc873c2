// The job record reader on arbitrary input (platform messages and stored files): reading
// never crashes, and a record that reads writes out as text that reads back to the same
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobs/jobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto job = vesk::jobs::Job::Decode(in);
  if (!job) return 0;
  std::string out = job->Encode();
  auto back = vesk::jobs::Job::Decode(out);
  if (!back || back->Encode() != out) std::abort();
  (void)job->Resumable();
  (void)job->grant.AllowsOutput(job->grant.output_dir + "/x");
  return 0;
}
