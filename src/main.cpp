#include "cmd/commands.h"
#include "handler/factory.h"

int main(int argc, char** argv) {
  return quillmar::cmd::Main(argc, argv, quillmar::handler::CommandHooks());
}
