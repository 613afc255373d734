// Parameter files of about 10 MiB in the shapes whose decoding work once grew with the square of
// their size: hundreds of thousands of members, of members holding objects, of distinct names of
// one field, of members in a nested object, and millions of byte-order marks. Decoding each takes
// well under a second when the work grows linearly (under 2 s unoptimised) and minutes when it
// grows quadratically. The test has no clock of its own: ctest's TIMEOUT of 20 s for these tests
// (CMakeLists.txt) ends the slow case, more than tenfold away from either.
#include <gtest/gtest.h>

#include <string>

#include "model/start_param.h"

namespace orv {
namespace {

constexpr size_t kTenMiB = 10u << 20;

// Members written by `member(i)` for i = 0, 1, ... until the text holds about 10 MiB.
template <class Member>
std::string bulk(Member member) {
    std::string out;
    for (size_t i = 0; out.size() < kTenMiB; ++i) out += member(i);
    return out;
}

// The name of the field isRemoveBackupFileAfterUpload with the case of its letters flipped by the
// bits of i: a distinct name for every i below 2^29, each of them naming the field.
std::string caseVariant(size_t i) {
    std::string name = "isremovebackupfileafterupload";
    for (size_t b = 0; b < name.size(); ++b)
        if ((i >> b) & 1) name[b] = static_cast<char>(name[b] - 'a' + 'A');
    return name;
}

struct Shape {
    const char* name;
    std::string (*members)();  // the bulk of the file, each member followed by a comma
    const char* ak;            // what the field ak decodes to
    bool removeIsLastIndex;    // isRemoveBackupFileAfterUpload ends with the last member's number
};

const Shape kShapes[] = {
    {"distinct_members",
     [] { return bulk([](size_t i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ","; }); }, "",
     false},
    {"members_holding_objects",
     [] { return bulk([](size_t i) { return "\"k" + std::to_string(i) + "\":{\"ak\":\"inner\"},"; }); }, "", false},
    {"distinct_names_of_one_field",
     [] { return bulk([](size_t i) { return "\"" + caseVariant(i) + "\":" + std::to_string(i) + ","; }); }, "", true},
    {"members_of_a_nested_object",
     [] {
         const auto member = [](size_t i) { return "\"ak\":\"inner\",\"k" + std::to_string(i) + "\":0,"; };
         return "\"nested\":{" + bulk(member) + "\"end\":0},";
     },
     "", false},
    {"byte_order_marks",
     [] {
         std::string marks;
         while (marks.size() < kTenMiB / 2) marks += "\xEF\xBB\xBF";
         return "\"ak\":\"" + marks + "A" + marks + "K\",";
     },
     "AK", false},
};

class TenMiBParameterFile : public ::testing::TestWithParam<Shape> {};

TEST_P(TenMiBParameterFile, DecodesInLinearTime) {
    const Shape& shape = GetParam();
    const std::string members = shape.members();
    const std::string text = "{\"biz\":\"OnlyUpload\"," + members + "\"taskId\":\"t-1\"}";
    ASSERT_GT(text.size(), kTenMiB);
    auto p = DecodeStartParamJSON(text);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Biz, "OnlyUpload");
    EXPECT_EQ(p->TaskId, "t-1");
    EXPECT_EQ(p->AK, shape.ak);
    if (shape.removeIsLastIndex) {
        // Every name is distinct, so the last member read decides.
        const size_t colon = members.rfind(':');
        EXPECT_EQ(p->IsRemoveBackupFileAfterUpload, std::stoll(members.substr(colon + 1)));
        EXPECT_GT(p->IsRemoveBackupFileAfterUpload, 200000);
    } else {
        EXPECT_EQ(p->IsRemoveBackupFileAfterUpload, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TenMiBParameterFile, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
