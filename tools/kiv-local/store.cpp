/*
 * Keeps each object as a data file, or a directory of part files, plus a JSON metadata file whose
 * rename into place makes a version visible. Bodies are first written to a bucket's tmp directory,
 * then renamed into objects or into an upload's directory, so data is moved and not copied.
 * CommitObject and Complete both end in Publish, which swaps the metadata under the mutex and then
 * drops the version it replaced. Open and Delete take the same mutex, so the metadata they read
 * still matches the files they then touch. Init must run before other calls, because it creates
 * the directories and empties tmp.
 */
#include "store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sign_check.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kivlocal {
namespace {

// 5 * 1024 * 1024 is 5242880 bytes; Complete applies it to the chosen parts except the last.
constexpr uint64_t kMinPartSize = 5 * 1024 * 1024;
constexpr const char* kMetaSuffix = "#meta.json";

// An array of pairs, not a JSON object, keeps the order of the headers and lets a name occur
// twice.
json HeadersToJson(const HeaderList& h) {
    json a = json::array();
    for (const auto& [n, v] : h) a.push_back(json::array({n, v}));
    return a;
}

// Entries that are not a pair of strings are skipped, so a damaged entry costs one header and not
// the whole record.
HeaderList HeadersFromJson(const json& a) {
    HeaderList h;
    if (!a.is_array()) return h;
    for (const auto& item : a)
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
            h.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    return h;
}

// Writes a small file through a temporary name and a rename.
bool WriteFileAtomic(const fs::path& path, const std::string& text) {
    // The temporary file sits beside its target so that the rename stays within one directory, and
    // the suffix keeps concurrent writers of the same path apart.
    fs::path tmp = path;
    tmp += ".tmp-" + RandomHex(6);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        // Flushing before the check brings out write errors, such as a full disk, that buffering
        // would otherwise hide until after the rename.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

// A file that is missing, is not valid JSON or holds something other than an object gives nullopt
// alike; the false argument makes the parser return a discarded value instead of throwing.
std::optional<json> ReadJsonFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    json j = json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// A field that is missing, negative, fractional or not a number reads as 0, so callers cannot tell
// those cases from a stored 0.
uint64_t U64(const json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) {
        if (it != j.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
            return static_cast<uint64_t>(it->get<int64_t>());
        return 0;
    }
    return it->get<uint64_t>();
}

std::string Str(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keys may hold any bytes, JSON text only UTF-8: a key that is not UTF-8 is kept exactly in
// "key_hex" beside a readable "key" (invalid bytes shown as U+FFFD).
bool IsUtf8(const std::string& s) {
    // A strict dump throws type_error on invalid UTF-8, which makes the JSON library itself the
    // judge of what it can write.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The raw key goes into "key" even when it is not UTF-8, so the record must be written with
// DumpJson; a plain dump would throw. A key of the single byte FF also gets "key_hex" set to "ff".
void PutKey(json& j, const std::string& key) {
    j["key"] = key;
    if (IsUtf8(key)) return;
    std::string hex;
    for (unsigned char c : key) hex += fmt::format("{:02x}", c);
    j["key_hex"] = hex;
}

// The hex form wins when present, as "key" may hold replacement characters. "6162" is read two
// digits at a time into "ab"; an odd length or an unreadable pair falls back to "key".
std::string KeyOf(const json& j) {
    const std::string hex = Str(j, "key_hex");
    if (hex.empty() || hex.size() % 2 != 0) return Str(j, "key");
    std::string key;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return Str(j, "key");
        key += static_cast<char>(v);
    }
    return key;
}

std::string DumpJson(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// Removes one surrounding pair only; a lone quote character is returned unchanged, since both ends
// must be separate characters.
std::string StripQuotes(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

json PartToJson(const PartInfo& p) {
    return json{{"number", p.number}, {"size", p.size}, {"crc64", p.crc64}, {"etag", p.etag}};
}

// Multiplication modulo the CRC-64/ECMA polynomial in the reflected bit order used by the
// checksum (bit 63 stands for x^0). `a` must not be zero.
constexpr uint64_t kPolyReflected = 0xC96C5795D7870F42ULL;

// Walks the bits of a from x^0 at bit 63 downwards, multiplying b by x at each step and adding it
// where a has a bit. For x * x both inputs are 1 << 62: the second step adds b, by then 1 << 61,
// which is x^2. The loop ends after the lowest set bit of a, so a zero a would never end it, while
// b may be zero.
uint64_t MulModPoly(uint64_t a, uint64_t b) {
    uint64_t m = 1ULL << 63, product = 0;
    for (;;) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPolyReflected : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial, by repeated squaring.
uint64_t XPow8n(uint64_t bytes) {
    uint64_t power = 1ULL << 62;                                   // x^1
    for (int i = 0; i < 3; ++i) power = MulModPoly(power, power);  // x^8
    uint64_t result = 1ULL << 63;                                  // x^0
    while (bytes != 0) {
        if (bytes & 1) result = MulModPoly(power, result);
        bytes >>= 1;
        if (bytes != 0) power = MulModPoly(power, power);
    }
    return result;
}

json PieceToJson(const ObjectPiece& p) { return json{{"file", p.file}, {"size", p.size}, {"crc64", p.crc64}}; }

// Names read from metadata are joined to directory paths, so one that could lead to another
// directory is refused.
bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Gives two digits per byte: RandomHex(16) makes the 32 characters that ValidUploadId expects.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string out;
    for (unsigned char c : raw) out += fmt::format("{:02x}", c);
    return out;
}

// Zero-padded to 16 digits inside quotes, so a CRC of 255 becomes "00000000000000ff" with the
// quotes as part of the value.
std::string EtagOfCrc(uint64_t crc) { return fmt::format("\"{:016x}\"", crc); }

// The power of x goes first because MulModPoly needs a non-zero first factor and a power of x is
// never zero, whereas crcA may be. With crcA 0 the result is simply crcB, which lets Complete
// start its running CRC from 0.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lenB) {
    // Appending B shifts A's register by 8*lenB bits (a multiplication by x^(8*lenB)); the
    // initial and final inversions cancel out, as for any CRC with matching pre and post XOR.
    return MulModPoly(XPow8n(lenB), crcA) ^ crcB;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        this->~TempFile();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        // The source is left without descriptor or path, so its destructor neither closes the
        // descriptor nor removes the file now held here.
        o.fd_ = -1;
        o.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // An empty path means the file was released or moved from; otherwise nobody took it over and
    // it is removed.
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

// Callers check the result before publishing, since some write errors surface only on close.
// Closing again returns true.
bool TempFile::Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that may since belong
    // to another file.
    fd_ = -1;
    return rc == 0;
}

OpenObject& OpenObject::operator=(OpenObject&& o) noexcept {
    if (this != &o) {
        // The descriptors held so far are closed first, as the assignment below would lose them.
        for (const Span& sp : spans) ::close(sp.fd);
        meta = std::move(o.meta);
        spans = std::move(o.spans);
        o.spans.clear();
    }
    return *this;
}

OpenObject::~OpenObject() {
    for (const Span& sp : spans) ::close(sp.fd);
}

// Needs at least one span and a pos below the object's size. With spans of 5242880 and 100 bytes,
// pos 5242890 falls in the second: file offset 10, 90 bytes left. A reader continues at pos plus
// left to reach the next file.
OpenObject::At OpenObject::Locate(uint64_t pos) const {
    // The last span starting at or before pos; empty spans share their start with the next one.
    auto it =
        std::upper_bound(spans.begin(), spans.end(), pos, [](uint64_t p, const Span& sp) { return p < sp.offset; });
    const Span& sp = *std::prev(it);
    return At{sp.fd, pos - sp.offset, sp.offset + sp.size - pos};
}

Store::Store(fs::path root, std::set<std::string> buckets) : root_(std::move(root)), buckets_(std::move(buckets)) {}

bool Store::Init(std::string& err) {
    std::error_code ec;
    for (const auto& b : buckets_) {
        for (const char* sub : {"objects", "uploads", "tmp"}) {
            fs::create_directories(root_ / b / sub, ec);
            if (ec) {
                err = fmt::format("cannot create {}: {}", (root_ / b / sub).string(), ec.message());
                return false;
            }
        }
        // Entries may be directories, such as an aborted upload, hence remove_all. Run while
        // requests are being served, this would delete bodies still arriving.
        for (const auto& entry : fs::directory_iterator(root_ / b / "tmp", ec)) fs::remove_all(entry.path(), ec);
    }
    return true;
}

// Turns a key into a single file name: "a/b.txt" becomes "a%2Fb.txt", and a leading dot is escaped
// so no name is hidden, "." or "..". Results over 180 characters become "~" and a 64-digit hash,
// leaving room for suffixes. Since "~" and "#" in a key are escaped, short names cannot be
// mistaken for hashed ones, nor a key for a suffix.
std::string Store::EncodeKey(const std::string& key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    if (out.size() > 180) out = "~" + HexSha256(key);
    return out;
}

// Ids come from callers and become a directory name; 32 lower-case hex digits leave no room for a
// slash or dots. Methods taking an id check it here, directly or through GetUpload, before
// building a path from it.
bool Store::ValidUploadId(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

fs::path Store::ObjectsDir(const std::string& bucket) const { return root_ / bucket / "objects"; }

fs::path Store::UploadDir(const std::string& bucket, const std::string& id) const {
    return root_ / bucket / "uploads" / id;
}

std::optional<TempFile> Store::NewTempFile(const std::string& bucket) {
    fs::path p = root_ / bucket / "tmp" / (RandomHex(12) + ".body");
    // O_EXCL makes an existing name an error instead of sharing its file, and O_CLOEXEC keeps the
    // descriptor out of programs started by this process.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return TempFile(fd, p);
}

// A record that fails a check gives nullopt, which Open and Delete treat as if the object did not
// exist.
std::optional<ObjectMeta> Store::ReadMeta(const fs::path& metaPath) {
    auto j = ReadJsonFile(metaPath);
    if (!j) return std::nullopt;
    ObjectMeta m;
    m.key = KeyOf(*j);
    m.size = U64(*j, "size");
    m.crc64 = U64(*j, "crc64");
    m.etag = Str(*j, "etag");
    m.lastModified = static_cast<int64_t>(U64(*j, "last_modified"));
    m.acl = Str(*j, "acl");
    m.dataFile = Str(*j, "data_file");
    if (j->contains("headers")) m.headers = HeadersFromJson((*j)["headers"]);
    if (!PlainName(m.dataFile)) return std::nullopt;
    if (auto it = j->find("pieces"); it != j->end()) {
        // Publish writes "pieces" only when there are some, so an empty list here marks a damaged
        // record.
        if (!it->is_array() || it->empty()) return std::nullopt;
        uint64_t total = 0;
        for (const auto& item : *it) {
            if (!item.is_object()) return std::nullopt;
            ObjectPiece p{Str(item, "file"), U64(item, "size"), U64(item, "crc64")};
            if (!PlainName(p.file)) return std::nullopt;
            total += p.size;
            m.pieces.push_back(std::move(p));
        }
        // Open derives each file's offset from these sizes, so they must add up to the object's
        // size exactly.
        if (total != m.size) return std::nullopt;
    }
    return m;
}

bool Store::CommitObject(const std::string& bucket, ObjectMeta meta, TempFile& data) {
    if (!data.Close()) return false;
    // The new suffix gives each version its own data file, so the previous version stays whole
    // until the metadata has been swapped.
    meta.dataFile = EncodeKey(meta.key) + "#" + RandomHex(8) + ".data";
    // A piece list left in the caller's metadata would make Open treat the data file as a
    // directory.
    meta.pieces.clear();
    fs::path placed = ObjectsDir(bucket) / meta.dataFile;
    std::error_code ec;
    fs::rename(data.path(), placed, ec);
    if (ec) return false;
    // Ownership passes only after the rename succeeded; before that, the TempFile still removes
    // the body on failure.
    data.Release();
    if (!Publish(bucket, meta)) {
        fs::remove(placed, ec);
        return false;
    }
    return true;
}

bool Store::Publish(const std::string& bucket, const ObjectMeta& meta) {
    json j{{"size", meta.size},
           {"crc64", meta.crc64},
           {"etag", meta.etag},
           {"last_modified", meta.lastModified},
           {"acl", meta.acl},
           {"data_file", meta.dataFile},
           {"headers", HeadersToJson(meta.headers)}};
    PutKey(j, meta.key);
    if (!meta.pieces.empty()) {
        json pieces = json::array();
        for (const auto& p : meta.pieces) pieces.push_back(PieceToJson(p));
        j["pieces"] = std::move(pieces);
    }
    fs::path dir = ObjectsDir(bucket);
    fs::path metaPath = dir / (EncodeKey(meta.key) + kMetaSuffix);
    std::optional<ObjectMeta> old;
    {
        // Reading the old record and replacing it form one step. Otherwise two writers of a key
        // could both see the same old version, and the data of whichever was replaced in between
        // would never be dropped.
        std::lock_guard lock(mu_);
        old = ReadMeta(metaPath);
        if (!WriteFileAtomic(metaPath, DumpJson(j))) return false;
    }
    // Dropped only after the swap: an Open before it already holds its descriptors, and a later
    // one reads the new metadata.
    if (old && old->dataFile != meta.dataFile) DropLater(bucket, dir / old->dataFile);
    return true;
}

void Store::DropLater(const std::string& bucket, const fs::path& file) {
    // Freeing a large file's pages takes a while: the file is moved aside at once (readers that
    // have it open keep reading it) and removed on a thread of its own, so the answer to the
    // write that replaced it is not held up. Leftovers in tmp/ are cleared at the next start.
    fs::path aside = root_ / bucket / "tmp" / (RandomHex(8) + ".dropped");
    std::error_code ec;
    fs::rename(file, aside, ec);
    // If the file cannot be moved aside, it is deleted in place on the calling thread.
    if (ec) {
        fs::remove_all(file, ec);
        return;
    }
    // The thread captures only its own copy of the path, so it does not depend on the Store
    // staying alive.
    std::thread([aside] {
        std::error_code e2;
        fs::remove_all(aside, e2);
    }).detach();
}

std::optional<OpenObject> Store::Open(const std::string& bucket, const std::string& key) {
    fs::path dir = ObjectsDir(bucket);
    fs::path metaPath = dir / (EncodeKey(key) + kMetaSuffix);
    // Held until the last file is open, so no replace or delete can remove data between reading
    // the metadata and opening it.
    std::lock_guard lock(mu_);
    auto meta = ReadMeta(metaPath);
    // The file name may be only a hash of the key, so the key stored inside has the final say.
    if (!meta || meta->key != key) return std::nullopt;
    OpenObject obj;
    auto add = [&](const fs::path& file, uint64_t size) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        uint64_t offset = obj.spans.empty() ? 0 : obj.spans.back().offset + obj.spans.back().size;
        obj.spans.push_back({fd, offset, size});
        return true;
    };
    if (meta->pieces.empty()) {
        if (!add(dir / meta->dataFile, meta->size)) return std::nullopt;
    } else {
        for (const auto& p : meta->pieces)
            if (!add(dir / meta->dataFile / p.file, p.size)) return std::nullopt;  // obj closes the rest
    }
    obj.meta = std::move(*meta);
    return obj;
}

// Opens the data as well, so an object whose data files are gone counts as absent; the descriptors
// close with the temporary result.
bool Store::Exists(const std::string& bucket, const std::string& key) { return Open(bucket, key).has_value(); }

void Store::Delete(const std::string& bucket, const std::string& key) {
    fs::path dir = ObjectsDir(bucket);
    fs::path metaPath = dir / (EncodeKey(key) + kMetaSuffix);
    std::lock_guard lock(mu_);
    auto meta = ReadMeta(metaPath);
    if (!meta || meta->key != key) return;
    std::error_code ec;
    // The metadata goes first, so an interruption here leaves stray data and not a visible object
    // without bytes.
    fs::remove(metaPath, ec);
    fs::remove_all(dir / meta->dataFile, ec);  // a file, or the directory of a multipart object
}

std::optional<std::string> Store::CreateUpload(const std::string& bucket, const UploadInfo& info) {
    std::string id = RandomHex(16);
    fs::path dir = UploadDir(bucket, id);
    std::error_code ec;
    // create_directory returns false for an existing directory, so an id already in use is a
    // failure and two uploads never share one.
    if (!fs::create_directory(dir, ec) || ec) return std::nullopt;
    json j{{"acl", info.acl}, {"headers", HeadersToJson(info.headers)}};
    PutKey(j, info.key);
    if (!WriteFileAtomic(dir / "upload.json", DumpJson(j))) {
        fs::remove_all(dir, ec);
        return std::nullopt;
    }
    return id;
}

std::optional<UploadInfo> Store::GetUpload(const std::string& bucket, const std::string& uploadId) {
    if (!ValidUploadId(uploadId)) return std::nullopt;
    auto j = ReadJsonFile(UploadDir(bucket, uploadId) / "upload.json");
    if (!j) return std::nullopt;
    UploadInfo info;
    info.key = KeyOf(*j);
    info.acl = Str(*j, "acl");
    if (j->contains("headers")) info.headers = HeadersFromJson((*j)["headers"]);
    return info;
}

// Sending a part number again replaces the earlier part. If the upload is completed or aborted
// midway, its directory has moved, so the rename fails and the TempFile still cleans up.
bool Store::CommitPart(const std::string& bucket, const std::string& uploadId, const PartInfo& part, TempFile& data) {
    if (!data.Close() || !ValidUploadId(uploadId)) return false;
    fs::path dir = UploadDir(bucket, uploadId);
    std::string stem = fmt::format("part-{}", part.number);
    std::error_code ec;
    // A part is listed only once its record exists, and its record is written after its data.
    if (!fs::exists(dir / "upload.json", ec)) return false;
    fs::rename(data.path(), dir / (stem + ".data"), ec);
    if (ec) return false;
    data.Release();
    if (!WriteFileAtomic(dir / (stem + ".json"), PartToJson(part).dump())) return false;
    return true;
}

std::map<int, PartInfo> Store::ListParts(const std::string& bucket, const std::string& uploadId) {
    std::map<int, PartInfo> parts;
    if (!ValidUploadId(uploadId)) return parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(UploadDir(bucket, uploadId), ec)) {
        std::string name = entry.path().filename().string();
        // This passes over upload.json, the .data files and half-written records, whose names end
        // in a .tmp- suffix.
        if (name.rfind("part-", 0) != 0 || entry.path().extension() != ".json") continue;
        auto j = ReadJsonFile(entry.path());
        if (!j) continue;
        PartInfo p;
        p.number = static_cast<int>(U64(*j, "number"));
        p.size = U64(*j, "size");
        p.crc64 = U64(*j, "crc64");
        p.etag = Str(*j, "etag");
        // A record without its data file is left out, as is one whose number is missing and so
        // reads as 0.
        if (p.number >= 1 && fs::exists(UploadDir(bucket, uploadId) / fmt::format("part-{}.data", p.number), ec))
            parts[p.number] = p;
    }
    return parts;
}

// Checks the whole list before moving anything, so a refused request leaves the upload as it was.
// After that the directory goes from uploads to tmp to objects, and a failed step moves it back
// for another try.
CompleteError Store::Complete(const std::string& bucket, const std::string& uploadId,
                              const std::vector<std::pair<int, std::string>>& wanted, ObjectMeta& result) {
    auto info = GetUpload(bucket, uploadId);
    if (!info) return CompleteError::NoSuchUpload;
    if (wanted.empty()) return CompleteError::NoParts;
    auto have = ListParts(bucket, uploadId);
    std::vector<PartInfo> chosen;
    int last = 0;
    for (const auto& [number, etag] : wanted) {
        // Numbers must rise strictly but may have gaps: 1, 3 passes, while 1, 3, 2 fails at 2, as
        // does a repeat. Starting from 0 also refuses numbers below 1.
        if (number <= last) return CompleteError::InvalidPartOrder;
        last = number;
        auto it = have.find(number);
        if (it == have.end() || StripQuotes(it->second.etag) != StripQuotes(etag)) return CompleteError::InvalidPart;
        chosen.push_back(it->second);
    }
    for (size_t i = 0; i + 1 < chosen.size(); ++i)
        if (chosen[i].size < kMinPartSize) return CompleteError::EntityTooSmall;

    // Claim the upload so that a concurrent abort or second complete cannot interfere.
    fs::path dir = UploadDir(bucket, uploadId);
    fs::path claimed = root_ / bucket / "tmp" / (uploadId + ".completing");
    std::error_code ec;
    // Of two competing calls only one rename can succeed; the other finds no directory and reports
    // NoSuchUpload.
    fs::rename(dir, claimed, ec);
    if (ec) return CompleteError::NoSuchUpload;
    auto giveBack = [&] {
        std::error_code e2;
        fs::rename(claimed, dir, e2);
    };

    // The part files become the object's data as they are: the claimed directory is renamed into
    // the objects directory, and the object's CRC is combined from the parts' CRCs.
    ObjectMeta meta;
    meta.key = info->key;
    uint64_t crc = 0, size = 0;
    for (const auto& p : chosen) {
        crc = Crc64Combine(crc, p.crc64, p.size);
        size += p.size;
        meta.pieces.push_back({fmt::format("part-{}.data", p.number), p.size, p.crc64});
    }
    meta.size = size;
    meta.crc64 = crc;
    // The suffix is the number of parts, so an object made of two parts has a tag ending in -2.
    meta.etag = fmt::format("\"{:016x}-{}\"", crc, chosen.size());
    meta.lastModified =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    meta.acl = info->acl;
    meta.headers = info->headers;
    meta.dataFile = EncodeKey(meta.key) + "#" + RandomHex(8) + ".parts";
    fs::path placed = ObjectsDir(bucket) / meta.dataFile;
    fs::rename(claimed, placed, ec);
    if (ec) {
        giveBack();
        return CompleteError::Io;
    }
    if (!Publish(bucket, meta)) {
        fs::rename(placed, dir, ec);
        return CompleteError::Io;
    }
    // What the object does not use: the upload's records and parts left out of the list.
    std::set<std::string> used;
    for (const auto& p : meta.pieces) used.insert(p.file);
    // Done only after Publish, because an upload that has to be moved back still needs upload.json
    // and its part records.
    for (const auto& entry : fs::directory_iterator(placed, ec))
        if (!used.count(entry.path().filename().string())) fs::remove(entry.path(), ec);
    result = std::move(meta);
    return CompleteError::None;
}

bool Store::Abort(const std::string& bucket, const std::string& uploadId) {
    if (!ValidUploadId(uploadId)) return false;
    fs::path dir = UploadDir(bucket, uploadId);
    std::error_code ec;
    if (!fs::exists(dir / "upload.json", ec)) return false;
    fs::path gone = root_ / bucket / "tmp" / (uploadId + ".aborted");
    // Moving the directory first makes the upload vanish in one step; whatever removal leaves
    // behind is cleared from tmp by Init.
    fs::rename(dir, gone, ec);
    if (ec) return false;
    fs::remove_all(gone, ec);
    return true;
}

}  // namespace kivlocal
