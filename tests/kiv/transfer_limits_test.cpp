// The client's network limits against kiv-local, with limits of seconds instead of minutes: an
// answer that comes late after the whole request was sent, a server that reads the body slowly or
// not at all, the Host header of an endpoint written with its default port, and the bound on a
// result body held in memory.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/client.h"
#include "kiv/util.h"
#include "kiv_local_fixture.h"

namespace {

using namespace kiv;
using namespace std::chrono_literals;
using nlohmann::json;

using KivLimits = kivtest::KivLocalFixture;

// Write limit 1 s, answer-header limit 3 s (5 x ReadTimeout would be 5 s).
TransportConfig SmallLimits() {
    TransportConfig cfg = DefaultTransportConfig();
    cfg.WriteTimeout = 1s;
    cfg.ResponseHeaderTimeout = 3s;
    cfg.ReadTimeout = 1s;
    cfg.ExpectContinueTimeout = 500ms;
    return cfg;
}

template <class Input>
Input Names(const std::string& key) {
    Input in;
    in.Bucket = kivtest::KivLocalFixture::kBucket;
    in.Key = key;
    return in;
}

struct LimitCase {
    const char* name;
    const char* op;      // put, part, complete, create, get
    size_t bodyBytes;    // put and part bodies
    json rule;           // the fault rule for the request, without "op"
    const char* error;   // nullptr: succeeds on the first attempt; else the timeout's text
    Duration notBefore;  // a failure comes no sooner than this
};

TEST_F(KivLimits, WaitsAreLimitedByThePhaseTheyBelongTo) {
    const LimitCase cases[] = {
        // An answer after the whole request was sent waits under the header limit alone, with or
        // without a body.
        {"put answered 2 s after its body", "put", 1000, {{"delay_after_body_ms", 2000}}, nullptr, {}},
        {"complete answered 2 s after its body", "complete", 0, {{"delay_after_body_ms", 2000}}, nullptr, {}},
        {"body-less create answered after 2 s", "create", 0, {{"delay_after_body_ms", 2000}}, nullptr, {}},
        {"get answered after 2 s", "get", 0, {{"delay_after_body_ms", 2000}}, nullptr, {}},
        {"put answered after the header limit",
         "put",
         1000,
         {{"delay_after_body_ms", 3600}},
         "timeout awaiting response headers",
         3s},
        {"create answered after the header limit",
         "create",
         0,
         {{"delay_after_body_ms", 3600}},
         "timeout awaiting response headers",
         3s},
        // A reader that keeps reading renews the write limit however long the body takes; one that
        // stops reading fails it.
        {"part read at 32 KiB/s for about 6 s", "part", 320 << 10, {{"read_bytes_per_second", 32768}}, nullptr, {}},
        {"part whose reader stops", "part", 8 << 20, {{"delay_ms", 8000}}, "write: i/o timeout", 1s},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "limits-" + std::to_string(++n) + ".bin";
        const std::string body = Random(c.bodyBytes, n);
        const std::string op = c.op;
        std::string uploadId;
        UploadedPartV2 part;
        WriteFaults("[]");
        // What the operation needs first, without limits or faults.
        if (op == "get") {
            ASSERT_TRUE(Put(key, std::make_shared<StringReader>("stored")));
        }
        if (op == "part" || op == "complete") {
            auto created = client_->CreateMultipartUploadV2(Context(), Names<CreateMultipartUploadV2Input>(key));
            ASSERT_TRUE(created) << created.error().Text();
            uploadId = created->UploadID;
        }
        if (op == "complete") {
            UploadPartV2Input pin;
            pin.Bucket = kBucket;
            pin.Key = key;
            pin.UploadID = uploadId;
            pin.PartNumber = 1;
            pin.Content = std::make_shared<StringReader>("only part");
            auto up = client_->UploadPartV2(Context(), pin);
            ASSERT_TRUE(up) << up.error().Text();
            part = {1, up->ETag, {}, 0};
        }

        json rule = c.rule;
        rule["op"] = op;
        rule["count"] = -1;
        WriteFaults(json::array({rule}).dump());
        std::vector<ClientOption> opts = {WithTransportConfig(SmallLimits())};
        if (c.error) opts.push_back(WithMaxRetryCount(0));  // one attempt, one failure
        auto limited = MakeClient("SK-secret", opts);

        Error err;
        auto start = std::chrono::steady_clock::now();
        if (op == "put") {
            PutObjectV2Input in;
            in.Bucket = kBucket;
            in.Key = key;
            in.Content = std::make_shared<StringReader>(body);
            if (auto r = limited->PutObjectV2(Context(), in); !r) err = r.error();
        } else if (op == "part") {
            UploadPartV2Input pin;
            pin.Bucket = kBucket;
            pin.Key = key;
            pin.UploadID = uploadId;
            pin.PartNumber = 1;
            pin.Content = std::make_shared<StringReader>(body);
            if (auto r = limited->UploadPartV2(Context(), pin); !r) err = r.error();
        } else if (op == "complete") {
            CompleteMultipartUploadV2Input in;
            in.Bucket = kBucket;
            in.Key = key;
            in.UploadID = uploadId;
            in.Parts = {part};
            if (auto r = limited->CompleteMultipartUploadV2(Context(), in); !r) err = r.error();
        } else if (op == "create") {
            if (auto r = limited->CreateMultipartUploadV2(Context(), Names<CreateMultipartUploadV2Input>(key)); !r) {
                err = r.error();
            }
        } else {
            auto r = limited->GetObjectV2(Context(), Names<GetObjectV2Input>(key));
            if (!r) {
                err = r.error();
            } else {
                auto text = ReadAll(*r->Content);
                r->Content->Close();
                if (!text) {
                    err = text.error();
                } else {
                    EXPECT_EQ(*text, "stored");
                }
            }
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        WriteFaults("[]");

        if (!c.error) {
            EXPECT_FALSE(err) << err.Text();
            int attempts = 0;
            for (const auto& line : RequestLog())
                attempts += line["op"] == op && line["path"].get<std::string>().ends_with(key);
            EXPECT_EQ(attempts, 1);
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
            const auto* ce = err.As<KivClientError>();
            ASSERT_NE(ce, nullptr) << err.Text();
            const auto* ne = ce->Cause().As<NetworkError>();
            ASSERT_NE(ne, nullptr) << err.Text();
            EXPECT_TRUE(ne->Timeout());
            EXPECT_GE(elapsed, c.notBefore);
        }
    }
}

// The Host header carries exactly the host that was signed, also when the endpoint names the
// scheme's default port (which libcurl would leave out of the header it makes itself).
TEST_F(KivLimits, EndpointWithTheDefaultPortIsSentAsSigned) {
    if (!StartServer(80)) GTEST_SKIP() << "127.0.0.1:80 is not free here";
    ASSERT_EQ(endpoint_, "http://127.0.0.1:80");
    auto put = Put("port80.txt", std::make_shared<StringReader>("on port 80"));
    ASSERT_TRUE(put) << put.error().Text();
    EXPECT_EQ(*GetAll("port80.txt"), "on port 80");
    auto log = RequestLog();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& line : log) EXPECT_EQ(line["headers"]["Host"], "127.0.0.1:80");
}

// A create or complete result is read into memory only up to MaxResultBodyBytes; a larger one
// fails with its own message instead of being held whole.
TEST_F(KivLimits, ResultBodiesAreBoundedInMemory) {
    // A valid result padded to `size` bytes.
    auto result = [](size_t size) {
        json j = {{"Bucket", kivtest::KivLocalFixture::kBucket}, {"Key", "r.bin"}, {"UploadId", "u-1"}, {"Pad", ""}};
        j["Pad"] = std::string(size - j.dump().size(), 'p');
        return j.dump();
    };
    constexpr size_t kCap = 8 << 20;
    const struct {
        const char* op;
        size_t size;
        bool ok;
    } cases[] = {
        {"create", kCap, true},
        {"create", kCap + 1, false},
        {"complete", kCap + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.size));
        WriteFaults("[]");
        auto created = client_->CreateMultipartUploadV2(Context(), Names<CreateMultipartUploadV2Input>("r.bin"));
        ASSERT_TRUE(created) << created.error().Text();
        const std::string body = result(c.size);
        ASSERT_EQ(body.size(), c.size);
        WriteFaults(json::array({{{"op", c.op}, {"body", body}}}).dump());
        Error err;
        if (std::string(c.op) == "create") {
            auto r = client_->CreateMultipartUploadV2(Context(), Names<CreateMultipartUploadV2Input>("r.bin"));
            if (r) {
                EXPECT_EQ(r->UploadID, "u-1");
            } else {
                err = r.error();
            }
        } else {
            auto in = Names<CompleteMultipartUploadV2Input>("r.bin");
            in.UploadID = created->UploadID;
            in.CompleteAll = true;
            if (auto r = client_->CompleteMultipartUploadV2(Context(), in); !r) err = r.error();
        }
        if (c.ok) {
            EXPECT_FALSE(err) << err.Text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_NE(err.Text().find("kiv: response body larger than 8388608 bytes"), std::string::npos) << err.Text();
        }
    }
}

}  // namespace
