#pragma once

namespace corvid::allocator {

// Gives back to the system the free memory glibc's allocator holds in its arenas.
//
// Large buffers (images, their Base64 text, decoded pixels, messages) are freed soon after
// they are made. glibc raises its mapping threshold each time such a buffer is freed, up to
// 32 MiB, after which they come from per-thread arenas that keep the freed memory: after a day
// of results the server would idle at well over a gigabyte it no longer uses. Trimming every
// arena when the image threads fall idle gives it back; a burst of work still reuses it. A
// fixed mapping threshold instead (every large buffer a mapping of its own) also gives it back,
// but makes each decode fault in fresh pages: the thumbnails of a gallery took twice as long
// (bench/README.md, bench_idle_memory).
//
// When GLIBC_TUNABLES sets any glibc.malloc tunable, the allocator is left as configured there.
void release_free_memory();

}  // namespace corvid::allocator
