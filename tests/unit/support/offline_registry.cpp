// Handlers initialized by the unit tests repair registry installs in the
// background, which fetches the agent registry. The tests never reach the
// public one: its address is a loopback port nobody listens on, so those
// fetches fail at once and without TLS. Tests of the registry point it at
// their own loopback servers and put this address back.
#include "agents/registry.h"

namespace {
const bool kOfflineRegistry = [] {
  quillmar::agents::SetRegistryURL("http://127.0.0.1:9/registry/v1/latest/registry.json");
  return true;
}();
}  // namespace
