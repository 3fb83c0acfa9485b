// Peer tests drive real programs.  Where a peer (or what it needs to run) is
// missing, a test may skip, except where every peer is installed: there
// (VELTRIN_REQUIRE_PEERS=1, which scripts/test sets) a skip would hide a test
// that never ran, so it fails instead.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace veltest {

inline bool PeersRequired() {
  const char* v = std::getenv("VELTRIN_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

} // namespace veltest

// Ends the test (or the fixture's SetUp) as skipped, or as failed where the
// peers are required.
#define VELTRIN_SKIP_WITHOUT_PEER(why)                                                             \
  do {                                                                                             \
    if (veltest::PeersRequired())                                                                  \
      FAIL() << why << " (VELTRIN_REQUIRE_PEERS=1: every peer must run)";                          \
    GTEST_SKIP() << why;                                                                           \
  } while (0)
