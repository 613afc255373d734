/*
 * Decides, from a JSON list of rules on disk, which fault one request gets. A request query enters
 * Match, which reads and parses the whole file again, checks the shape of every rule, and then
 * takes the first rule that fits the query and still has uses left. The helpers above it check and
 * copy single fields. Only the use counts live on between calls, guarded by a mutex, so edits to
 * the file take effect on the next call while rules left as they were keep their counts.
 */
#include "faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

using nlohmann::json;

namespace kivlocal {
namespace {

// A field not listed here, in kAnswerFields or equal to kDropHeaders makes the whole file invalid.
// A new field also needs its type check and its copying step in Match.
const std::set<std::string> kFields = {"method",
                                       "op",
                                       "part",
                                       "key",
                                       "count",
                                       "delay_ms",
                                       "status",
                                       "retry_after",
                                       "code",
                                       "message",
                                       "close_after_bytes",
                                       "wrong_crc",
                                       "crc"};
// --- Late answers, slow reading and fixed answer bodies. ---
const std::set<std::string> kAnswerFields = {"delay_after_body_ms", "read_bytes_per_second", "body"};

bool IsAnswerField(const std::string& k) { return kAnswerFields.count(k) != 0; }

// The type test must come before get, which throws on a value of another kind. The rate has to be
// at least 1 because 0 in FaultAction stands for full speed; a delay may be 0.
bool ValidAnswerField(const std::string& k, const json& v) {
    if (k == "body") return v.is_string();
    if (!v.is_number_integer()) return false;
    return k == "read_bytes_per_second" ? v.get<int64_t>() >= 1 : v.get<int64_t>() >= 0;
}

// Reads without checking types, so it relies on Match having passed the rule through
// ValidAnswerField first.
void ApplyAnswerFields(const json& r, FaultAction& a) {
    if (r.contains("delay_after_body_ms")) a.delayAfterBodyMs = r["delay_after_body_ms"].get<int64_t>();
    if (r.contains("read_bytes_per_second")) a.readBytesPerSecond = r["read_bytes_per_second"].get<int64_t>();
    if (r.contains("body")) a.body = r["body"].get<std::string>();
}
// --- end ---

const std::set<std::string> kOps = {"put", "get", "head", "delete", "create", "part", "complete", "abort"};

// The cast to unsigned char is needed because toupper is undefined for negative char values other
// than EOF.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsInt(const json& j) { return j.is_number_integer(); }

// "drop_headers": a list of header names to leave out of the answer.
const std::string kDropHeaders = "drop_headers";
// An empty list passes, since all_of is true when there is nothing to test; an empty name inside
// the list does not.
bool IsNameList(const json& j) {
    return j.is_array() && std::all_of(j.begin(), j.end(),
                                       [](const json& n) { return n.is_string() && !n.get<std::string>().empty(); });
}

}  // namespace

std::optional<FaultAction> FaultRules::Match(const FaultQuery& q, std::string& err) {
    if (!file_) return std::nullopt;
    std::ifstream in(*file_, std::ios::binary);
    if (!in) return std::nullopt;  // no file: no faults
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A file of nothing but white space means no rules. Without this test the parser would refuse
    // it and the call would report an error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    // The false turns exceptions off: bad JSON comes back as a discarded value, tested on the next
    // line.
    json rules = json::parse(text, nullptr, false);
    if (rules.is_discarded() || !rules.is_array()) {
        err = "fault file is not a JSON list";
        return std::nullopt;
    }
    // Every rule is checked before one is chosen, so a mistake in the last rule is reported even
    // if the first would match, and no use is counted for that call.
    for (size_t i = 0; i < rules.size(); ++i) {
        const json& r = rules[i];
        if (!r.is_object()) {
            err = fmt::format("fault rule {} is not an object", i);
            return std::nullopt;
        }
        for (const auto& [k, v] : r.items()) {
            if (IsAnswerField(k)) {
                if (!ValidAnswerField(k, v)) {
                    err = fmt::format("fault rule {} has an invalid \"{}\"", i, k);
                    return std::nullopt;
                }
                continue;
            }
            if (!kFields.count(k) && k != kDropHeaders) {
                err = fmt::format("fault rule {} has an unknown field \"{}\"", i, k);
                return std::nullopt;
            }
            bool ok = true;
            if (k == "method" || k == "op" || k == "key" || k == "code" || k == "message" || k == "crc")
                ok = v.is_string();
            else if (k == "wrong_crc")
                ok = v.is_boolean();
            else
                ok = IsInt(v);
            // The chain above has already marked a list as not an integer, so this must come after
            // it and overwrite ok.
            if (k == kDropHeaders) ok = IsNameList(v);
            // Testing ok first keeps get from throwing on a value of the wrong type.
            if (ok && k == "op") ok = kOps.count(v.get<std::string>()) != 0;
            if (ok && k == "status") ok = v.get<int64_t>() >= 200 && v.get<int64_t>() <= 599;
            if (ok && (k == "close_after_bytes" || k == "delay_ms" || k == "retry_after" || k == "part"))
                ok = v.get<int64_t>() >= 0;
            if (!ok) {
                err = fmt::format("fault rule {} has an invalid \"{}\"", i, k);
                return std::nullopt;
            }
        }
    }
    // Held from the look at a count to its increase, so two requests at once cannot both take a
    // rule's last use.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < rules.size(); ++i) {
        const json& r = rules[i];
        if (r.contains("method") && Upper(r["method"].get<std::string>()) != q.method) continue;
        if (r.contains("op") && r["op"].get<std::string>() != q.op) continue;
        if (r.contains("key") && r["key"].get<std::string>() != q.key) continue;
        // A rule with a part never fits a request that is not a part upload, not even with "part":
        // 0.
        if (r.contains("part") && (q.partNumber == 0 || r["part"].get<int64_t>() != q.partNumber)) continue;
        // Without a count a rule works once. With 0 it never fires, and a negative count never
        // runs out: -1 skips the test below.
        int64_t count = r.contains("count") ? r["count"].get<int64_t>() : 1;
        // The parsed rule is written out again for the id, so changed spacing in the file keeps
        // the count. Moving a rule from place 0 to 1, or changing a value, gives a new id that
        // starts at 0.
        std::string id = fmt::format("{}:{}", i, r.dump());
        int64_t& used = used_[id];
        if (count >= 0 && used >= count) continue;
        ++used;
        FaultAction a;
        if (r.contains("delay_ms")) a.delayMs = r["delay_ms"].get<int64_t>();
        if (r.contains("status")) a.status = static_cast<int>(r["status"].get<int64_t>());
        if (r.contains("retry_after")) a.retryAfter = r["retry_after"].get<int64_t>();
        if (r.contains("code")) a.code = r["code"].get<std::string>();
        if (r.contains("message")) a.message = r["message"].get<std::string>();
        if (r.contains("close_after_bytes")) a.closeAfterBytes = r["close_after_bytes"].get<uint64_t>();
        if (r.contains("wrong_crc")) a.wrongCrc = r["wrong_crc"].get<bool>();
        if (r.contains("crc")) a.crcText = r["crc"].get<std::string>();
        if (r.contains(kDropHeaders)) a.dropHeaders = r[kDropHeaders].get<std::vector<std::string>>();
        ApplyAnswerFields(r, a);
        return a;
    }
    return std::nullopt;
}

}  // namespace kivlocal
