/*
 * Pins the parts of the user store that work on plain values: making ids, photo keys and texts,
 * digests, tombstones and the choice of an id to use again. A tombstone is a stored user whose
 * sha256 is empty; one test fixes its written form, the next finds such entries among stored
 * texts, and the last decides when one of them gives its id to a new user. Entries are pairs of id
 * and JSON text, and their order matters, because the first suitable one wins.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "http/user/store.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "text/base64.hpp"

// The store's rules that need no server: object ids, photo texts, digests, tombstones and
// the choice of a reused id.
namespace corvane::http::user {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The 24 hex digits split into 8 for the seconds, 10 that stay the same between ids of one
// process, and 6 for the counter. The clock is read before and after, so a change of second during
// the test does no harm.
TEST(ObjectId, IsTimeProcessBytesAndACounter) {
  const auto before = static_cast<std::uint32_t>(runtime::now_ms() / 1000);
  const std::string first = new_object_id();
  const std::string second = new_object_id();
  const auto after = static_cast<std::uint32_t>(runtime::now_ms() / 1000);
  ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{24}"))) << first;
  const auto seconds = static_cast<std::uint32_t>(std::stoul(first.substr(0, 8), nullptr, 16));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(first.substr(8, 10), second.substr(8, 10));
  const auto count = std::stoul(first.substr(18), nullptr, 16);
  // The mask lets the counter wrap: ffffff is followed by 000000. The check needs the two ids to
  // be made with no other id in between.
  EXPECT_EQ((count + 1) & 0xFFFFFF, std::stoul(second.substr(18), nullptr, 16));
}

TEST(PhotoKey, NamesTheSlotUnderUpload) {
  EXPECT_EQ(photo_key("abc", 1), "/upload/abc/photo1.jpg");
  // An empty id is not refused or tidied; it leaves a double slash in the key.
  EXPECT_EQ(photo_key("", 3), "/upload//photo3.jpg");
}

TEST(PhotoText, IsTheBase64OfThePhotoBytes) {
  // An absent photo and a downloaded photo of no bytes give the same empty text, while PhotoText
  // is already Base64 and passes through without a second encoding.
  EXPECT_EQ(photo_text(PhotoAbsent{}), "");
  EXPECT_EQ(photo_text(PhotoStored{"hi"}), "aGk=");
  EXPECT_EQ(photo_text(PhotoDownloaded{"hi"}), "aGk=");
  EXPECT_EQ(photo_text(PhotoDownloaded{""}), "");
  EXPECT_EQ(photo_text(PhotoText{"aGk="}), "aGk=");
  // Made in pieces, so a photo of several pieces, not a whole number of Base64 quanta, shows
  // that they join.
  std::string large(200'001, '\0');
  // The values repeat only after 251 bytes, so a piece that is lost or misplaced changes the text
  // unless it shifts by a multiple of 251.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  EXPECT_EQ(photo_text(PhotoDownloaded{large}), text::base64_encode(large));
}

TEST(UserDigest, JoinsIdNameCardAndPhotoTexts) {
  EXPECT_EQ(user_digest("u1", "Alice", "C7", {"", "", ""}),
            "430d4ee538ba3d322bae9b5c50f7027f3716a79f3e509dba08d73c47444c7025");
  EXPECT_EQ(user_digest("u1", "Alice", "C7", {"aGk=", "", ""}),
            "e1b76b17a34f5f51100bf49dee89b21dfbc279a7c296ff988cfbcad8eca5e566");
  // Nothing separates the parts, so moving a byte between them gives the same digest.
  EXPECT_EQ(user_digest("u1", "Alice", "C7", {"", "aGk=", ""}),
            user_digest("u1", "Alic", "eC7", {"aGk=", "", ""}));
}

TEST(Tombstone, IsWrittenWithEmptyFieldsAndAnEmptyExtraObject) {
  EXPECT_EQ(json::write(tombstone(17)),
            R"({"group":"","name":"","card":"","photo1":"","photo2":"","photo3":"","cron":"","timestamp":17,)"
            R"("sha256":"","extra":{}})");
}

// What counts is a sha256 that is present and empty. So b, with a digest, and e, without the
// field, are left out, while the null photo2 of d does not matter.
TEST(DeletedUserIds, KeepsTombstonesInEntryOrderAndSkipsUnreadableTexts) {
  const Entries entries = {
      {"a", R"({"timestamp":1,"sha256":""})"},
      {"b", R"({"timestamp":2,"sha256":"ff"})"},
      {"c", "not json"},
      {"d", R"({"name":"","photo2":null,"timestamp":3,"sha256":""})"},
      {"e", R"({"timestamp":4})"},
  };
  EXPECT_EQ(deleted_user_ids(entries), (std::vector<std::string>{"a", "d"}));
}

// Tombstones that other creates have taken count as users already.
TEST(ReusedUserId, TakesTheFirstFreeTombstoneOnceTheLimitIsReached) {
  const Entries one = {{"live", R"({"timestamp":1,"sha256":"ff"})"},
                       {"t1", R"({"timestamp":1,"sha256":""})"}};
  Entries two = one;
  two.emplace_back("t2", R"({"timestamp":1,"sha256":""})");
  struct Case {
    std::optional<std::uint64_t> limit;
    // Points at the lists in this test, which outlive the loop over the cases.
    const Entries* entries;
    std::set<std::string> taken;
    std::optional<std::string> reused;
  };
  const Entries none;
  for (const auto& c : {Case{2, &one, {}, std::nullopt}, Case{2, &two, {}, "t1"}, Case{1, &one, {}, "t1"},
                        Case{0, &none, {}, std::nullopt}, Case{0, &two, {}, "t1"},
                        Case{std::nullopt, &two, {}, std::nullopt}, Case{2, &two, {"t1"}, std::nullopt},
                        Case{1, &two, {"t1"}, "t2"}, Case{0, &two, {"t1", "t2"}, std::nullopt}}) {
    EXPECT_EQ(reused_user_id(c.limit, *c.entries, c.taken), c.reused)
        << c.limit.value_or(99) << " " << c.entries->size() << " " << c.taken.size();
  }
}

}  // namespace
}  // namespace corvane::http::user
