// The client against kiv-local over TLS: the CA file, certificates that are refused at once, and
// network faults over TLS that are still retried.

#include <gtest/gtest.h>

#include <string>

#include "kiv/client.h"
#include "kiv/transport.h"
#include "kiv/util.h"
#include "kiv_local_fixture.h"
#include "test_certs.h"

namespace {

using namespace kiv;
namespace fs = std::filesystem;

class KivLocalTls : public kivtest::KivLocalFixture {
protected:
    // Restarts kiv-local serving the certificate `name` of a fresh test set.
    void Serve(const std::string& name) {
        certs_ = testsupport::MakeTestCerts(dir_ / "certs");
        server_.ServeTls(certs_, name);
        ASSERT_TRUE(StartServer());
    }

    // A client that trusts `caFile` (empty: the system's store).
    std::shared_ptr<ClientV2> ClientTrusting(const std::string& caFile) {
        TransportConfig cfg = DefaultTransportConfig();
        cfg.CAFile = caFile;
        return MakeClient("SK-secret", {WithTransportConfig(cfg)});
    }

    // The handshakes so far, once there are at least `atLeast`.
    std::vector<nlohmann::json> Handshakes(size_t atLeast = 0) {
        return testsupport::WaitForHandshakes(server_.handshakeLog(), atLeast);
    }
    std::string HostPort() const { return endpoint_.substr(std::string("https://").size()); }

    testsupport::TestCerts certs_;
};

TEST_F(KivLocalTls, PrivateCaFileIsTrustedAndTheConnectionIsKept) {
    Serve("server");
    client_ = ClientTrusting(certs_.ca().string());
    const std::string data = Random(300000, 1);
    auto put = Put("tls.bin", std::make_shared<StringReader>(data));
    ASSERT_TRUE(put) << put.error().Text();
    auto got = GetAll("tls.bin");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, data);
    // Both requests went over one connection: one handshake, at least TLS 1.2.
    auto hs = Handshakes(1);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_TRUE(hs[0]["ok"].get<bool>());
    EXPECT_TRUE(hs[0]["protocol"] == "TLSv1.2" || hs[0]["protocol"] == "TLSv1.3") << hs[0].dump();
}

// The endpoint by host name, as in the field: the bucket's virtual-hosted name resolved to the
// loopback address by the transport's own lookup, the certificate checked against that name.
TEST_F(KivLocalTls, AHostNameEndpointIsTrustedWithTheCaFile) {
    Serve("server");
    TransportConfig cfg = DefaultTransportConfig();
    cfg.CAFile = certs_.ca().string();
    cfg.DNSCacheTime = std::chrono::seconds(60);  // the lookup below serves the transport's name cache
    std::vector<std::string> asked;
    auto transport = std::make_shared<DefaultTransport>(
        cfg, [&](const std::string& host) -> std::expected<std::vector<std::string>, Error> {
            asked.push_back(host);
            return std::vector<std::string>{"127.0.0.1"};
        });
    auto c = NewClientV2("https://kiv-local.test:" + HostPort().substr(HostPort().rfind(':') + 1),
                         {WithRegion("kiv-north-1"), WithCredentials(NewStaticCredentials("AK", "SK-secret")),
                          WithClock(clock_), WithTransport(transport)});
    ASSERT_TRUE(c);
    client_ = *c;
    const std::string data = Random(200000, 3);
    auto put = Put("named.bin", std::make_shared<StringReader>(data));
    ASSERT_TRUE(put) << put.error().Text();
    auto got = GetAll("named.bin");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, data);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), std::string(kBucket) + ".kiv-local.test");
    EXPECT_EQ(Handshakes(1).size(), 1u);
}

TEST_F(KivLocalTls, ConnectionCutMidBodyIsRetriedOverTls) {
    Serve("server");
    client_ = ClientTrusting(certs_.ca().string());
    WriteFaults(R"([{"op":"put","close_after_bytes":100000}])");
    const std::string data = Random(600000, 2);
    auto r = Put("cut.bin", std::make_shared<StringReader>(data));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(clock_->Sleeps().size(), 1u);
    EXPECT_EQ(Handshakes(2).size(), 2u);  // the cut connection is not reused
    EXPECT_EQ(*GetAll("cut.bin"), data);
}

// A certificate that is refused, or a CA file that cannot be used, ends the request after its
// first attempt, with an error that names the host.
struct Refusal {
    const char* name;
    const char* cert;  // what kiv-local serves
    const char* ca;    // "ca": the private CA; "": the system's store; else a file written with this text
};

class KivLocalTlsRefusal : public KivLocalTls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KivLocalTlsRefusal, FailsAtTheFirstAttempt) {
    const Refusal& c = GetParam();
    Serve(c.cert);
    std::string ca = c.ca;
    if (ca == "ca") {
        ca = certs_.ca().string();
    } else if (!ca.empty()) {
        std::ofstream(dir_ / "bad-ca.pem") << ca;
        ca = (dir_ / "bad-ca.pem").string();
    }
    client_ = ClientTrusting(ca);
    auto r = Put("refused.bin", std::make_shared<StringReader>(Random(1000, 3)));
    ASSERT_FALSE(r);
    const CertificateError* cert = AsCertificateError(r.error());
    ASSERT_NE(cert, nullptr) << r.error().Text();
    EXPECT_EQ(cert->Host(), HostPort());
    EXPECT_NE(r.error().Text().find("certificate of " + HostPort()), std::string::npos) << r.error().Text();
    EXPECT_TRUE(clock_->Sleeps().empty()) << "retried " << clock_->Sleeps().size() << " times";
    // The certificate refusals come out of one handshake; an unusable CA file may stop the client
    // before its handshake.
    if (std::string(c.ca).empty() || std::string(c.ca) == "ca")
        EXPECT_EQ(Handshakes(1).size(), 1u);
    else
        EXPECT_LE(Handshakes().size(), 1u);
    EXPECT_TRUE(RequestLog().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, KivLocalTlsRefusal,
                         ::testing::Values(Refusal{"PrivateCaWithoutTheCaFile", "server", ""},
                                           Refusal{"SelfSigned", "selfsigned", "ca"},
                                           Refusal{"WrongHost", "wronghost", "ca"}, Refusal{"Expired", "expired", "ca"},
                                           Refusal{"CaFileWithoutCertificates", "server", "not a certificate\n"}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
