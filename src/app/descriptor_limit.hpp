#pragma once

namespace corvid {

// Raises the soft limit of open file descriptors to the hard limit. Every page and every
// image request holds a socket, and the common soft default of 1,024 is reached by a few
// hundred pages with their images; the hard limit is what the administrator allows. When
// the limit cannot be read or raised it stays as it is: the accept loop then backs off on
// the error instead of failing.
void raise_descriptor_limit();

}  // namespace corvid
