// TDS 7.x wire format: packets, tokens, column metadata and row values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// UTF-8 <-> UTF-16LE (the wire's UCS-2 text).
std::string ToUtf16le(std::string_view utf8);
std::string FromUtf16le(std::string_view bytes);

// Packet types of the protocol.
enum PacketType : uint8_t {
    kSqlBatch = 0x01,
    kRpc = 0x03,
    kReply = 0x04,
    kAttention = 0x06,
    kTransMgr = 0x0E,
    kLogin7 = 0x10,
    kPrelogin = 0x12,
};

// DONE status bits.
enum DoneStatus : uint16_t {
    kDoneFinal = 0x0000,
    kDoneMore = 0x0001,
    kDoneError = 0x0002,
    kDoneCount = 0x0010,
    kDoneAttn = 0x0020,
};

enum class ColType {
    TinyInt,
    SmallInt,
    Int,
    BigInt,
    Bit,
    Real,
    Float,
    DateTime,
    Numeric,
    NVarChar,
    NVarCharMax,
    Char,
    VarChar,
    VarBinary,
    Variant,
};

struct ColumnDesc {
    std::string name;
    ColType type = ColType::NVarChar;
    int size = 0;       // characters for text types, bytes for binary
    int precision = 0;  // numeric
    int scale = 0;      // numeric
};

// A value as the catalogue database hands it over.
struct Value {
    enum Kind { Null, Int, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s;  // Text (UTF-8) or Blob bytes

    static Value Of(int64_t v) {
        Value x;
        x.kind = Int;
        x.i = v;
        return x;
    }
    static Value Of(std::string v) {
        Value x;
        x.kind = Text;
        x.s = std::move(v);
        return x;
    }
};

struct ResultSet {
    std::vector<ColumnDesc> columns;
    std::vector<std::vector<Value>> rows;
};

// Parses a declared SQL type such as "NVARCHAR(128)" or "NUMERIC(25,0)".
std::optional<ColumnDesc> ParseDeclType(std::string_view decl);

// Builds the response token stream of one request.
class TokenWriter {
public:
    void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void Raw(std::string_view s) { buf_.append(s); }
    void BVarChar(std::string_view utf8);   // byte char count + UCS-2
    void USVarChar(std::string_view utf8);  // ushort char count + UCS-2

    void EnvChange(uint8_t type, std::string_view newValue, std::string_view oldValue);
    void EnvChangeBytes(uint8_t type, std::string_view newValue, std::string_view oldValue);
    void Message(bool error, int32_t number, uint8_t state, uint8_t cls, std::string_view text, std::string_view server,
                 int32_t line = 1);
    void LoginAck(uint32_t tdsVersionBE, std::string_view progName);
    void Done(uint16_t status, uint16_t curCmd, uint64_t rowCount, uint8_t token = 0xFD);
    void ColMetadata(const std::vector<ColumnDesc>& cols);
    // Returns false with a reason when a value does not fit its column.
    bool Row(const std::vector<ColumnDesc>& cols, const std::vector<Value>& row, std::string* why);

    const std::string& Bytes() const { return buf_; }
    bool Empty() const { return buf_.empty(); }
    void Clear() { buf_.clear(); }

private:
    void TypeInfo(const ColumnDesc& c);
    bool Encode(const ColumnDesc& c, const Value& v, std::string* why);
    std::string buf_;
};

// The collation every text column reports (case-insensitive, accent-sensitive, code page 1252).
inline constexpr char kCollation[5] = {0x09, 0x04, (char)0xD0, 0x00, 0x34};

// "YYYY-MM-DD HH:MM:SS[.fff]" -> days since 1900-01-01 and 1/300 s ticks since midnight.
bool DateTimeToTds(std::string_view text, int32_t* days, uint32_t* ticks);

}  // namespace emu
