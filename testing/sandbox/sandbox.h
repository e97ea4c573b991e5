#pragma once

namespace nuvra::testutil {

// Whether this test process runs in its own mount namespace in which /etc,
// /var, /opt, /usr and /run are copy-on-write overlays of the host's:
// whatever the tests and the programs they start write there (container
// runtimes keep state under /run whatever their configuration says) stays
// in a temporary directory and never reaches the machine. Tests that run commands which
// write host paths skip themselves when this is false (not root).
bool Sandboxed();

}  // namespace nuvra::testutil
