/*
 * Checks how PINs are hashed and compared. HashPIN turns a PIN into an Argon2id text with its own
 * salt, and VerifyPIN compares a PIN with such a text, with a plain stored PIN or with an empty
 * one, which accepts everything. Verifiers that would cost too much to compute, or that do not
 * parse, are refused.
 */
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/pin.h"

namespace tolvane::storage {
namespace {

TEST(PIN, VerifierMatchesOnlyTheExactPIN) {
  auto v = HashPIN("1234");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(IsPINVerifier(*v));
  // The cost is part of the text: m counts KiB, so 16384 is 16 MiB, with three passes and one
  // lane.
  EXPECT_THAT(*v, ::testing::StartsWith("$argon2id$v=19$m=16384,t=3,p=1$"));
  EXPECT_EQ(v->find("1234"), std::string::npos);
  EXPECT_TRUE(VerifyPIN(*v, "1234"));
  EXPECT_TRUE(VerifyPIN(*v, "1234"));  // second time (remembered)
  for (const char* wrong : {"", "123", "12345", " 1234", "1234 ", "4321"}) EXPECT_FALSE(VerifyPIN(*v, wrong)) << wrong;
}

TEST(PIN, CaseMatters) {
  auto v = HashPIN("Secret");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(VerifyPIN(*v, "Secret"));
  EXPECT_FALSE(VerifyPIN(*v, "secret"));
}

TEST(PIN, EachVerifierHasItsOwnSalt) {
  auto a = HashPIN("0000"), b = HashPIN("0000");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPIN(*a, "0000"));
  EXPECT_TRUE(VerifyPIN(*b, "0000"));
}

TEST(PIN, EmptyVerifierMeansNoPIN) {
  EXPECT_TRUE(VerifyPIN("", ""));
  EXPECT_TRUE(VerifyPIN("", "anything"));
}

TEST(PIN, PlainFormIsComparedExactly) {
  EXPECT_FALSE(IsPINVerifier("1234"));
  EXPECT_TRUE(VerifyPIN("1234", "1234"));
  EXPECT_FALSE(VerifyPIN("1234", "123"));
  EXPECT_FALSE(VerifyPIN("1234", "12345"));
}

TEST(PIN, RefusesCostlyOrMalformedVerifiers) {
  // The call returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  char costly[crypto_pwhash_STRBYTES];
  // The PIN is right and the text well formed, but 64 MiB is four times the store's own setting,
  // so the cost alone must cause the refusal.
  ASSERT_EQ(crypto_pwhash_str_alg(costly, "1", 1, 1, 64u << 20, crypto_pwhash_ALG_ARGON2ID13), 0);
  EXPECT_FALSE(VerifyPIN(costly, "1"));
  char manyPasses[crypto_pwhash_STRBYTES];
  // Here memory is a modest 8 MiB and the 50 passes are what exceeds the limit.
  ASSERT_EQ(crypto_pwhash_str_alg(manyPasses, "1", 1, 50, 8u << 10 << 10, crypto_pwhash_ALG_ARGON2ID13), 0);
  EXPECT_FALSE(VerifyPIN(manyPasses, "1"));
  // Cheaper than ours is fine (an installer may have used other limits).
  char cheap[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(cheap, "1", 1, 2, 8u << 20, crypto_pwhash_ALG_ARGON2ID13), 0);
  EXPECT_TRUE(VerifyPIN(cheap, "1"));

  for (const char* bad : {"$argon2id$", "$argon2id$v=19$m=abc,t=3,p=1$x$y", "$argon2id$v=19$m=16384,t=3,p=1$x$y",
                          "$argon2id$v=19$m=16384$x$y"})
    EXPECT_FALSE(VerifyPIN(bad, "1")) << bad;
  // At 510 characters this is longer than any text libsodium produces, whose buffer is 128 bytes.
  EXPECT_FALSE(VerifyPIN(std::string("$argon2id$") + std::string(500, 'a'), "1"));
}

TEST(PIN, OverlongPINIsRefused) {
  EXPECT_FALSE(HashPIN(std::string(5000, '1')).has_value());
  auto v = HashPIN("1");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(VerifyPIN(*v, std::string(5000, '1')));
}

}  // namespace
}  // namespace tolvane::storage
