// Wire records of the connector methods.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"
#include "mcp/connectors.h"

namespace quillmar::mcp {

// Defines a record without fields: Fields returns an empty tuple. #Name turns the argument into
// text, so the type name follows the struct name by itself. The closing semicolon is left to the
// place of use.
#define QUILLMAR_MCP_EMPTY_RECORD(Name)                        \
  struct Name {                                                \
    static constexpr const char* kTypeName = "methods." #Name; \
    static auto Fields() { return std::tuple<>(); }            \
  }

// These records have the same shape but stay distinct types, each with its own type name, such as
// methods.MCPServersListParams for this one.
QUILLMAR_MCP_EMPTY_RECORD(MCPServersListParams);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersUpsertOutput);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersDeleteOutput);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersSetEnabledOutput);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersSignOutOutput);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersAuthenticateOutput);
QUILLMAR_MCP_EMPTY_RECORD(MCPServersSetTarnServerDisabledOutput);
#undef QUILLMAR_MCP_EMPTY_RECORD

struct MCPServersListOutput {
  static constexpr const char* kTypeName = "methods.MCPServersListOutput";
  std::vector<MCPServerEntry> servers;
  // The JSON key is a separate string from the member pointer, so renaming the member alone leaves
  // the wire format as it was. The same holds for the other records below.
  static auto Fields() { return std::make_tuple(core::Field("servers", &MCPServersListOutput::servers)); }
};

// Carries a whole connector entry, where the delete and sign-out params carry just a name.
struct MCPServersUpsertParams {
  static constexpr const char* kTypeName = "methods.MCPServersUpsertParams";
  MCPServerEntry server;
  static auto Fields() { return std::make_tuple(core::Field("server", &MCPServersUpsertParams::server)); }
};

// The params of the methods that name one connector.
#define QUILLMAR_MCP_NAME_RECORD(Name)                                                 \
  struct Name {                                                                        \
    static constexpr const char* kTypeName = "methods." #Name;                         \
    std::string name;                                                                  \
    static auto Fields() { return std::make_tuple(core::Field("name", &Name::name)); } \
  }
// Expands to a struct whose type name is methods.MCPServersDeleteParams and whose one field is
// read and written under the key "name".
QUILLMAR_MCP_NAME_RECORD(MCPServersDeleteParams);
QUILLMAR_MCP_NAME_RECORD(MCPServersAuthenticateParams);
QUILLMAR_MCP_NAME_RECORD(MCPServersSignOutParams);
QUILLMAR_MCP_NAME_RECORD(MCPServersTestConnectionParams);
#undef QUILLMAR_MCP_NAME_RECORD

struct MCPServersSetEnabledParams {
  static constexpr const char* kTypeName = "methods.MCPServersSetEnabledParams";
  std::string name;
  // Starts as false, so a record built without setting it asks for the connector to be disabled.
  bool enabled = false;
  static auto Fields() {
    return std::make_tuple(core::Field("name", &MCPServersSetEnabledParams::name),
                           core::Field("enabled", &MCPServersSetEnabledParams::enabled));
  }
};

// Takes the full entry in the request, while MCPServersTestConnectionParams gives a connector by
// name.
struct MCPServersTestConfigParams {
  static constexpr const char* kTypeName = "methods.MCPServersTestConfigParams";
  MCPServerEntry server;
  static auto Fields() { return std::make_tuple(core::Field("server", &MCPServersTestConfigParams::server)); }
};

// A newly built result stands for failure with no tools; code that reports success must set ok
// itself.
struct MCPServersTestConnectionOutput {
  static constexpr const char* kTypeName = "methods.MCPServersTestConnectionOutput";
  bool ok = false;
  // Stored apart from toolNames and not derived from it, so whoever fills the record must keep the
  // two in step.
  int toolCount = 0;
  std::vector<std::string> toolNames;
  std::string error;
  static auto Fields() {
    using O = MCPServersTestConnectionOutput;
    // ok and toolCount carry no OmitEmpty mark, so false and 0 stay visible to the reader, while
    // an empty name list or error text is marked for leaving out.
    return std::make_tuple(core::Field("ok", &O::ok), core::Field("toolCount", &O::toolCount),
                           core::Field("toolNames", &O::toolNames).OmitEmpty(),
                           core::Field("error", &O::error).OmitEmpty());
  }
};

struct MCPServersSetTarnServerDisabledParams {
  static constexpr const char* kTypeName = "methods.MCPServersSetTarnServerDisabledParams";
  std::string serverName;
  // The sense is opposite to that of enabled in MCPServersSetEnabledParams: the default false here
  // means the server stays on. Copying a flag from one record to the other needs a negation.
  bool disabled = false;
  static auto Fields() {
    return std::make_tuple(core::Field("serverName", &MCPServersSetTarnServerDisabledParams::serverName),
                           core::Field("disabled", &MCPServersSetTarnServerDisabledParams::disabled));
  }
};

// One connector in a session's resolution result.
struct MCPServerStatus {
  // The prefix is "methods." although the struct lives in the mcp namespace; the name is fixed
  // text and does not follow the C++ scope.
  static constexpr const char* kTypeName = "methods.MCPServerStatus";
  std::string serverName;
  std::string reason;
  std::string message;
  static auto Fields() {
    // serverName is the one field without an OmitEmpty mark, so an entry can consist of the name
    // alone when there is no reason or message to give.
    return std::make_tuple(core::Field("serverName", &MCPServerStatus::serverName),
                           core::Field("reason", &MCPServerStatus::reason).OmitEmpty(),
                           core::Field("message", &MCPServerStatus::message).OmitEmpty());
  }
};

}  // namespace quillmar::mcp

// These lines stand outside the namespace, hence the full names. Every record defined above has a
// line here, including those made by the two macros, so a new record should get one as well.
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersListParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersListOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersUpsertParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersUpsertOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersDeleteParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersAuthenticateParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersAuthenticateOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSignOutParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersTestConnectionParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersDeleteOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSetEnabledParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSetEnabledOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSignOutOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersTestConfigParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersTestConnectionOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSetTarnServerDisabledParams);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServersSetTarnServerDisabledOutput);
QUILLMAR_EXTERN_RECORD(quillmar::mcp::MCPServerStatus);
