#pragma once

namespace corvid::allocator {

// How the server keeps glibc's allocator from holding memory it no longer uses.
//
// Large buffers (images, their Base64 text, decoded pixels, messages) are freed soon after
// they are made. glibc's default raises its mapping threshold each time such a buffer is
// freed, up to 32 MiB, after which they come from per-thread arenas that keep the freed
// memory: after a day of results the server would hold gigabytes it no longer uses. Two
// settings give it back (bench/README.md, bench_idle_memory):
//
// - configure_at_startup(): every buffer of 4 MiB or more gets a mapping of its own, which
//   goes back to the system when it is freed;
// - release_free_memory(): called when the image threads fall idle, gives back the free
//   memory the smaller buffers left in every arena.
//
// When GLIBC_TUNABLES sets any glibc.malloc tunable, both leave the allocator as configured
// there.
void configure_at_startup();
void release_free_memory();

}  // namespace corvid::allocator
