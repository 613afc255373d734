/*
 * Checks the CRC-64 functions against known values and a slow reference, then the layers that
 * wrapReader puts around a Reader: progress events, a CRC check and a rate limit. Drain pulls the
 * data through these layers until the end or an error. The test shares the listener, digest or
 * limiter with the wrapped body and inspects it after the reads. A seek back to the start begins a
 * new attempt, with the digest cleared and the retry count raised.
 */
#include "kiv/crc.h"

#include <gtest/gtest.h>

#include <random>

#include "kiv/internal/type_internal.h"
#include "kiv/util.h"
#include "test_util.h"

namespace {

using namespace kiv;

// The starting value 0 is also the CRC of empty input, so a result can be passed back in to
// continue it.
uint64_t Crc(std::string_view s) { return Crc64Update(0, s.data(), s.size()); }

// The digest is shared, so a test can look at it while the wrapped reader updates it; server is
// the CRC that the finished digest is compared with.
std::optional<crcChecker> Checker(std::shared_ptr<Crc64Digest> d, uint64_t server) {
    std::optional<crcChecker> c;
    c.emplace();
    c->digest = std::move(d);
    c->serverCrc = server;
    return c;
}

// Bit-by-bit CRC-64/XZ, the definition itself.
uint64_t ReferenceCrc(std::string_view s) {
    // The register starts with all bits set and is inverted at the end. Bits leave on the right,
    // so kCrc64EcmaPoly has to be in its bit-reversed form.
    uint64_t crc = ~uint64_t{0};
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kCrc64EcmaPoly : 0);
    }
    return ~crc;
}

TEST(Crc64, CheckValues) {
    EXPECT_EQ(Crc("123456789"), 0x995DC9BBDF1939FAULL);
    EXPECT_EQ(Crc("abc"), 3231342946509354535ULL);
    EXPECT_EQ(Crc(""), 0u);
    // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    std::string data(100000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    EXPECT_EQ(Crc(data), ReferenceCrc(data));
}

TEST(Crc64, DigestIsIncrementalAndWritesBigEndian) {
    Crc64Digest d;
    d.Write("1234", 4);
    d.Write("56789", 5);
    EXPECT_EQ(d.Sum64(), 0x995DC9BBDF1939FAULL);
    auto bytes = d.Sum();
    // The most significant byte comes first: 0x995DC9BBDF1939FA starts with 0x99 and ends with
    // 0xFA.
    EXPECT_EQ(bytes[0], 0x99);
    EXPECT_EQ(bytes[7], 0xFA);
    d.Reset();
    EXPECT_EQ(d.Sum64(), 0u);
}

TEST(Crc64, CombineEqualsTheCrcOfTheJoinedPieces) {
    // The last argument is the length of the second piece, 7 for "world!!"; the length of the
    // first is not needed.
    EXPECT_EQ(CRC64Combine(Crc("hello "), Crc("world!!"), 7), Crc("hello world!!"));
    EXPECT_EQ(CRC64Combine(Crc("abc"), Crc(""), 0), Crc("abc"));
    EXPECT_EQ(CRC64Combine(0, Crc("abc"), 3), Crc("abc"));
    std::mt19937_64 rng(11);
    for (size_t len1 : {1u, 1000u, 65536u}) {
        // The lengths differ in their binary form: 1 and 4096 have a single bit set, 3 has two
        // adjacent ones, and 1048577 is 2^20 + 1, with a bit at each end.
        for (size_t len2 : {1u, 3u, 4096u, 1048577u}) {
            std::string a(len1, '\0'), b(len2, '\0');
            for (auto& c : a) c = static_cast<char>(rng());
            for (auto& c : b) c = static_cast<char>(rng());
            EXPECT_EQ(CRC64Combine(Crc(a), Crc(b), len2), Crc(a + b)) << len1 << "+" << len2;
        }
    }
}

class Events : public DataTransferListener {
public:
    // The status arrives by reference, so a copy is stored for checking after the transfer.
    void DataTransferStatusChange(const DataTransferStatus& s) override { events.push_back(s); }
    std::vector<DataTransferStatus> events;
    int Count(DataTransferType t) const {
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.Type == t; }));
    }
};

// Returns whatever was read before the end or the error, so a caller can check both the bytes and
// the failure. err is written only on failure, and piece must be above zero, since a read of no
// bytes counts as the end.
std::string Drain(Reader& r, size_t piece, Error* err = nullptr) {
    std::string out;
    std::vector<char> buf(piece);
    while (true) {
        auto n = r.Read(buf.data(), buf.size());
        if (!n) {
            if (err) *err = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

TEST(TransferWrappers, ListenerReportsStartedProgressAndSucceeded) {
    auto ev = std::make_shared<Events>();
    auto body =
        wrapReader(std::make_shared<StringReader>(std::string(1 << 20, 'x')), 1 << 20, ev, nullptr, std::nullopt);
    EXPECT_EQ(Drain(*body, 32768).size(), 1u << 20);
    // Progress is gathered, not sent for each read: sixteen reads of 32768 bytes make one event of
    // 524288. The 1 MiB body thus gives two progress events, plus one for the start and one for
    // success.
    ASSERT_EQ(ev->events.size(), 4u);
    EXPECT_EQ(ev->events[0].Type, DataTransferType::TransferStarted);
    EXPECT_EQ(ev->events[1].Type, DataTransferType::TransferProgress);
    EXPECT_EQ(ev->events[1].RWOnceBytes, 524288);
    EXPECT_EQ(ev->events[2].Type, DataTransferType::TransferProgress);
    EXPECT_EQ(ev->events[2].RWOnceBytes, 524288);
    EXPECT_EQ(ev->events[2].ConsumedBytes, 1 << 20);
    EXPECT_EQ(ev->events[3].Type, DataTransferType::TransferSucceeded);
    EXPECT_EQ(ev->events[3].ConsumedBytes, 1 << 20);
    EXPECT_EQ(ev->events[3].TotalBytes, 1 << 20);
}

TEST(TransferWrappers, UndeterminedTotalIsReportedAsConsumedAtTheEnd) {
    auto ev = std::make_shared<Events>();
    auto body = wrapReader(std::make_shared<StringReader>(std::string(600000, 'x')), -1, ev, nullptr, std::nullopt);
    Drain(*body, 65536);
    // Eight reads of 65536 bytes reach 524288 and give the first event; the remaining 75712 bytes
    // are reported in the second, when the data ends.
    ASSERT_EQ(ev->Count(DataTransferType::TransferProgress), 2);
    for (const auto& e : ev->events) {
        if (e.Type == DataTransferType::TransferProgress) {
            EXPECT_EQ(e.TotalBytes, -1);
        }
    }
    EXPECT_EQ(ev->events.back().Type, DataTransferType::TransferSucceeded);
    EXPECT_EQ(ev->events.back().TotalBytes, 600000);
}

TEST(TransferWrappers, RewindStartsANewSequenceWithAHigherRetryCount) {
    auto ev = std::make_shared<Events>();
    auto digest = std::make_shared<Crc64Digest>();
    auto body = wrapReader(std::make_shared<StringReader>("hello"), 5, ev, nullptr, Checker(digest, 0));
    Drain(*body, 2);
    ASSERT_TRUE(body->Seek(0, Whence::Current).has_value());  // position query: no reset
    EXPECT_EQ(digest->Sum64(), Crc("hello"));
    ASSERT_TRUE(body->Seek(0, Whence::Start).has_value());
    EXPECT_EQ(digest->Sum64(), 0u);
    // The first attempt's events are dropped, so the checks below see only the second pass.
    ev->events.clear();
    Drain(*body, 2);
    EXPECT_EQ(digest->Sum64(), Crc("hello"));  // covers only the last attempt's bytes
    EXPECT_EQ(ev->events.back().Type, DataTransferType::TransferSucceeded);
    EXPECT_EQ(ev->events.back().RetryCount, 1);
    EXPECT_EQ(ev->events.back().ConsumedBytes, 5);
}

TEST(TransferWrappers, DownloadCrcMismatchFailsAtTheLastReadAfterAllBytes) {
    auto digest = std::make_shared<Crc64Digest>();
    auto body = wrapReader(std::make_shared<StringReader>("payload"), 7, nullptr, nullptr, Checker(digest, 12345));
    Error err;
    // A read returns either a count or an error, never both. So "payload" arrives as 3, 3 and 1
    // bytes, and the mismatch can only come from the fourth call.
    EXPECT_EQ(Drain(*body, 3, &err), "payload");
    ASSERT_TRUE(err);
    const auto* ce = err.As<KivClientError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Message(), "crc check not equal");
    EXPECT_EQ(ce->Cause().Text(), "expect crc: 12345 , actual crc:" + std::to_string(Crc("payload")));
    EXPECT_FALSE(err.Is(CrcCheckFail()));  // a fresh copy, never the shared value

    // The same data with the matching CRC ends without an error, which shows that the failure
    // above came from the comparison alone.
    auto ok = wrapReader(std::make_shared<StringReader>("payload"), 7, nullptr, nullptr,
                         Checker(std::make_shared<Crc64Digest>(), Crc("payload")));
    Error none;
    EXPECT_EQ(Drain(*ok, 3, &none), "payload");
    EXPECT_FALSE(none);
}

TEST(TransferWrappers, ReadFailureIsReportedToTheListener) {
    class Failing : public Reader {
    public:
        std::expected<size_t, Error> Read(char*, size_t) override { return std::unexpected(NewError("disk gone")); }
    };
    auto ev = std::make_shared<Events>();
    auto body = wrapReader(std::make_shared<Failing>(), 10, ev, nullptr, std::nullopt);
    char buf[4];
    auto r = body->Read(buf, 4);
    ASSERT_FALSE(r);
    // The source's error passes through the wrapper unchanged; the listener is told as well, not
    // instead.
    EXPECT_EQ(r.error().Text(), "disk gone");
    EXPECT_EQ(ev->events.back().Type, DataTransferType::TransferFailed);
}

TEST(TransferWrappers, SeekOverAStreamFailsWithNotSupportSeek) {
    // StringReader can seek, but inside StreamReader it is treated as a plain stream, and the
    // wrapper has to pass on that refusal.
    auto body = wrapReader(std::make_shared<StreamReader>(std::make_shared<StringReader>("abc")), 3,
                           std::make_shared<Events>(), nullptr, Checker(std::make_shared<Crc64Digest>(), 0));
    auto r = body->Seek(0, Whence::Start);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(NotSupportSeek()));
    EXPECT_EQ(r.error().Text(), "kiv: request error:  Message=reader not support seek, RequestID=, EC=");
}

TEST(TransferWrappers, LimiterIsAskedForTheMissingBytesAndItsWaitsAreSlept) {
    class Limiter : public RateLimiter {
    public:
        std::pair<bool, Duration> Acquire(int64_t want) override {
            asks.push_back(want);
            // Odd calls refuse with a wait of 250 ms and even calls grant, so each time the reader
            // needs allowance it asks twice and sleeps once.
            if (++calls % 2 == 1) return {false, std::chrono::milliseconds(250)};
            return {true, Duration::zero()};
        }
        int calls = 0;
        std::vector<int64_t> asks;
    };
    auto lim = std::make_shared<Limiter>();
    auto clock = std::make_shared<kivtest::FakeClock>();
    auto body = wrapReader(std::make_shared<StringReader>(std::string(10, 'x')), 10, nullptr, lim, std::nullopt, clock);
    char buf[8];
    ASSERT_EQ(*body->Read(buf, 8), 8u);  // asks 8 (refused, waits), asks 8 again (granted)
    ASSERT_EQ(*body->Read(buf, 8), 2u);  // the 8 granted were used: asks 8 again
    ASSERT_EQ(*body->Read(buf, 8), 0u);  // 6 granted bytes carried over: asks only 2
    // Allowance left over is kept: the second read uses 2 of its 8 bytes, so the third needs only
    // 8 - 6 = 2 more, even though it then finds the end of the data.
    EXPECT_EQ(lim->asks, (std::vector<int64_t>{8, 8, 8, 8, 2, 2}));
    EXPECT_EQ(clock->Sleeps().size(), 3u);
    EXPECT_EQ(clock->Sleeps()[0], std::chrono::milliseconds(250));
}

}  // namespace
