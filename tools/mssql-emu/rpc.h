// Remote procedure call requests: the procedure and its parameters as T-SQL literal tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsql.h"

namespace emu {

struct RpcParam {
    std::string name;     // "@P1", or empty for a positional parameter
    bool output = false;  // passed by reference
    bool isNull = false;
    Token literal{Token::Ident, "NULL"};  // the value as it would be written in a statement
    std::string text;                     // string parameters: the value itself
    int64_t intValue = 0;                 // integer parameters
};

struct RpcCall {
    int procId = -1;       // well-known procedure number, or -1 when named
    std::string procName;  // lower case, when named
    std::vector<RpcParam> params;
};

// Parses the first call of an RPC request (ALL_HEADERS first). Returns an error text on bad input.
std::optional<std::string> ParseRpc(std::string_view payload, RpcCall* out);

// Reads the names of a parameter declaration such as "@P1 int,@P2 nvarchar(4000) OUTPUT".
std::vector<std::string> DeclaredParams(const std::string& decl);

}  // namespace emu
