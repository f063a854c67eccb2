/*
 * Tunes the allocator before the command runner starts, then returns its result.
 */
#include "cmd/commands.h"
#include "core/memory.h"
#include "handler/factory.h"

int main(int argc, char** argv) {
  quillmar::core::TuneAllocator();
  return quillmar::cmd::Main(argc, argv, quillmar::handler::CommandHooks());
}
